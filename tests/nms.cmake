# Decoding and suppression of the model output.
tq_test(test_nms SOURCES test_nms.cpp)

# The same algorithm compiled straight into a program with libstdc++'s checked
# containers; it cannot call the library, whose containers have another ABI.
add_executable(test_nms_debug test_nms_debug.cpp)
target_compile_options(test_nms_debug PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_compile_definitions(test_nms_debug PRIVATE _GLIBCXX_DEBUG _GLIBCXX_DEBUG_PEDANTIC)
target_include_directories(test_nms_debug PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
add_test(NAME test_nms_debug COMMAND test_nms_debug)
