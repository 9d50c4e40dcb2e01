# tq_motor_detect decoding on VDEC: end to end against the CPU path, the
# decoder choice, damaged streams, drawing; the tool's decoding path in the
# test's own process for the stand-in's copy counters.
if(TARGET tq_motor_detect)
  find_package(nlohmann_json 3 REQUIRED)
  tq_test(test_tool_vdec SOURCES test_tool_vdec.cpp
          LIBS tq_media tq_draw PkgConfig::HOSTACL_AV nlohmann_json::nlohmann_json dep::opencv_imgproc dep::opencv_core
          # the reader, the callback thread and the pool, also as a stream changes size
          # and in fast output mode (each send waits for its picture from the callback thread)
          THREADS "*StayOnTheDevice*:*AChannelForEachSize*:*FastOutputMode*")
  add_dependencies(test_tool_vdec tq_motor_detect tq_model_pack)
  if(TARGET tq_models)
    add_dependencies(test_tool_vdec tq_models)
  endif()
endif()
