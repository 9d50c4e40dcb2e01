tq_test(test_model_process SOURCES test_model_process.cpp)
tq_test(test_cnn_extractor SOURCES test_cnn_extractor.cpp test_cnn_extractor_onnx.cpp
  LIBS dep::opencv_imgproc dep::opencv_core)
