# tq_motor_detect decoding on VDEC: end to end against the CPU path, the
# decoder choice, damaged streams, drawing; the tool's decoding path in the
# test's own process for the stand-in's copy counters.
if(TARGET tq_motor_detect)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(TQ_TEST_VDEC_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
  set(TQ_DETECT_DIR ${PROJECT_SOURCE_DIR}/tools/detect)
  tq_test(test_tool_vdec SOURCES test_tool_vdec.cpp ${TQ_DETECT_DIR}/video_source.cpp
          LIBS tq_media tq_results nlohmann_json::nlohmann_json PkgConfig::TQ_TEST_VDEC_FFMPEG dep::opencv_imgproc dep::opencv_core
          # the reader, the callback thread and the pool, also as a stream changes size
          THREADS "*StayOnTheDevice*:*AChannelForEachSize*")
  target_include_directories(test_tool_vdec PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  add_dependencies(test_tool_vdec tq_motor_detect tq_model_pack)
  if(TARGET tq_models)
    add_dependencies(test_tool_vdec tq_models)
  endif()
endif()
