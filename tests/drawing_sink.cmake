# The tool's drawing sink in the test's own process: drawn videos on VENC
# from either decoder in either run mode decoded back frame for frame, MJPEG
# on JPEGE for a size VENC refuses, and a fault at a VENC call ending the
# stream it hits.
if(TARGET tq_motor_detect)
  find_package(nlohmann_json 3 REQUIRED)
  tq_test(test_drawing_sink
          SOURCES test_drawing_sink.cpp ${PROJECT_SOURCE_DIR}/tools/tq_motor_detect/drawing_sink.cpp ${PROJECT_SOURCE_DIR}/tools/tq_motor_detect/output.cpp
          LIBS tq_draw tq_results tq_tiles tq_media PkgConfig::HOSTACL_AV nlohmann_json::nlohmann_json dep::opencv_imgproc
               dep::opencv_core dep::yuv
          # the drawing and encoding threads beside VENC's callback thread, two streams at once
          THREADS "*")
  target_include_directories(test_drawing_sink PRIVATE ${PROJECT_SOURCE_DIR}/tools/tq_motor_detect)
endif()
