# The detector's mapping of boxes through the letterbox's paste rectangle, and the frame limits.
tq_test(test_detector_geometry
        SOURCES test_detector_geometry.cpp test_dvpp_support.cpp $<TARGET_OBJECTS:tq_letterbox>
        LIBS dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core ${CMAKE_DL_LIBS})
# Output layouts read from the model's dims, any class count; unreadable outputs refused at init.
tq_test(test_detector_layouts SOURCES test_detector_layouts.cpp)
# Wide records and channel-major decoding against the plain reference.
tq_test(test_nms_layouts SOURCES test_nms_layouts.cpp)
