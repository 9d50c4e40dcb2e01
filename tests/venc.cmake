# The stand-in's video and JPEG encoders: frames back in order on the
# callback thread and decoded back, key frames, eos, refusals, the channel
# limit and faults; JPEGE's rules, sizes and pictures.
tq_test(test_venc SOURCES test_venc.cpp LIBS PkgConfig::HOSTACL_AV THREADS "*")
tq_test(test_jpege SOURCES test_jpege.cpp LIBS PkgConfig::TURBOJPEG PkgConfig::HOSTACL_AV)
