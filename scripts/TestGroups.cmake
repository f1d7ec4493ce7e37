# Writes the CTest file of one GoogleTest executable, run after each link (see jov_test_suite in
# tests/CMakeLists.txt). The tests of one suite run in one process, one after the other, so that the
# suite's own set-up (keys, tokens, peers) and the start of a sanitized executable are paid once per
# suite and not once per test. A test whose full name matches SINGLE keeps a CTest entry of its own
# (the load tests, which scripts/test runs apart from the rest): the suite's entry skips those, so each
# test still runs exactly once whichever way the entries are selected.
#
# Inputs: EXE, WORKING_DIR, CTEST_FILE, LABEL, SINGLE (a regular expression; empty for none),
# GROUP_TIMEOUT (seconds a suite's entry may take), DISCOVERY_TIMEOUT.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _out
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${_rc}):\n${_out}")
endif()

# Test names never hold ';' or brackets; the parameter descriptions after '#' may, and are dropped
# before the output is split into lines.
string(REGEX REPLACE "[ \t]*#[^\n]*" "" _out "${_out}")
string(REPLACE ";" "" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")

set(_suites)
set(_suite "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^  +([^ ]+)$")
    if(_suite STREQUAL "")
      continue()
    endif()
    list(APPEND "_tests_${_suite_id}" "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^([^ ]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    # Suite names hold '/' (instantiated suites): the list variable goes by a digest of the name.
    string(MD5 _suite_id "${_suite}")
    list(APPEND _suites "${_suite}")
    set("_name_${_suite_id}" "${_suite}")
  else()
    set(_suite "")
  endif()
endforeach()

set(_script "")
set(_count 0)
foreach(_suite IN LISTS _suites)
  string(MD5 _suite_id "${_suite}")
  set(_grouped 0)
  set(_skip "")
  foreach(_test IN LISTS "_tests_${_suite_id}")
    set(_full "${_suite}.${_test}")
    math(EXPR _count "${_count} + 1")
    if(_suite MATCHES "^DISABLED_" OR _test MATCHES "^DISABLED_")
      # Not run, as with one entry per test: listed so that CTest reports it as disabled.
      string(APPEND _script "add_test([==[${_full}]==] \"${EXE}\" [==[--gtest_filter=${_full}]==])\n"
             "set_tests_properties([==[${_full}]==] PROPERTIES DISABLED TRUE LABELS ${LABEL})\n")
    elseif(NOT SINGLE STREQUAL "" AND _full MATCHES "${SINGLE}")
      string(APPEND _skip ":${_full}")
      string(APPEND _script
             "add_test([==[${_full}]==] \"${EXE}\" [==[--gtest_filter=${_full}]==] --gtest_also_run_disabled_tests)\n"
             "set_tests_properties([==[${_full}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
             " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] LABELS ${LABEL})\n")
    else()
      math(EXPR _grouped "${_grouped} + 1")
    endif()
  endforeach()
  if(_grouped GREATER 0)
    set(_filter "${_suite}.*")
    if(NOT _skip STREQUAL "")
      string(APPEND _filter ":-${_skip}")
      string(REPLACE ":-:" ":-" _filter "${_filter}")
    endif()
    # No skip expression here: one skipped test must not hide a failure of another in the same run.
    # The cost (the number of tests) starts the largest suites first when CTest has no timings yet.
    string(APPEND _script "add_test([==[${_suite}]==] \"${EXE}\" [==[--gtest_filter=${_filter}]==])\n"
           "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
           " LABELS ${LABEL} COST ${_grouped} TIMEOUT ${GROUP_TIMEOUT})\n")
  endif()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no tests:\n${_out}")
endif()
file(WRITE "${CTEST_FILE}" "${_script}")
