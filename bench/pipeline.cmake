# The detector's whole batch call on a 1920x1080 frame beside the usual OpenCV
# pipeline on the same network, and a resident-memory check over many frames.
tq_bench(bench_pipeline SOURCES bench_pipeline.cpp
         LIBS dep::opencv_dnn dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core)
target_include_directories(bench_pipeline PRIVATE ${PROJECT_SOURCE_DIR}/media)
tq_bench(bench_memory SOURCES bench_memory.cpp
         LIBS dep::opencv_dnn dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core)
target_include_directories(bench_memory PRIVATE ${PROJECT_SOURCE_DIR}/media)
