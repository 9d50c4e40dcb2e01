# tq_motor_detect end to end: pictures, videos, network streams, the broker;
# and its bounded count of repeated log messages on its own.
tq_test(test_tool_repeats SOURCES test_tool_repeats.cpp)
target_include_directories(test_tool_repeats PRIVATE ${PROJECT_SOURCE_DIR}/media)
if(TARGET tq_motor_detect)
  # The exit status and the broker URL, each a table of cases.
  tq_test(test_tool_rules SOURCES test_tool_rules.cpp LIBS tq_motor_detect_rules)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(TQ_TEST_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
  foreach(t pictures video stream mqtt)
    tq_test(test_tool_${t} SOURCES test_tool_${t}.cpp
            LIBS nlohmann_json::nlohmann_json PkgConfig::TQ_TEST_MOSQUITTO
                 dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core)
    target_include_directories(test_tool_${t} PRIVATE ${PROJECT_SOURCE_DIR}/media)
    add_dependencies(test_tool_${t} tq_motor_detect tq_model_pack)
    if(TARGET tq_models)
      add_dependencies(test_tool_${t} tq_models)
    endif()
  endforeach()
endif()
