# tq_motor_detect --snapshots on the traffic clips that tool_track.cmake makes,
# and the crop's rule and safe names of tools/tq_motor_detect/snapshot_writer.
if(TARGET tq_traffic_clips)
  tq_test(test_tool_snapshots
          SOURCES test_tool_snapshots.cpp ${PROJECT_SOURCE_DIR}/tools/tq_motor_detect/snapshot_writer.cpp
          LIBS tq_results nlohmann_json::nlohmann_json PkgConfig::TURBOJPEG dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core
          DEFS TQ_TRAFFIC_DIR="${PROJECT_BINARY_DIR}/model/traffic")
  target_include_directories(test_tool_snapshots PRIVATE ${PROJECT_SOURCE_DIR}/tools/tq_motor_detect
                             ${PROJECT_SOURCE_DIR}/media)
  add_dependencies(test_tool_snapshots tq_motor_detect tq_traffic_clips)
  if(TARGET tq_models)
    add_dependencies(test_tool_snapshots tq_models)
  endif()
endif()
