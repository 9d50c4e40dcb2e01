# The CI scripts' own checks (a shell script; the host's, so once per host).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME test_ci_scripts COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_ci_scripts.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(test_ci_scripts PROPERTIES TIMEOUT ${TQ_TEST_TIMEOUT} SKIP_RETURN_CODE 77)
endif()
