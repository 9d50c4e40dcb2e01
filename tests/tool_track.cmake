# The tool end to end on traffic clips with known tracks, made at build time
# by track/clips/traffic.py, and scored by track/clips/track_score.py.
find_program(TQ_TRACK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(TQ_TRACK_PY_OK FALSE)
if(TQ_TRACK_PYTHON)
  execute_process(COMMAND ${TQ_TRACK_PYTHON} -c "import cv2, numpy, scipy" RESULT_VARIABLE TQ_TRACK_PY_RC
                  OUTPUT_QUIET ERROR_QUIET)
  if(TQ_TRACK_PY_RC EQUAL 0)
    set(TQ_TRACK_PY_OK TRUE)
  endif()
endif()
if(NOT TQ_TRACK_PY_OK)
  tq_skip(test_tool_track "no /usr/bin/python3 with numpy, cv2 and scipy (python3-numpy, python3-opencv, python3-scipy)")
  return()
endif()

find_program(TQ_TRACK_FFMPEG ffmpeg)
if(TARGET tq_motor_detect AND NOT TQ_TRACK_FFMPEG)
  tq_skip(test_tool_track "no ffmpeg to make the traffic clips")
elseif(TARGET tq_motor_detect)
  find_package(nlohmann_json 3 REQUIRED)
  set(TQ_TRAFFIC_DIR ${PROJECT_BINARY_DIR}/model/traffic)
  # The tracker's own clips, then the harder ones (the benchmark's, bench/track_table.py), one command each
  # so that they are made side by side: 1.5 s each, the dense 1080p one 6 s.
  set(TQ_TRAFFIC_CLIPS lanes overtake stopgo crossroads queue reverse passthrough edges dense flicker)
  set(TQ_TRAFFIC_FILES)
  foreach(c ${TQ_TRAFFIC_CLIPS})
    add_custom_command(OUTPUT ${TQ_TRAFFIC_DIR}/${c}.mkv ${TQ_TRAFFIC_DIR}/${c}.json
      COMMAND ${TQ_TRACK_PYTHON} ${PROJECT_SOURCE_DIR}/track/clips/traffic.py --ffmpeg ${TQ_TRACK_FFMPEG}
              ${TQ_TRAFFIC_DIR} ${c}
      DEPENDS ${PROJECT_SOURCE_DIR}/track/clips/traffic.py ${PROJECT_SOURCE_DIR}/model/scenes.py
              ${PROJECT_SOURCE_DIR}/model/classes.txt
      COMMENT "Making the traffic clip ${c}"
      VERBATIM)
    list(APPEND TQ_TRAFFIC_FILES ${TQ_TRAFFIC_DIR}/${c}.mkv ${TQ_TRAFFIC_DIR}/${c}.json)
  endforeach()
  add_custom_target(tq_traffic_clips DEPENDS ${TQ_TRAFFIC_FILES})
  # Each clip's truth holds together: the scorer takes it for perfect tracks, its counts follow its anchors,
  # and it shows what the clip is made for.
  add_test(NAME test_traffic_truth COMMAND ${TQ_TRACK_PYTHON} -m unittest -q test_traffic_truth
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/track/clips)
  set_tests_properties(test_traffic_truth PROPERTIES
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;TQ_TRAFFIC_DIR=${TQ_TRAFFIC_DIR}")
  tq_test(test_tool_track SOURCES test_tool_track.cpp
          LIBS nlohmann_json::nlohmann_json dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core
          DEFS TQ_TRAFFIC_DIR="${TQ_TRAFFIC_DIR}" TQ_PYTHON="${TQ_TRACK_PYTHON}")
  target_include_directories(test_tool_track PRIVATE ${PROJECT_SOURCE_DIR}/media)
  # Each clip run and the stream run are ctest entries of their own: under the
  # emulator the program takes minutes, and apart they run side by side.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(TQ_TRACK_RUNS lanes_every2 overtake_every2 stopgo_every2)
  else()
    set(TQ_TRACK_RUNS lanes_every1 overtake_every1 stopgo_every1 overtake_every2)
  endif()
  set(TQ_TRACK_PARTS)
  foreach(r ${TQ_TRACK_RUNS})
    list(APPEND TQ_TRACK_PARTS "Clips/ToolTrack.*/${r}")
  endforeach()
  list(APPEND TQ_TRACK_PARTS "ToolTrackClips.StreamCarriesIdsAcrossReconnections")
  list(JOIN TQ_TRACK_PARTS ":" TQ_TRACK_SPLIT)
  set_tests_properties(test_tool_track PROPERTIES ENVIRONMENT "GTEST_FILTER=-${TQ_TRACK_SPLIT}")
  foreach(part ${TQ_TRACK_PARTS})
    string(REGEX REPLACE ".*[/.]" "" suffix "${part}")
    add_test(NAME test_tool_track.${suffix} COMMAND test_tool_track "--gtest_filter=${part}")
    # A filter that no longer names a test would pass having run nothing.
    set_tests_properties(test_tool_track.${suffix} PROPERTIES TIMEOUT ${TQ_TEST_TIMEOUT}
                         FAIL_REGULAR_EXPRESSION "0 tests from 0 test suites ran")
  endforeach()
  add_dependencies(test_tool_track tq_motor_detect tq_traffic_clips)
  if(TARGET tq_models)
    add_dependencies(test_tool_track tq_models)
  endif()
endif()
