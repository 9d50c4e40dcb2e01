# The tool's drawing on NV12 frames against its BGR drawing.
if(TARGET tq_draw)
  tq_test(test_tool_draw SOURCES test_tool_draw.cpp LIBS tq_draw dep::opencv_imgcodecs dep::yuv)
endif()
