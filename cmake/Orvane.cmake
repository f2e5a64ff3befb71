# Helpers shared by every module.
#
#   orvane_library(NAME SOURCES ... [LIBS ...])      static library of one module
#   orvane_test(NAME SOURCES ... [LIBS ...])         GoogleTest binary, one CTest entry per test;
#       tests see ORVANE_BUILD_DIR in the environment and the definitions
#       ORVANE_SOURCE_DIR_PATH / ORVANE_BUILD_DIR_PATH
#   orvane_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir] [RUNS n])
#       a fuzz target (LLVMFuzzerTestOneInput). In the ordinary build it is linked with
#       tests/fuzz/driver.cc, which replays the corpus and a bounded number of mutations
#       under the sanitizers of the build, and registered as a test. With ORVANE_FUZZ (the
#       fuzz preset, clang) it becomes a real libFuzzer binary.
#   orvane_py_test(NAME SCRIPT [ARGS ...])           Python end-to-end test under /usr/bin/python3
#   orvane_bench(NAME SOURCES ... [LIBS ...])        Google Benchmark program
#   orvane_program(NAME SOURCES ... [LIBS ...] [EXPORTS])
#       a program of the system; with EXPORTS its symbols are exported so that the
#       plug-ins it loads bind its functions (ENABLE_EXPORTS)
#   orvane_plugin(NAME SOURCES ... [LIBS ...] [SUFFIX .ext] [HOST program])
#       a plug-in: a MODULE library loaded with dlopen, named NAME + SUFFIX without a "lib"
#       prefix, built with hidden visibility (only what it marks default is exported);
#       HOST is the program whose exported functions it binds (built first)

set(ORVANE_WARNINGS -Wall -Wextra -Wshadow -Wmissing-declarations)
if(ORVANE_WERROR)
  list(APPEND ORVANE_WARNINGS -Werror)
endif()

function(_orvane_common tgt)
  target_compile_options(${tgt} PRIVATE ${ORVANE_WARNINGS})
  target_include_directories(${tgt} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

function(orvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  _orvane_common(${name})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

function(orvane_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _orvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # gtest_discover_tests splits a list-valued ENVIRONMENT into separate properties, so only
  # one variable goes through it; the source tree reaches the tests as a definition.
  target_compile_definitions(${name} PRIVATE ORVANE_SOURCE_DIR_PATH="${CMAKE_SOURCE_DIR}"
                             ORVANE_BUILD_DIR_PATH="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "ORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

if(NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()

function(orvane_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  add_executable(${name} ${A_SOURCES})
  _orvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  add_dependencies(fuzz_all ${name})
  set(_corpus "")
  if(A_CORPUS)
    set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  if(ORVANE_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # libFuzzer adds what it finds to its first corpus directory: that is one in the build
    # tree, so the seed corpus in the source tree is only read.
    set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${_work})
    add_test(NAME fuzz.${name} COMMAND ${name} -runs=${A_RUNS} -max_total_time=20 -timeout=10
             -rss_limit_mb=2048 ${_work} ${_corpus})
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cc)
    add_test(NAME fuzz.${name} COMMAND ${name} --runs=${A_RUNS} ${_corpus})
  endif()
endfunction()

# Exit status 77 is a skip (tests/support/skipmain.py: every case skipped, with the reasons on
# "SKIPPED " lines), reported by CTest as not run.
function(orvane_py_test name script)
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT
    "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support")
endfunction()

function(orvane_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVANE_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _orvane_common(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

function(orvane_program name)
  cmake_parse_arguments(A "EXPORTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _orvane_common(${name})
  # platform_base carries --help, --version and the progress line every program uses.
  target_link_libraries(${name} PRIVATE ${A_LIBS} platform_base)
  if(A_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()

function(orvane_plugin name)
  cmake_parse_arguments(A "" "SUFFIX;HOST" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS} -fvisibility=hidden
                         -fvisibility-inlines-hidden)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(A_SUFFIX)
    set_target_properties(${name} PROPERTIES SUFFIX "${A_SUFFIX}")
  endif()
  if(A_HOST)
    add_dependencies(${name} ${A_HOST})
  endif()
endfunction()
