# The tracker's core (Kalman filter, assignment, line counting) on its own,
# the library's C interface, and the scorer's own cases.
tq_test(test_track SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_track.cpp LIBS tq_track_core)
tq_test(test_track_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_track_api.cpp LIBS tq::track)

# The scorer and its ByteTrack baseline need numpy and scipy.
find_program(TQ_TRACK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(TQ_SCORER_PY_RC 1)
if(TQ_TRACK_PYTHON)
  execute_process(COMMAND ${TQ_TRACK_PYTHON} -c "import numpy, scipy" RESULT_VARIABLE TQ_SCORER_PY_RC OUTPUT_QUIET
                  ERROR_QUIET)
endif()
if(TQ_SCORER_PY_RC EQUAL 0)
  add_test(NAME test_track_score COMMAND ${TQ_TRACK_PYTHON} -m unittest -q test_track_score
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/track/clips)
  set_tests_properties(test_track_score PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
else()
  tq_skip(test_track_score "no /usr/bin/python3 with numpy and scipy (python3-numpy, python3-scipy)")
endif()
