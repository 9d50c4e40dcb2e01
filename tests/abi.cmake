# The library's exported symbols, its Debian symbols file and, for g++ builds
# with debug info, its ABI dump are compared with the record committed in tests/abi/. Target
# tq_abi_update rewrites that record from this build (tools/ci/abi_update.sh
# runs it for the native and the aarch64 build).
find_program(TQ_ABIDW abidw)
find_program(TQ_ABIDIFF abidiff)
set(TQ_ABI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/abi)
set(TQ_ABI_ARGS -DLIBRARY=$<TARGET_FILE:tq_det_motor> -DNM=${CMAKE_NM} -DEXPORTS=${TQ_ABI_DIR}/tq_det_motor.exports)
# The dump describes g++'s debug information of one target; other compilers
# describe the same types differently, so they are held to the symbol list.
string(TOLOWER "${CMAKE_BUILD_TYPE}" tq_build_type)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND tq_build_type MATCHES "^(relwithdebinfo|debug)$")
  if(TQ_ABIDW AND TQ_ABIDIFF)
    list(APPEND TQ_ABI_ARGS -DABIDW=${TQ_ABIDW} -DABIDIFF=${TQ_ABIDIFF}
         -DDUMP=${TQ_ABI_DIR}/tq_det_motor.${CMAKE_SYSTEM_PROCESSOR}.abi -DSOURCE_DIR=${PROJECT_SOURCE_DIR})
  else()
    tq_skip("test_abi's abidiff comparison" "abidw or abidiff not found (abigail-tools)")
  endif()
endif()

# The symbols file of libtq-det-motor0 lists the export list's names, and
# dpkg-gensymbols finds it equal to the built library.
find_program(TQ_GENSYMBOLS dpkg-gensymbols)
list(APPEND TQ_ABI_ARGS -DSYMBOLS=${TQ_ABI_DIR}/libtq-det-motor0.symbols -DVERSION=${PROJECT_VERSION})
if(TQ_GENSYMBOLS)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(tq_deb_arch arm64)
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE tq_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  list(APPEND TQ_ABI_ARGS -DGENSYMBOLS=${TQ_GENSYMBOLS} -DDEB_ARCH=${tq_deb_arch})
else()
  tq_skip("test_abi's symbols file against the library" "dpkg-gensymbols not found (dpkg-dev)")
endif()

add_test(NAME test_abi COMMAND ${CMAKE_COMMAND} -DMODE=check ${TQ_ABI_ARGS} -P ${TQ_ABI_DIR}/abi_check.cmake)
set_tests_properties(test_abi PROPERTIES TIMEOUT 120)
add_custom_target(tq_abi_update
  COMMAND ${CMAKE_COMMAND} -DMODE=update ${TQ_ABI_ARGS} -P ${TQ_ABI_DIR}/abi_check.cmake
  DEPENDS tq_det_motor
  COMMENT "Rewriting the ABI record in tests/abi/ from this build"
  VERBATIM)
