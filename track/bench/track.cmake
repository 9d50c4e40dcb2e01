# The tracker and line counting per frame, through the library's C interface.
tq_bench(bench_track SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_track.cpp LIBS tq::track)
