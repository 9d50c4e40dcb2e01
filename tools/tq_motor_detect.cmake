add_executable(tq_motor_detect ${CMAKE_CURRENT_SOURCE_DIR}/tq_motor_detect.cpp)
target_compile_options(tq_motor_detect PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_link_libraries(tq_motor_detect PRIVATE tq_det_motor acl::ascendcl acl::dvpp
                      dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core)
