# The detector tool's latency on a live 25 fps UDP stream sent by ffmpeg -re:
# from a frame's sending to its JSON line, on either decoder.
if(TARGET tq_motor_detect)
  tq_bench(bench_latency SOURCES bench_latency.cpp)
  target_compile_definitions(bench_latency PRIVATE TQ_TOOL="$<TARGET_FILE:tq_motor_detect>")
  add_dependencies(bench_latency tq_motor_detect tq_models)
endif()
