# Every test runs in a testbed of its own (tests/testbed.py, on the kernel's
# namespaces, Linux 5.12 or later): a PID namespace
# that ends every process the test started when it ends, its own /tmp,
# /var/tmp, /dev/shm, /dev, home, runtime folder and GnuPG home, and the rest
# of the machine read-only but for the source and build trees.
#
#   vorlix_test(NAME name COMMAND command... [TESTBED option...])
#
# TESTBED gives the testbed what the test must have besides: --own PATH for
# a place of the system that the test writes (an empty file system of its
# own there), --shared PATH for a place of the machine that it must change,
# --binfmt HANDLER for a binfmt handler that it registers.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The Python suites run under pytest, on Debian's Python (python3-pytest,
# python3-debian): the first python3 on the PATH may be another.
#   vorlix_pytest(NAME name FILES file... [ARGS arg...] [UNDER command...] [TESTBED option...])
# FILES are what pytest selects (a file, a folder, file.py::Class); UNDER is
# a command that runs pytest for the test (cmake/wine-session, say).
find_program(VORLIX_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(vorlix_pytest_lacks "")
if(NOT VORLIX_TEST_PYTHON)
  set(vorlix_pytest_lacks "python3 (Debian's, /usr/bin/python3)")
else()
  execute_process(COMMAND ${VORLIX_TEST_PYTHON} -c "import pytest" RESULT_VARIABLE vorlix_no_pytest
                  OUTPUT_QUIET ERROR_QUIET)
  if(vorlix_no_pytest)
    set(vorlix_pytest_lacks "python3-pytest, for ${VORLIX_TEST_PYTHON}")
  endif()
endif()

# The launcher needs nothing but Python's own library: it starts without
# the site packages (-I -S), on Debian's Python where there is one, whose
# start costs least (a launcher's start is paid for every test).
if(VORLIX_TEST_PYTHON)
  set(vorlix_testbed_python ${VORLIX_TEST_PYTHON})
else()
  set(vorlix_testbed_python ${Python3_EXECUTABLE})
endif()
# Of the source tree a test writes only build/, where the build trees are:
# the rest is read-only and stays in place (its code, the launcher, its
# .git, and no new file at its top), and build/ is a place of its own, which
# no test can move or put a link in place of. (A build in the source folder
# itself leaves the tree writable.)
set(vorlix_trees --tree ${PROJECT_SOURCE_DIR})
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/build)
  list(APPEND vorlix_trees --tree ${PROJECT_SOURCE_DIR}/build)
endif()
set(vorlix_held)
if(NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(vorlix_held --hold ${PROJECT_SOURCE_DIR})
endif()
set(vorlix_testbed ${vorlix_testbed_python} -I -S ${PROJECT_SOURCE_DIR}/tests/testbed.py
    ${vorlix_trees} --tree ${PROJECT_BINARY_DIR} ${vorlix_held})

# A test is skipped only through its exit code, 77, having run nothing; in
# CI (the CI variable set when the tree is configured) there is no skip, and
# 77 fails the test like any other code.
set(vorlix_skipped 77)
if("$ENV{CI}" STREQUAL "")
  set(vorlix_skip_property SKIP_RETURN_CODE ${vorlix_skipped})
else()
  set(vorlix_skip_property)
endif()

function(vorlix_test)
  cmake_parse_arguments(PARSE_ARGV 0 test "" "NAME" "COMMAND;TESTBED")
  if(test_UNPARSED_ARGUMENTS OR NOT DEFINED test_NAME OR NOT DEFINED test_COMMAND)
    message(FATAL_ERROR "vorlix_test(NAME name COMMAND command... [TESTBED option...]), not: ${ARGV}")
  endif()
  add_test(NAME ${test_NAME} COMMAND ${vorlix_testbed} --name ${test_NAME} ${test_TESTBED} -- ${test_COMMAND})
  if(vorlix_skip_property)
    set_tests_properties(${test_NAME} PROPERTIES ${vorlix_skip_property})
  endif()
endfunction()

# A GoogleTest program's tests, each in a testbed of its own, under the
# target's emulator where it has one.
# GoogleTest tells a skip only by a line ("[  SKIPPED ]"); in CI that line
# fails the test.
function(vorlix_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 gtest "" "" "PROPERTIES")
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${vorlix_testbed} -- ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT vorlix_skip_property)
    list(APPEND gtest_PROPERTIES SKIP_REGULAR_EXPRESSION "" FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${gtest_PROPERTIES})
endfunction()

function(vorlix_pytest)
  cmake_parse_arguments(PARSE_ARGV 0 test "" "NAME" "FILES;ARGS;UNDER;TESTBED")
  if(test_UNPARSED_ARGUMENTS OR NOT DEFINED test_NAME OR NOT DEFINED test_FILES)
    message(FATAL_ERROR "vorlix_pytest(NAME name FILES file... [ARGS arg...] [UNDER command...] [TESTBED option...]), "
                        "not: ${ARGV}")
  endif()
  if(vorlix_pytest_lacks)
    vorlix_test(NAME ${test_NAME} COMMAND sh -c "echo 'missing tool: ${vorlix_pytest_lacks}'; exit ${vorlix_skipped}")
  else()
    vorlix_test(NAME ${test_NAME} COMMAND ${test_UNDER} ${VORLIX_TEST_PYTHON} -B -m pytest
                -c ${PROJECT_SOURCE_DIR}/pytest.ini -q ${test_FILES} ${test_ARGS} TESTBED ${test_TESTBED})
  endif()
endfunction()

# Some tests need root of the machine, not the root of a user namespace
# (systemd-nspawn, mounts over /etc, binfmt_misc, another process's memory).
# A build configured by any other user, a release's build among them, could
# only skip them, which fails CI: it leaves them out, and says so. CI runs
# them as root in a check of its own (root_tests, tests/ci/CMakeLists.txt);
# in a build configured by root, ctest -L root runs them.
#   vorlix_root_test(name define argument... [PROPERTIES property value...])
# DEFINE (vorlix_test, vorlix_pytest, vorlix_test_needs) called with the
# ARGUMENTs defines the test NAME, with the PROPERTIES and the label root.
file(STRINGS /proc/self/status vorlix_uid REGEX "^Uid:")
file(STRINGS /proc/self/uid_map vorlix_uid_map)
if(vorlix_uid MATCHES "^Uid:[ \t]+0[ \t]" AND vorlix_uid_map MATCHES "^ *0 +0 +4294967295$")
  set(vorlix_as_root ON)
else()
  set(vorlix_as_root OFF)
endif()
function(vorlix_root_test name define)
  cmake_parse_arguments(PARSE_ARGV 2 root "" "" "PROPERTIES")
  if(NOT vorlix_as_root)
    string(REGEX REPLACE "^Uid:[ \t]+([0-9]+).*" "\\1" uid "${vorlix_uid}")
    if(uid STREQUAL "0")
      string(APPEND uid " of a user namespace")
    endif()
    message(STATUS "${name} is not defined: it needs root, and this build is configured by uid ${uid} "
                   "(CI runs it as root, in its check root_tests)")
    return()
  endif()
  cmake_language(CALL ${define} ${root_UNPARSED_ARGUMENTS})
  if(root_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${root_PROPERTIES})
  endif()
  set_property(TEST ${name} APPEND PROPERTY LABELS root)
  # ... and keeps it to the end of its folder's file, or CI's run of the
  # tests that need root would leave it out.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vorlix_root_test_kept [[${name}]])")
endfunction()
function(vorlix_root_test_kept name)
  get_test_property(${name} LABELS labels)
  if(NOT "root" IN_LIST labels)
    message(FATAL_ERROR "${name} needs root but lost its label root (its labels: ${labels}), "
                        "so that ctest -L root leaves it out")
  endif()
endfunction()
