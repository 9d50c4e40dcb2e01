# Video streams: 1080p decoding beside the detector, four streams against one.
if(TARGET tq_motor_detect)
  pkg_check_modules(TQ_BENCH_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
  set(TQ_DETECT_DIR ${PROJECT_SOURCE_DIR}/tools/detect)
  tq_bench(bench_video SOURCES bench_video.cpp ${TQ_DETECT_DIR}/video_source.cpp
           LIBS tq_media tq_results PkgConfig::TQ_BENCH_FFMPEG dep::opencv_core)
  target_include_directories(bench_video PRIVATE ${PROJECT_SOURCE_DIR}/tools ${TQ_DETECT_DIR})
  add_dependencies(bench_video tq_models)
endif()
