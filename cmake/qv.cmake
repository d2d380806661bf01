# Helpers every package's CMakeLists.txt uses.
#
#   qv_library(<pkg> SOURCES a.cpp b.cpp DEPS qv_base qv_other LIBS <system libs>)
#     makes the static library qv_<pkg>; headers are included as "<pkg>/<file>.h" from src/.
#     MAIN: link it into the quarvane executable.
#   qv_test(<name> SOURCES x_test.cpp DEPS qv_<pkg> ...)
#     makes a GoogleTest executable registered with CTest (label = first DEPS entry).

set(QV_MAIN_LIBS "" CACHE INTERNAL "")

function(qv_library pkg)
  cmake_parse_arguments(A "MAIN" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(qv_${pkg} STATIC ${A_SOURCES})
  target_include_directories(qv_${pkg} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${pkg} PUBLIC ${A_DEPS} ${A_LIBS})
  if(A_MAIN)
    set(QV_MAIN_LIBS ${QV_MAIN_LIBS} qv_${pkg} CACHE INTERNAL "")
  endif()
endfunction()

function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

#   qv_test_jar(<target> JAR <path> MAIN_CLASS <class> SOURCES a.java ...
#               PADDING <entry path> PADDING_LINE <text> PADDING_REPEAT <n> [ALL])
#     compiles the Java sources into a jar (stored, not compressed) with a padding entry made of
#     the repeated line, so the jar passes the size floors real downloads are checked against;
#     <target> is the custom target that builds it. Needs find_package(Java ... Development).
function(qv_test_jar target)
  cmake_parse_arguments(A "ALL" "JAR;MAIN_CLASS;PADDING;PADDING_LINE;PADDING_REPEAT" "SOURCES" ${ARGN})
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/${target}_classes)
  set(padding ${CMAKE_CURRENT_BINARY_DIR}/${target}_padding)
  if(NOT EXISTS ${padding}/${A_PADDING})
    string(REPEAT "${A_PADDING_LINE}\n" ${A_PADDING_REPEAT} pad_text)
    file(WRITE ${padding}/${A_PADDING} "${pad_text}")
  endif()
  add_custom_command(
    OUTPUT ${A_JAR}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -encoding UTF-8 -nowarn -d ${classes} ${A_SOURCES}
    COMMAND ${Java_JAR_EXECUTABLE} --create --no-compress --file ${A_JAR} --main-class ${A_MAIN_CLASS} -C ${classes} . -C ${padding} .
    DEPENDS ${A_SOURCES}
    COMMENT "Building ${A_JAR}"
    VERBATIM)
  if(A_ALL)
    add_custom_target(${target} ALL DEPENDS ${A_JAR})
  else()
    add_custom_target(${target} DEPENDS ${A_JAR})
  endif()
endfunction()
