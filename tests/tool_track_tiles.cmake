# tq_motor_detect --tiles on the dense traffic clip that tool_track.cmake makes.
if(TARGET tq_traffic_clips)
  tq_test(test_tool_tiles SOURCES test_tool_tiles.cpp LIBS nlohmann_json::nlohmann_json
          DEFS TQ_TRAFFIC_DIR="${PROJECT_BINARY_DIR}/model/traffic")
  target_include_directories(test_tool_tiles PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  add_dependencies(test_tool_tiles tq_motor_detect tq_traffic_clips)
  if(TARGET tq_models)
    add_dependencies(test_tool_tiles tq_models)
  endif()
endif()
