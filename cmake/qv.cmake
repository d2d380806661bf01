# Helpers every package's CMakeLists.txt uses.
#
#   qv_library(<pkg> SOURCES a.cpp b.cpp DEPS qv_base qv_other LIBS <system libs>)
#     makes the static library qv_<pkg>; headers are included as "<pkg>/<file>.h" from src/.
#     MAIN: link it into the quarvane executable.
#   qv_test(<name> SOURCES x_test.cpp DEPS qv_<pkg> ... [LIBS ...] [TIMEOUT <s>])
#     makes the CTest test <name> running the GoogleTest tests of those sources. The sources are
#     compiled into the object library <name> (so target_compile_definitions(<name> ...) and
#     add_dependencies(<name> ...) still apply to them), and every test of one folder is linked
#     into one program, <folder>_tests: one link per package instead of one per test. The test
#     runs that program with --qv_sources=<its sources> (see tests/support/test_main.cpp).
#
# Unity batches: the C++ sources of each library and of each test are compiled a few at a time
# as one translation unit (QV_UNITY, on by default; QV_UNITY_BATCH sources each), so the headers
# they share (fmt, nlohmann, GoogleTest, Boost) are parsed and their templates generated once per
# batch instead of once per file. The batch files include the sources by their path inside the
# checkout, so they read the same in every clone and ccache shares them. A source that cannot
# share a translation unit is left out with
#   set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in the package's list. qv_unity(<target>) batches a target made without these helpers.

option(QV_UNITY "Compile the sources of each library and test a few at a time" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "How many sources one unity batch takes")

set(QV_MAIN_LIBS "" CACHE INTERNAL "")

function(qv_unity target)
  if(QV_UNITY)
    # At the end of the folder's list, once every target_sources() call has been made.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _qv_unity_batches [[${target}]])")
  endif()
endfunction()

function(_qv_unity_write target index content)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.unity/batch_${index}.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "// Generated: one unity batch of ${target}.\n${content}")
  # GCC takes the included sources for headers and would warn about their anonymous-namespace
  # types inside named classes, which is sound in a source file.
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE
    COMPILE_OPTIONS "-iquote;${CMAKE_SOURCE_DIR};-Wno-subobject-linkage")
  set(batch_file ${out} PARENT_SCOPE)
endfunction()

# The names a source defines at file scope (types, functions, constants, aliases, macros; read
# from lines that start at the first column, as the house style writes them). Two sources that
# define the same name, in anonymous namespaces or not, never share a batch.
function(_qv_unity_names file out)
  set(word "[A-Za-z_][A-Za-z0-9_]*")
  file(STRINGS ${file} lines REGEX
    "^(struct|class|enum|union|using|#define|static|constexpr|const|inline|[A-Za-z_][A-Za-z0-9_:<>,*& ]* [*&]?${word}\\()")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(struct|class|union|enum class|enum struct|enum) (${word})")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using (${word}) =")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^#define (${word})")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^=(]*[ *&](${word}) *(=|\\[|\\{|;)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^=(]*[ *&](${word})\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names main)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(_qv_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(count 0)  # batches made so far; batch i holds files_<i> and names_<i>
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE)
    get_source_file_property(generated ${abs} GENERATED)
    get_source_file_property(skip ${abs} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(NOT abs MATCHES "\\.cpp$" OR generated OR skip OR NOT rel MATCHES "^(src|tests)/"
       OR NOT EXISTS ${abs})
      list(APPEND kept ${src})
      continue()
    endif()
    _qv_unity_names(${abs} names)
    # The first batch with room and none of these names.
    set(placed FALSE)
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        list(LENGTH files_${i} n)
        if(n GREATER_EQUAL QV_UNITY_BATCH)
          continue()
        endif()
        set(common ${names_${i}})
        list(REMOVE_ITEM common ${names})
        list(LENGTH common left)
        list(LENGTH names_${i} had)
        if(left EQUAL had)
          list(APPEND files_${i} ${rel})
          list(APPEND names_${i} ${names})
          set(placed TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(NOT placed)
      set(files_${count} ${rel})
      set(names_${count} ${names})
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(batches "")
  set(index 0)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(LENGTH files_${i} n)
      if(n EQUAL 1)
        list(APPEND kept ${CMAKE_SOURCE_DIR}/${files_${i}})
        continue()
      endif()
      set(content "")
      foreach(rel IN LISTS files_${i})
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      _qv_unity_write(${target} ${index} "${content}")
      list(APPEND batches ${batch_file})
      math(EXPR index "${index} + 1")
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# Paths tests use at run time (the checkout, the build, fixture programs and jars) reach their
# sources as macros naming constants that are defined where the test programs are linked, not as
# string literals on the compile line: a compile line without the checkout's path is the same in
# every clone, so ccache shares test objects between clones too.
#   qv_test_path(<target> PRIVATE|PUBLIC|INTERFACE <MACRO> <path or generator expression>)
# defines <MACRO> for the target's sources (a `const char[]`, usable where a string literal was,
# except for literal concatenation).
if(QV_TESTS)
  add_library(qv_test_paths STATIC)
  target_compile_options(qv_test_paths INTERFACE
    "SHELL:-include ${CMAKE_BINARY_DIR}/test_paths/test_paths.h")
  cmake_language(DEFER CALL _qv_write_test_paths)
endif()

function(qv_test_path target scope macro value)
  string(REGEX REPLACE "^QV_" "" symbol ${macro})
  string(TOLOWER "qv_path_${symbol}" symbol)
  set_property(GLOBAL APPEND PROPERTY QV_TEST_PATHS ${symbol})
  set_property(GLOBAL PROPERTY QV_TEST_PATH_${symbol} "${value}")
  target_compile_definitions(${target} ${scope} ${macro}=::${symbol})
  target_link_libraries(${target} ${scope} qv_test_paths)
endfunction()

function(_qv_write_test_paths)
  get_property(symbols GLOBAL PROPERTY QV_TEST_PATHS)
  list(REMOVE_DUPLICATES symbols)
  set(header "// Generated: the paths tests use (see qv_test_path in cmake/qv.cmake).\n#pragma once\n")
  set(source "// Generated: the paths tests use, for this build.\n")
  foreach(symbol IN LISTS symbols)
    get_property(value GLOBAL PROPERTY QV_TEST_PATH_${symbol})
    string(APPEND header "extern \"C\" const char ${symbol}[];\n")
    string(APPEND source "extern \"C\" const char ${symbol}[] = \"${value}\";\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_paths/test_paths.h CONTENT "${header}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_paths/test_paths.cpp CONTENT "${source}")
  target_sources(qv_test_paths PRIVATE ${CMAKE_BINARY_DIR}/test_paths/test_paths.cpp)
endfunction()

function(qv_library pkg)
  cmake_parse_arguments(A "MAIN" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(qv_${pkg} STATIC ${A_SOURCES})
  target_include_directories(qv_${pkg} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${pkg} PUBLIC ${A_DEPS} ${A_LIBS})
  qv_unity(qv_${pkg})
  if(A_MAIN)
    set(QV_MAIN_LIBS ${QV_MAIN_LIBS} qv_${pkg} CACHE INTERNAL "")
  endif()
endfunction()

function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LIBS" ${ARGN})
  # The folder's test program, made by its first test.
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(program ${folder}_tests)
  if(NOT TARGET ${program})
    add_executable(${program} $<TARGET_OBJECTS:qv_test_main>)
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock)
  endif()
  add_library(${name} OBJECT ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # The tests' own sources are checked for memory errors only: the undefined-behaviour checks
  # stay on the program's code they exercise, and cost a third of the compile time of a test.
  if(QV_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  qv_test_path(${name} PRIVATE QV_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  qv_test_path(${name} PRIVATE QV_BINARY_DIR ${CMAKE_BINARY_DIR})
  qv_unity(${name})
  target_link_libraries(${program} PRIVATE ${name})
  # The sources as the program matches them against each test's file: relative to the checkout.
  set(sources "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    list(APPEND sources ${rel})
  endforeach()
  list(JOIN sources "," sources)
  add_test(NAME ${name} COMMAND ${program} --qv_sources=${sources})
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
