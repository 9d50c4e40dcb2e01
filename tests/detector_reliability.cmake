# The detector at its own surface: damaged model files, platform faults,
# handles, threads.
tq_test(test_detector_model_damage SOURCES test_detector_model_damage.cpp)
if(TARGET tq_models)
  add_dependencies(test_detector_model_damage tq_models)
endif()
tq_test(test_detector_handles SOURCES test_detector_handles.cpp THREADS "*")
tq_test(test_detector_faults SOURCES test_detector_faults.cpp)
tq_test(test_detector_threads SOURCES test_detector_threads.cpp THREADS "*")
if(TARGET tq_models)
  add_dependencies(test_detector_threads tq_models)
endif()
