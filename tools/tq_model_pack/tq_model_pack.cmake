# Packer of the stand-in's offline model files (ONNX networks, fixed outputs).
if(TQ_STANDIN)
  add_executable(tq_model_pack ${CMAKE_CURRENT_LIST_DIR}/tq_model_pack.cpp)
  target_compile_options(tq_model_pack PRIVATE ${TQ_WARNINGS} ${TQ_FP})
  target_link_libraries(tq_model_pack PRIVATE acl::ascendcl)
endif()
