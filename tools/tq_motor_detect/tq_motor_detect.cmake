# The detector tool: pictures, raw frames, video files and network streams in;
# JSON lines, annotated pictures and videos, and broker messages out.
pkg_check_modules(TQ_MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
find_package(nlohmann_json 3 REQUIRED)
find_path(TQ_CLI11_INCLUDE CLI/CLI.hpp REQUIRED)

set(TQ_DETECT_DIR ${CMAKE_CURRENT_LIST_DIR})
# The tool's rules that tests check on their own: the exit status, the broker URL.
add_library(tq_motor_detect_rules STATIC ${TQ_DETECT_DIR}/exit_status.cpp ${TQ_DETECT_DIR}/broker_url.cpp)
target_compile_options(tq_motor_detect_rules PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_include_directories(tq_motor_detect_rules PUBLIC ${TQ_DETECT_DIR})
target_link_libraries(tq_motor_detect_rules PRIVATE PkgConfig::TQ_MOSQUITTO)
# The tool's results, which the GStreamer plugin writes too: tracking and its
# lines, the JSON line, the MQTT publisher.
add_library(tq_results STATIC ${TQ_DETECT_DIR}/lines.cpp ${TQ_DETECT_DIR}/tracking.cpp ${TQ_DETECT_DIR}/frame_json.cpp
            ${TQ_DETECT_DIR}/mqtt_publisher.cpp)
target_compile_options(tq_results PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_include_directories(tq_results PUBLIC ${TQ_DETECT_DIR})
target_link_libraries(tq_results PUBLIC tq_media tq_det_motor tq::track nlohmann_json::nlohmann_json
                      PkgConfig::TQ_MOSQUITTO PRIVATE tq_motor_detect_rules)
set_target_properties(tq_results PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Boxes, tracks and lines drawn on BGR pictures or on NV12 frames.
add_library(tq_draw STATIC ${TQ_DETECT_DIR}/draw.cpp)
target_compile_options(tq_draw PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_include_directories(tq_draw PUBLIC ${TQ_DETECT_DIR})
target_link_libraries(tq_draw PUBLIC tq_results tq_media dep::opencv_imgproc dep::opencv_core PRIVATE dep::yuv)
add_executable(tq_motor_detect ${TQ_DETECT_DIR}/main.cpp ${TQ_DETECT_DIR}/drawing_sink.cpp
               ${TQ_DETECT_DIR}/options.cpp ${TQ_DETECT_DIR}/output.cpp ${TQ_DETECT_DIR}/snapshot_writer.cpp
               ${TQ_DETECT_DIR}/stream_worker.cpp)
target_compile_options(tq_motor_detect PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_include_directories(tq_motor_detect PRIVATE ${TQ_DETECT_DIR})
target_include_directories(tq_motor_detect SYSTEM PRIVATE ${TQ_CLI11_INCLUDE})
target_link_libraries(tq_motor_detect PRIVATE tq_draw tq_results tq_motor_detect_rules tq_media tq_tiles tq_det_motor tq::track acl::ascendcl acl::dvpp
                      PkgConfig::TQ_MOSQUITTO PkgConfig::TURBOJPEG nlohmann_json::nlohmann_json
                      dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core dep::yuv Threads::Threads)
