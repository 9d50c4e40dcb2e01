# Letterbox and JPEG decode through the DVPP processor beside OpenCV's
# letterbox and TurboJPEG's decode to planar YUV.
tq_bench(bench_dvpp SOURCES bench_dvpp.cpp LIBS dep::opencv_imgproc dep::opencv_core PkgConfig::TURBOJPEG)
