# The stand-in runtime: set-up calls, memory rules, streams and test hooks.
tq_test(test_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_runtime.cpp THREADS "*Thread*:*Stream*")
# The registry functions are exercised directly, as the media and model halves use them.
target_include_directories(test_runtime PRIVATE ${PROJECT_SOURCE_DIR}/hostacl/src)
