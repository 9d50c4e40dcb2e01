tq_test(test_utils
  SOURCES test_utils_env.cpp test_utils_copy.cpp test_utils_file.cpp test_utils_sigmoid.cpp
  LIBS dep::opencv_imgcodecs dep::opencv_core)
# Replaces the global allocation, open and read functions: its own program.
tq_test(test_utils_faults
  SOURCES test_utils_env.cpp test_utils_faults.cpp
  LIBS dep::opencv_imgcodecs dep::opencv_core ${CMAKE_DL_LIBS})
