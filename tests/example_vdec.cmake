# examples/detect_h264_vdec.c built in the tree with the project's warnings
# and run on clips made at test time, its lines against tq_motor_detect's.
add_executable(detect_h264_vdec ${PROJECT_SOURCE_DIR}/examples/detect_h264_vdec.c)
set_target_properties(detect_h264_vdec PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
target_compile_options(detect_h264_vdec PRIVATE ${TQ_WARNINGS})
target_link_libraries(detect_h264_vdec PRIVATE tq_det_motor acl::ascendcl acl::dvpp Threads::Threads)

if(TARGET tq_motor_detect)
  find_package(nlohmann_json 3 REQUIRED)
  # The example's main thread sending, its callback thread detecting.
  tq_test(test_example_vdec SOURCES test_example_vdec.cpp LIBS nlohmann_json::nlohmann_json
          DEFS DETECT_H264_VDEC="$<TARGET_FILE:detect_h264_vdec>" THREADS "*")
  add_dependencies(test_example_vdec detect_h264_vdec tq_motor_detect)
  if(TARGET tq_models)
    add_dependencies(test_example_vdec tq_models)
  endif()
endif()
