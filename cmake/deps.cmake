# Third-party libraries from Debian packages, as imported targets.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)
# The stand-in's video decoder.
pkg_check_modules(HOSTACL_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)

find_path(YUV_INCLUDE libyuv.h REQUIRED)
find_library(YUV_LIB yuv REQUIRED)
add_library(dep::yuv UNKNOWN IMPORTED)
set_target_properties(dep::yuv PROPERTIES IMPORTED_LOCATION ${YUV_LIB} INTERFACE_INCLUDE_DIRECTORIES ${YUV_INCLUDE})

# Debian's OpenCV -dev packages for single modules ship no CMake config.
find_path(OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(m core imgproc imgcodecs dnn)
  find_library(OPENCV_${m}_LIB opencv_${m} REQUIRED)
  add_library(dep::opencv_${m} UNKNOWN IMPORTED)
  set_target_properties(dep::opencv_${m} PROPERTIES IMPORTED_LOCATION ${OPENCV_${m}_LIB}
                        INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE})
endforeach()

# OpenCV's parallel loops run on TBB; the stand-in shares its cores through it.
find_path(TBB_INCLUDE tbb/task_arena.h REQUIRED)
find_library(TBB_LIB tbb REQUIRED)
add_library(dep::tbb UNKNOWN IMPORTED)
set_target_properties(dep::tbb PROPERTIES IMPORTED_LOCATION ${TBB_LIB} INTERFACE_INCLUDE_DIRECTORIES ${TBB_INCLUDE})

# The test and benchmark frameworks, looked for only for a build that wants
# them; quietly, since a missing one is reported as a skip where it is used.
if(TQ_BUILD_TESTS)
  find_package(GTest QUIET)
endif()
if(TQ_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
find_package(Threads REQUIRED)
