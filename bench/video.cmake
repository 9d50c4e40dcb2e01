# Video streams: 1080p decoding beside the detector, four streams against one.
if(TARGET tq_motor_detect)
  tq_bench(bench_video SOURCES bench_video.cpp LIBS tq_media dep::opencv_core)
  add_dependencies(bench_video tq_models)
endif()
