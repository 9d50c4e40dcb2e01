# The stand-in's model files and model API: format, malformed files,
# strictness of the aclmdl calls, the ONNX path end to end and the packer.
set(TQ_MODEL_FILE_TESTS ${CMAKE_CURRENT_LIST_DIR}/test_model_file.cpp ${CMAKE_CURRENT_LIST_DIR}/test_model_file_api.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_model_file_onnx.cpp)
if(TARGET tq_model_pack)
  list(APPEND TQ_MODEL_FILE_TESTS ${CMAKE_CURRENT_LIST_DIR}/test_model_file_pack.cpp)
endif()
tq_test(test_model_file SOURCES ${TQ_MODEL_FILE_TESTS} LIBS dep::opencv_dnn dep::opencv_imgproc dep::opencv_core ZLIB::ZLIB
        THREADS "ModelApi.*Thread*")
# The reader and the pre-processing are exercised directly.
target_include_directories(test_model_file PRIVATE ${PROJECT_SOURCE_DIR}/hostacl/src)
if(TARGET tq_model_pack)
  add_dependencies(test_model_file tq_model_pack)
  target_compile_definitions(test_model_file PRIVATE TQ_MODEL_PACK="$<TARGET_FILE:tq_model_pack>")
endif()
