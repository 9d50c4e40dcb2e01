# The library's own surface: decoding and suppression, and whole batches
# through a fixed-output model.
tq_fuzz(fuzz_nms SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_nms.cpp CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/nms)
tq_fuzz(fuzz_detector_batch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_detector_batch.cpp
        CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/detector_batch)
