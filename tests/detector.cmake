# The detector's C interface end to end.
tq_test(test_detector SOURCES test_detector.cpp)
