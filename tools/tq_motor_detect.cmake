# The detector tool: pictures, raw frames, video files and network streams in;
# JSON lines, annotated pictures and videos, and broker messages out.
pkg_check_modules(TQ_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
find_package(nlohmann_json 3 REQUIRED)
find_path(TQ_CLI11_INCLUDE CLI/CLI.hpp REQUIRED)

set(TQ_DETECT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/detect)
add_executable(tq_motor_detect ${CMAKE_CURRENT_SOURCE_DIR}/tq_motor_detect.cpp
               ${TQ_DETECT_DIR}/draw.cpp ${TQ_DETECT_DIR}/options.cpp ${TQ_DETECT_DIR}/output.cpp
               ${TQ_DETECT_DIR}/picture_source.cpp ${TQ_DETECT_DIR}/stream_worker.cpp
               ${TQ_DETECT_DIR}/video_source.cpp ${TQ_DETECT_DIR}/video_writer.cpp)
target_compile_options(tq_motor_detect PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_include_directories(tq_motor_detect PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${TQ_DETECT_DIR})
target_include_directories(tq_motor_detect SYSTEM PRIVATE ${TQ_CLI11_INCLUDE})
target_link_libraries(tq_motor_detect PRIVATE tq_results tq_media tq_det_motor tq::track acl::ascendcl acl::dvpp
                      PkgConfig::TQ_FFMPEG PkgConfig::TURBOJPEG nlohmann_json::nlohmann_json
                      dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core dep::yuv Threads::Threads)
