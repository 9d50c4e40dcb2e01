# Model rows that are not boxes (not numbers, infinite, negative sizes).
tq_test(test_detector_rows SOURCES test_detector_rows.cpp)
