# The end-to-end tests: run_tests, a POSIX program that runs a real kesta in
# fresh directories and compares its console output and the files it leaves
# with the expected bytes. Its sources are listed in tests/CMakeLists.txt.
#
#   kesta_add_run_tests(SOURCES file... PROGRAM path VERSION version [TARGET kesta]
#                       [WINE wine WINE_PREFIX dir FIXTURE name [HELPER path]])
#
# SOURCES are the sources run_tests is built from, PROGRAM is the kesta to
# run, VERSION the version it was built as, TARGET the target that builds
# it, if any. With
# WINE the program is a Windows kesta.exe: every test starts it under Wine in
# the given prefix and knows that it does (KESTA_TEST_UNDER_WINE=1), and
# needs the test fixture that keeps the Wine session. HELPER is the Windows
# helper program of the tests, which they start under Wine as well
# (KESTA_HELPER_RUN); without it the tests that need it skip themselves.
find_package(GTest REQUIRED)
include(GoogleTest)

# The frozen clock is libfaketime, preloaded by the tests themselves: the
# faketime wrapper names a semaphore after its own process id, and one left
# behind by a wrapper that was killed makes a later wrapper with a reused id
# fail before it starts kesta.
find_library(KESTA_LIBFAKETIME NAMES libfaketime.so.1 PATH_SUFFIXES faketime
             DOC "libfaketime, which the tests preload to freeze the clock")
if(KESTA_LIBFAKETIME)
  set(libfaketime "${KESTA_LIBFAKETIME}")
else()
  message(STATUS "libfaketime not found (is faketime installed?): the frozen-clock tests will fail")
  set(libfaketime libfaketime.so.1)
endif()

# The project's sources, which some tests read (the shipped unit's file).
get_filename_component(kesta_source_directory "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

function(kesta_add_run_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PROGRAM;VERSION;TARGET;WINE;WINE_PREFIX;FIXTURE;HELPER"
                        "SOURCES")
  list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND "unexpected argument " OUTPUT_VARIABLE unexpected)
  if(unexpected)
    message(FATAL_ERROR "kesta_add_run_tests: ${unexpected}")
  endif()

  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kesta_add_run_tests: no SOURCES")
  endif()
  add_executable(run_tests ${arg_SOURCES})
  target_link_libraries(run_tests PRIVATE GTest::gtest_main)
  target_compile_definitions(run_tests PRIVATE KESTA_BINARY="${arg_PROGRAM}"
                                               KESTA_VERSION="${arg_VERSION}"
                                               KESTA_LIBFAKETIME="${libfaketime}"
                                               KESTA_SOURCE_DIR="${kesta_source_directory}")
  if(arg_TARGET)
    add_dependencies(run_tests ${arg_TARGET})
  endif()
  # A case's name ends its test's name; the value gtest shows beside it is
  # left out of the ctest name.
  gtest_discover_tests(run_tests DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  # The tests that attach loop devices take turns, so that one's choice of a
  # free device never meets another's. An io_uring with a file registered
  # keeps every log that no lease guards, anywhere on the machine, so the
  # test that makes one runs alone.
  set(loop_devices "${CMAKE_CURRENT_BINARY_DIR}/run_tests_loop_devices.cmake")
  file(WRITE "${loop_devices}" [[
foreach(test IN LISTS run_tests_TESTS)
  if(test MATCHES "disks\\.keep_the_note|renumbers_the_disk")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK loop_devices)
  endif()
  if(test MATCHES "^hidden_holders/.*io_uring")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
]])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${loop_devices}")

  if(arg_WINE)
    # The tests' environment is set once they are known: a list given to
    # gtest_discover_tests as a property would be split into its items.
    # KESTA_RUN is shell text: both paths go in single quotes.
    string(REPLACE "'" "'\\''" wine "${arg_WINE}")
    string(REPLACE "'" "'\\''" program "${arg_PROGRAM}")
    set(environment
        "KESTA_RUN='${wine}' '${program}'"
        KESTA_TEST_UNDER_WINE=1
        "WINEPREFIX=${arg_WINE_PREFIX}"
        WINEDEBUG=-all)
    if(arg_HELPER)
      string(REPLACE "'" "'\\''" helper "${arg_HELPER}")
      list(APPEND environment "KESTA_HELPER_RUN='${wine}' '${helper}'")
    endif()
    set(settings "${CMAKE_CURRENT_BINARY_DIR}/run_tests_under_wine.cmake")
    file(CONFIGURE OUTPUT "${settings}" @ONLY CONTENT [[
if(run_tests_TESTS)
  set_tests_properties(${run_tests_TESTS} PROPERTIES
                       ENVIRONMENT [==[@environment@]==]
                       FIXTURES_REQUIRED [==[@arg_FIXTURE@]==])
endif()
]])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${settings}")
  endif()
endfunction()
