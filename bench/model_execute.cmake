# aclmdlExecute of the stand-in against bare OpenCV, and its pre-processing.
tq_bench(bench_model_execute SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_model_execute.cpp
         LIBS dep::opencv_dnn dep::opencv_core dep::yuv)
target_include_directories(bench_model_execute PRIVATE ${PROJECT_SOURCE_DIR}/hostacl/src)
