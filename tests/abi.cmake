# Each public library's exported symbols, its Debian symbols file and, for g++
# builds with debug info, its ABI dump are compared with the record committed
# in tests/abi/. Target tq_abi_update rewrites those records from this build
# (ci/abi_update.sh runs it for the native and the aarch64 build).
find_program(TQ_ABIDW abidw)
find_program(TQ_ABIDIFF abidiff)
find_program(TQ_GENSYMBOLS dpkg-gensymbols)
set(TQ_ABI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/abi)
string(TOLOWER "${CMAKE_BUILD_TYPE}" tq_build_type)
if(TQ_GENSYMBOLS)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(tq_deb_arch arm64)
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE tq_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
else()
  tq_skip("test_abi's symbols file against the library" "dpkg-gensymbols not found (dpkg-dev)")
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND tq_build_type MATCHES "^(relwithdebinfo|debug)$" AND
   NOT (TQ_ABIDW AND TQ_ABIDIFF))
  tq_skip("test_abi's abidiff comparison" "abidw or abidiff not found (abigail-tools)")
endif()
add_custom_target(tq_abi_update COMMENT "Rewrote the ABI record in tests/abi/ from this build")

# tq_abi(TEST TARGET BASE PACKAGE DEV_PACKAGE MIN_EXPORTS): test TEST and a
# step of tq_abi_update for library TARGET, whose record is
# tests/abi/BASE.exports, BASE.<cpu>.abi and PACKAGE.symbols.
function(tq_abi test target base package dev_package min_exports)
  set(args -DLIBRARY=$<TARGET_FILE:${target}> -DNAME=lib${target} -DPACKAGE=${package} -DDEV_PACKAGE=${dev_package}
      -DMIN_EXPORTS=${min_exports} -DNM=${CMAKE_NM} -DEXPORTS=${TQ_ABI_DIR}/${base}.exports
      -DSYMBOLS=${TQ_ABI_DIR}/${package}.symbols -DVERSION=${PROJECT_VERSION})
  # The dump describes g++'s debug information of one target; other compilers
  # describe the same types differently, so they are held to the symbol list.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND tq_build_type MATCHES "^(relwithdebinfo|debug)$" AND TQ_ABIDW AND
     TQ_ABIDIFF)
    list(APPEND args -DABIDW=${TQ_ABIDW} -DABIDIFF=${TQ_ABIDIFF}
         -DDUMP=${TQ_ABI_DIR}/${base}.${CMAKE_SYSTEM_PROCESSOR}.abi -DSOURCE_DIR=${PROJECT_SOURCE_DIR})
  endif()
  # The symbols file of the library package lists the export list's names,
  # and dpkg-gensymbols finds it equal to the built library.
  if(TQ_GENSYMBOLS)
    list(APPEND args -DGENSYMBOLS=${TQ_GENSYMBOLS} -DDEB_ARCH=${tq_deb_arch})
  endif()
  add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -DMODE=check ${args} -P ${TQ_ABI_DIR}/abi_check.cmake)
  set_tests_properties(${test} PROPERTIES TIMEOUT 120)
  add_custom_target(tq_abi_update_${base}
    COMMAND ${CMAKE_COMMAND} -DMODE=update ${args} -P ${TQ_ABI_DIR}/abi_check.cmake
    DEPENDS ${target}
    COMMENT "Rewriting the ABI record of lib${target} in tests/abi/"
    VERBATIM)
  add_dependencies(tq_abi_update tq_abi_update_${base})
endfunction()

tq_abi(test_abi tq_det_motor tq_det_motor libtq-det-motor0 libtq-det-motor-dev 10)
tq_abi(test_abi_track tq_track tq_track libtq-track0 libtq-track-dev 5)
