# Decoding and suppression of an 80-class [1, 8400, 84] / [1, 84, 8400] output against the
# usual decode loop + OpenCV NMSBoxes, and a plain read of the whole output as the floor.
tq_bench(bench_nms_layouts SOURCES bench_nms_layouts.cpp LIBS dep::opencv_dnn dep::opencv_core)
