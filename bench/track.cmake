# The tool's tracker and line counting, per frame.
set(TQ_DETECT_DIR ${PROJECT_SOURCE_DIR}/tools/detect)
tq_bench(bench_track SOURCES bench_track.cpp ${TQ_DETECT_DIR}/assignment.cpp ${TQ_DETECT_DIR}/track.cpp
         ${TQ_DETECT_DIR}/line_count.cpp)
target_include_directories(bench_track PRIVATE ${PROJECT_SOURCE_DIR}/tools)
