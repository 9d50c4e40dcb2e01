# The stand-in video decoder against libavcodec called directly.
tq_bench(bench_vdec SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vdec.cpp LIBS PkgConfig::HOSTACL_AV)
