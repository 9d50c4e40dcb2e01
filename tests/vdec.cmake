# The stand-in's video decoder: decoding, callback threads, refusals, damaged
# streams, channel limits and faults, on clips ffmpeg makes at test time.
tq_test(test_vdec SOURCES test_vdec.cpp LIBS PkgConfig::HOSTACL_AV THREADS "*")
# Under TSan without the 1026 stream workers: no races to see there.
tq_test(test_vdec_checks SOURCES test_vdec_checks.cpp LIBS PkgConfig::HOSTACL_AV THREADS "-*TenTwentyFourThreads")
tq_test(test_vdec_damage SOURCES test_vdec_damage.cpp LIBS PkgConfig::HOSTACL_AV THREADS "*")
