# Media stand-in: JPEG and PNG parsing on arbitrary bytes, scaler and
# converter geometry, the video decoder on arbitrary frames.
tq_fuzz(fuzz_dvpp_jpeg SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_dvpp_jpeg.cpp CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/jpeg)
tq_fuzz(fuzz_dvpp_png SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_dvpp_png.cpp CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/png)
tq_fuzz(fuzz_dvpp_vpc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_dvpp_vpc.cpp CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/vpc)
tq_fuzz(fuzz_dvpp_vdec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_dvpp_vdec.cpp CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/vdec)
