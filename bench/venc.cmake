# The stand-in's video and JPEG encoders: CPU per 1080p frame and the PSNR of
# what they give, decoded back.
tq_bench(bench_venc SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_venc.cpp LIBS PkgConfig::HOSTACL_AV PkgConfig::TURBOJPEG)
