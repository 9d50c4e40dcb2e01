# The tool's tracker, assignment and line counting, on their own.
set(TQ_TRACK_SOURCES ${PROJECT_SOURCE_DIR}/tools/detect/assignment.cpp ${PROJECT_SOURCE_DIR}/tools/detect/track.cpp
    ${PROJECT_SOURCE_DIR}/tools/detect/line_count.cpp)
tq_test(test_track SOURCES test_track.cpp ${TQ_TRACK_SOURCES})
target_include_directories(test_track PRIVATE ${PROJECT_SOURCE_DIR}/tools)
