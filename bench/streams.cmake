# The detector tool's video pipeline as a user runs it: streams against a
# share of the cores, the cost of drawing, four streams against Python peers.
if(TARGET tq_motor_detect)
  tq_bench(bench_streams SOURCES bench_streams.cpp)
  target_compile_definitions(bench_streams PRIVATE TQ_TOOL="$<TARGET_FILE:tq_motor_detect>")
  add_dependencies(bench_streams tq_motor_detect tq_models)
endif()
