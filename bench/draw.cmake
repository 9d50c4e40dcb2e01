# The tool's drawing of a 1080p frame: on the NV12 planes against the BGR
# round trip.
if(TARGET tq_draw)
  tq_bench(bench_draw SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_draw.cpp LIBS tq_draw tq_media dep::opencv_imgcodecs dep::yuv)
endif()
