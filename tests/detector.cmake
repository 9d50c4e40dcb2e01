# The detector's C interface end to end.
tq_test(test_detector SOURCES test_detector.cpp)
# Replaces the global allocation functions, so it is a program of its own.
tq_test(test_detector_alloc SOURCES test_detector_alloc.cpp LIBS ${CMAKE_DL_LIBS})
# With the bundled demo model: accuracy on the evaluation set, threads, the tool.
tq_test(test_detector_demo SOURCES test_detector_demo.cpp
        LIBS dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core THREADS "DemoModel.TwoHandlesOnTwoThreads*")
target_include_directories(test_detector_demo PRIVATE ${PROJECT_SOURCE_DIR}/media)
if(TARGET tq_motor_detect)
  add_dependencies(test_detector_demo tq_motor_detect)
endif()
if(TARGET tq_models)
  add_dependencies(test_detector_demo tq_models)
endif()
# The demo network at 640 x 640, 640 x 384 and channel-major, against the reference detections.
tq_test(test_detector_models SOURCES test_detector_models.cpp
        LIBS dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core)
target_include_directories(test_detector_models PRIVATE ${PROJECT_SOURCE_DIR}/media)
if(TARGET tq_models)
  add_dependencies(test_detector_models tq_models)
endif()
# Frames already in DVPP memory, letterboxed where they lie (the demo network for pixel-exact comparisons).
tq_test(test_detector_dvpp SOURCES test_detector_dvpp.cpp
        LIBS dep::opencv_imgcodecs dep::opencv_imgproc dep::opencv_core)
target_include_directories(test_detector_dvpp PRIVATE ${PROJECT_SOURCE_DIR}/media)
if(TARGET tq_models)
  add_dependencies(test_detector_dvpp tq_models)
endif()
