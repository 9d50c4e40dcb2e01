# The media stand-in (libacl_dvpp): rules of the 310P's VPC and JPEG decoder,
# pixels against OpenCV, handle and memory checks.
tq_test(test_dvpp_standin
  SOURCES test_dvpp_standin.cpp test_dvpp_standin_codec.cpp
  LIBS dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core PkgConfig::TURBOJPEG)
