# The library's DVPP classes: processor, crop-and-paste jobs, JPEG decoding.
set(TQ_DVPP_TEST_LIBS dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core ${CMAKE_DL_LIBS})
tq_test(test_dvpp_crop SOURCES test_dvpp_crop.cpp test_dvpp_support.cpp LIBS ${TQ_DVPP_TEST_LIBS})
tq_test(test_dvpp_processx SOURCES test_dvpp_processx.cpp test_dvpp_support.cpp LIBS ${TQ_DVPP_TEST_LIBS})
tq_test(test_dvpp_jpeg SOURCES test_dvpp_jpeg.cpp test_dvpp_support.cpp LIBS ${TQ_DVPP_TEST_LIBS})
tq_test(test_dvpp_oom SOURCES test_dvpp_oom.cpp test_dvpp_support.cpp LIBS ${TQ_DVPP_TEST_LIBS})
