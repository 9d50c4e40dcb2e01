# Prints the library version and runs nms_yolov8 on a small bundled anchor list.
add_executable(nms_demo ${CMAKE_CURRENT_LIST_DIR}/nms_demo.cpp)
target_compile_options(nms_demo PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_compile_definitions(nms_demo PRIVATE TQ_NMS_DEMO_DATA="${CMAKE_CURRENT_LIST_DIR}/nms_demo.txt")
target_link_libraries(nms_demo PRIVATE tq_det_motor)
