# Run by ctest before it lists or runs the tests of a tree whose unit tests are grouped: one ctest
# entry per GoogleTest suite, "SUITE.*", each a process of its own that runs (and prints) every case
# of the suite, through GTEST_SUITES_RUNNER (tests/support/run-suite.sh: a suite with a skipped case and
# no failed one counts as skipped). Set by the including file: GTEST_SUITES_EXE, GTEST_SUITES_RUNNER,
# GTEST_SUITES_ENVIRONMENT, GTEST_SUITES_TIMEOUT.
execute_process(COMMAND "${GTEST_SUITES_EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  # A binary that cannot even list its cases is one failing entry, with its own words.
  add_test(unit_tests_listing "${GTEST_SUITES_EXE}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ..." opens a suite; its cases are indented.
  if(line MATCHES "^([^ ]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  endif()
endforeach()
foreach(suite IN LISTS suites)
  set(name "${suite}.*")
  add_test("${name}" "${GTEST_SUITES_RUNNER}" "${GTEST_SUITES_EXE}" "--gtest_filter=${name}" --gtest_color=no)
  set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${GTEST_SUITES_ENVIRONMENT}"
                       TIMEOUT "${GTEST_SUITES_TIMEOUT}" SKIP_RETURN_CODE 77)
endforeach()
