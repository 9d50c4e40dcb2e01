# Video streams: 1080p decoding beside the detector, four streams against one.
if(TARGET tq_motor_detect)
  pkg_check_modules(TQ_BENCH_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
  set(TQ_MEDIA_DIR ${PROJECT_SOURCE_DIR}/media)
  tq_bench(bench_video SOURCES bench_video.cpp ${TQ_MEDIA_DIR}/video_source.cpp ${TQ_MEDIA_DIR}/vdec_decoder.cpp ${TQ_MEDIA_DIR}/log.cpp
           LIBS PkgConfig::TQ_BENCH_FFMPEG dep::opencv_core)
  target_include_directories(bench_video PRIVATE ${TQ_MEDIA_DIR} ${PROJECT_SOURCE_DIR}/tools/tq_motor_detect)
  add_dependencies(bench_video tq_models)
endif()
