# Writes the CTest entries of a GoogleTest program, one per suite: run after
# each link by zunor_gtest_suites (CMakeLists.txt) with -D TEST_EXECUTABLE,
# PREFIX, TIMEOUT, LABELS (a comma-separated list, may be empty) and OUT.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listed RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed: ${status}")
endif()
# A suite's line starts in the first column ("Suite." or "Prefix/Suite.  #
# TypeParam = ..."); its cases follow, indented.
string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." suites "${listed}")
string(REPLACE "," ";" labels "${LABELS}")
set(content "")
foreach(suite ${suites})
  string(REGEX REPLACE "^\n?(.*)\\.$" "\\1" suite "${suite}")
  set(name "${PREFIX}${suite}")
  string(APPEND content "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
                        "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  if(labels)
    string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES LABELS [=[${labels}]=])\n")
  endif()
endforeach()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
