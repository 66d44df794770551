# Writes the CTest entries of a GoogleTest program, one per suite: run after
# each link by zunor_gtest_suites (CMakeLists.txt) with -D TEST_EXECUTABLE,
# PREFIX, TIMEOUT, LABELS (a comma-separated list, may be empty) and OUT; and
# optionally CASE_TIMEOUT (a suite's time-out is then that times its number of
# cases, TIMEOUT being ignored) and PER_CASE (comma-separated suites whose
# cases stay entries of their own, PREFIX + Suite.Case, each CASE_TIMEOUT).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listed RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed: ${status}")
endif()
string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "," ";" per_case "${PER_CASE}")
# A suite's line starts in the first column ("Suite." or "Prefix/Suite.  #
# TypeParam = ..."); its cases follow, indented ("  Case" or "  Case/0  #
# GetParam() = ...").
string(REPLACE "\n" ";" lines "${listed}")
set(suites "")
foreach(line ${lines})
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)" AND suites)
    list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A suite kept case by case that the program no longer has is a list gone stale.
foreach(suite ${per_case})
  if(NOT suite IN_LIST suites)
    message(FATAL_ERROR "${TEST_EXECUTABLE} has no suite ${suite} to run case by case")
  endif()
endforeach()

set(content "")
macro(add_entry name filter timeout)
  string(APPEND content "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n"
                        "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${timeout})\n")
  if(labels)
    string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES LABELS [=[${labels}]=])\n")
  endif()
endmacro()
foreach(suite ${suites})
  list(LENGTH cases_${suite} count)
  if(suite IN_LIST per_case)
    foreach(case ${cases_${suite}})
      add_entry("${PREFIX}${suite}.${case}" "${suite}.${case}" ${CASE_TIMEOUT})
    endforeach()
  else()
    set(timeout ${TIMEOUT})
    if(CASE_TIMEOUT)
      math(EXPR timeout "${CASE_TIMEOUT} * ${count}")
    endif()
    add_entry("${PREFIX}${suite}" "${suite}.*" ${timeout})
  endif()
endforeach()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
