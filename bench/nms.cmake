# nms_yolov8 against the usual decode loop + OpenCV NMSBoxes, and a plain
# read of the whole list as the floor.
tq_bench(bench_nms SOURCES bench_nms.cpp LIBS dep::opencv_dnn dep::opencv_core)
