# The plugin's pipeline against the tool on a 1080p clip.
if(TARGET gsttqdetmotor AND TARGET tq_motor_detect AND NOT CMAKE_CROSSCOMPILING)
  tq_bench(bench_gst SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gst.cpp)
  target_compile_definitions(bench_gst PRIVATE TQ_GST_PLUGIN_BUILD_DIR="${PROJECT_BINARY_DIR}/gst")
  add_dependencies(bench_gst gsttqdetmotor tq_motor_detect tq_models)
endif()
