# media/'s VENC wrapper: the MP4 decoded back frame for frame in both run
# modes, pictures held until their callbacks, sizes refused, and a fault at
# each platform call failing its video alone.
if(TARGET tq_media)
  find_package(nlohmann_json 3 REQUIRED)
  tq_test(test_venc_encoder SOURCES test_venc_encoder.cpp LIBS tq_media PkgConfig::HOSTACL_AV nlohmann_json::nlohmann_json
          THREADS "*")
endif()
