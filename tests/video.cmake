# The video layer's parts on their own: the demuxer on files, the CPU and
# VDEC decoders through their one interface.
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(TQ_TEST_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
tq_test(test_video SOURCES test_video.cpp
        LIBS tq_media nlohmann_json::nlohmann_json PkgConfig::TQ_TEST_FFMPEG
        # VDEC's callback thread hands pictures to the reading thread
        THREADS "*BothDecoders*:*ClosedUnflushed*")
