# The detector's C interface end to end.
tq_test(test_detector SOURCES test_detector.cpp)
# Replaces the global allocation functions, so it is a program of its own.
tq_test(test_detector_alloc SOURCES test_detector_alloc.cpp LIBS ${CMAKE_DL_LIBS})
