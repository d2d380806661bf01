# Helpers every package's CMakeLists.txt uses.
#
#   qv_library(<pkg> SOURCES a.cpp b.cpp DEPS qv_base qv_other LIBS <system libs>)
#     makes the static library qv_<pkg>; headers are included as "<pkg>/<file>.h" from src/.
#     MAIN: link it into the quarvane executable.
#   qv_test(<name> SOURCES x_test.cpp DEPS qv_<pkg> ... [LIBS ...] [TIMEOUT <s>]
#           [NEEDS <targets>] [PATHS <MACRO> <path> ...])
#     makes the CTest test <name> running the GoogleTest tests of those sources. Every test of
#     one folder is compiled into one object library, <folder>_test_objects, and linked into one
#     program, <folder>_tests: one link per package instead of one per test, and the folder's
#     test sources share unity batches. The test runs that program with --qv_sources=<its
#     sources> (see tests/support/test_main.cpp). NEEDS names targets the test runs, so they are
#     built first; PATHS defines path macros for the test sources (see qv_test_path).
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
# from lines that start at the first column, as the house style writes them), in two lists:
# <out>_local, the names only this source sees (anything in an anonymous namespace, static or
# inline functions, constants, types, aliases, macros), and <out>_extern, functions of a named
# namespace that other sources may declare and call; type aliases go to <out>_aliases, with
# their definitions in <out>_alias_defs. Two sources never share a batch when one's local name
# is a name of the other: a batch would redefine it, or quietly let an overload of the other
# source win a call. Two external functions of one name are overloads the headers declare
# anyway; one alias name may be shared only with the same definition.
function(_qv_unity_names file out)
  set(word "[A-Za-z_][A-Za-z0-9_]*")
  file(STRINGS ${file} lines REGEX
    "^(namespace {|}  // namespace$|struct|class|enum|union|using|#define|static|constexpr|const|inline|[A-Za-z_][A-Za-z0-9_:<>,*& ]* [*&]?${word}\\()")
  set(local "")
  set(extern "")
  set(aliases "")
  set(alias_defs "")
  set(anonymous FALSE)
  foreach(line IN LISTS lines)
    set(name "")
    if(line STREQUAL "namespace {")
      set(anonymous TRUE)
      continue()
    elseif(line STREQUAL "}  // namespace")
      set(anonymous FALSE)
      continue()
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) (${word})")
      set(name ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using (${word}) = ([^;]*);")
      # The same alias in two sources is one declaration twice, which a batch may hold.
      string(REPLACE " " "" same "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
      list(APPEND aliases ${CMAKE_MATCH_1})
      list(APPEND alias_defs ${same})
      continue()
    elseif(line MATCHES "^using ([A-Za-z0-9_:]*::)(${word});")
      # A using-declaration brings in a name as an alias would.
      list(APPEND aliases ${CMAKE_MATCH_2})
      list(APPEND alias_defs "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      continue()
    elseif(line MATCHES "^#define (${word})")
      set(name ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^=(]*[ *&](${word}) *(=|\\[|\\{|;)")
      set(name ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^=(]*[ *&](${word})\\(")
      set(name ${CMAKE_MATCH_1})
      if(NOT anonymous AND NOT line MATCHES "^(static|inline|constexpr) ")
        list(APPEND extern ${name})
        continue()
      endif()
    endif()
    if(name)
      list(APPEND local ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES local)
  list(REMOVE_DUPLICATES extern)
  list(REMOVE_ITEM local main)
  list(REMOVE_ITEM extern main)
  set(${out}_local "${local}" PARENT_SCOPE)
  set(${out}_extern "${extern}" PARENT_SCOPE)
  set(${out}_aliases "${aliases}" PARENT_SCOPE)
  set(${out}_alias_defs "${alias_defs}" PARENT_SCOPE)
endfunction()

# Whether any of the names in <a> is in <b>.
function(_qv_names_meet a b out)
  set(all ${a})  # unquoted: empty items go
  set(rest ${a})
  if(rest AND b)
    list(REMOVE_ITEM rest ${b})
  endif()
  list(LENGTH all had)
  list(LENGTH rest left)
  if(left EQUAL had)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(_qv_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(count 0)  # batches made so far; batch i holds files_<i> and the name lists of its files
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
    # Which batch a source joins depends on the names it holds, so an edit to it configures
    # again: a build folder then batches exactly as a fresh clone does, and ccache serves the
    # clone the very batches this folder compiled.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    # The first batch with room and no name in common (see _qv_unity_names).
    set(placed FALSE)
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        list(LENGTH files_${i} n)
        if(n GREATER_EQUAL QV_UNITY_BATCH)
          continue()
        endif()
        _qv_names_meet("${names_local}" "${local_${i}};${extern_${i}};${aliases_${i}}" meet1)
        _qv_names_meet("${names_extern};${names_aliases}" "${local_${i}}" meet2)
        set(meet3 FALSE)
        foreach(def IN LISTS names_alias_defs)
          string(REGEX REPLACE "=.*" "" alias "${def}")
          if(alias IN_LIST aliases_${i} AND NOT def IN_LIST alias_defs_${i})
            set(meet3 TRUE)
          endif()
        endforeach()
        if(NOT meet1 AND NOT meet2 AND NOT meet3)
          list(APPEND files_${i} ${rel})
          list(APPEND local_${i} ${names_local})
          list(APPEND extern_${i} ${names_extern})
          list(APPEND aliases_${i} ${names_aliases})
          list(APPEND alias_defs_${i} ${names_alias_defs})
          set(placed TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(NOT placed)
      set(files_${count} ${rel})
      set(local_${count} ${names_local})
      set(extern_${count} ${names_extern})
      set(aliases_${count} ${names_aliases})
      set(alias_defs_${count} ${names_alias_defs})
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
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LIBS;NEEDS;PATHS" ${ARGN})
  # The folder's test program and the one object library its tests compile into, made by its
  # first test. Each test's libraries are added to it: the headers of all of them are in reach
  # of every test source of the folder, which is harmless, and lets the folder's test sources
  # share unity batches.
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(program ${folder}_tests)
  set(objects ${folder}_test_objects)
  if(NOT TARGET ${program})
    add_executable(${program} $<TARGET_OBJECTS:qv_test_main>)
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock)
    add_library(${objects} OBJECT)
    target_link_libraries(${objects} PUBLIC GTest::gtest GTest::gmock)
    target_include_directories(${objects} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    # The tests' own sources are checked for memory errors only: the undefined-behaviour checks
    # stay on the program's code they exercise, and cost a third of the compile time of a test.
    if(QV_SANITIZE)
      target_compile_options(${objects} PRIVATE -fno-sanitize=undefined)
    endif()
    qv_test_path(${objects} PRIVATE QV_SOURCE_DIR ${CMAKE_SOURCE_DIR})
    qv_test_path(${objects} PRIVATE QV_BINARY_DIR ${CMAKE_BINARY_DIR})
    qv_unity(${objects})
    target_link_libraries(${program} PRIVATE ${objects})
  endif()
  target_sources(${objects} PRIVATE ${A_SOURCES})
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY QV_TEST_SOURCES ${abs})
  endforeach()
  target_link_libraries(${objects} PUBLIC ${A_DEPS} ${A_LIBS})
  # NEEDS: targets the test runs (the program, helper executables), built before it.
  if(A_NEEDS)
    add_dependencies(${program} ${A_NEEDS})
  endif()
  # PATHS: <MACRO> <path> pairs, as qv_test_path defines them.
  while(A_PATHS)
    list(POP_FRONT A_PATHS macro value)
    qv_test_path(${objects} PRIVATE ${macro} ${value})
  endwhile()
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

# A test source that no qv_test names is compiled by nothing and its tests never run, while every
# run looks green: the configure fails instead, naming it. Called once, at the end of the top
# folder's list, when every folder has made its tests; the glob is checked again at each build,
# so a test source added later fails the build that follows.
function(qv_check_test_sources)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*_test.cpp ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  get_property(built GLOBAL PROPERTY QV_TEST_SOURCES)
  set(orphans "")
  foreach(file IN LISTS found)
    if(NOT file IN_LIST built)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
      list(APPEND orphans ${rel})
    endif()
  endforeach()
  if(orphans)
    list(JOIN orphans "\n  " shown)
    message(FATAL_ERROR "These test sources are in no qv_test, so their tests would never run "
                        "(add each to the qv_test of its folder's CMakeLists.txt):\n  ${shown}")
  endif()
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
