# media/ on its own: the JPEGE wrapper's pictures decoded back, its refusals
# and a fault at each platform call.
if(TARGET tq_media)
  tq_test(test_jpeg_encoder SOURCES test_jpeg_encoder.cpp LIBS tq_media PkgConfig::TURBOJPEG)
endif()
