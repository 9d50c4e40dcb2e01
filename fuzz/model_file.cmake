# Model files from arbitrary bytes: reader, loader and one execution.
tq_fuzz(fuzz_model_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_model_file.cpp
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/model_file)
