# cmake -DBUILD_DIR= -DSOURCE_DIR= -DPREFIX= -DLIBDIR= -DINCLUDEDIR= -DREADELF= -DTOOLS=ON|OFF -DMAN3=ON|OFF
#       -P check_tree.cmake
# Installs the build into PREFIX and checks what landed there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(failures "")
macro(fail msg)
  list(APPEND failures "${msg}")
endmacro()

# Layout: the library with its soname link, headers only in their own folder,
# both packages, the stand-in in a folder of its own.
foreach(f ${LIBDIR}/libtq_det_motor.so.0 ${LIBDIR}/libtq_det_motor.so
          ${INCLUDEDIR}/tq_det_motor/tq_det_motor.h ${INCLUDEDIR}/tq_det_motor/utils.h
          ${LIBDIR}/cmake/tq_det_motor/tq_det_motorConfig.cmake
          ${LIBDIR}/cmake/tq_det_motor/tq_det_motorConfigVersion.cmake
          ${LIBDIR}/pkgconfig/tq_det_motor.pc ${LIBDIR}/pkgconfig/tq_hostacl.pc
          ${LIBDIR}/tq-det-motor/libascendcl.so ${LIBDIR}/tq-det-motor/libacl_dvpp.so
          ${INCLUDEDIR}/tq_hostacl/acl/acl.h ${LIBDIR}/cmake/tq_hostacl/tq_hostaclConfig.cmake
          share/tq_det_motor/samples/sample_640x360.nv12
          share/doc/libtq-det-motor-dev/README.md.gz share/doc/libtq-det-motor-dev/examples/detect_nv12.c
          share/doc/libtq-det-motor-dev/examples/CMakeLists.txt)
  if(NOT EXISTS ${PREFIX}/${f})
    fail("missing ${f}")
  endif()
endforeach()
if(TOOLS)
  foreach(f bin/tq_motor_detect bin/tq_model_pack share/tq_det_motor/model/demo.om
            share/tq_det_motor/model/classes.txt share/doc/tq-det-motor-tools/README.md.gz)
    if(NOT EXISTS ${PREFIX}/${f})
      fail("missing ${f}")
    endif()
  endforeach()
endif()
# The header's manual pages (made with python3), at least its own and tq_motor_init's.
if(MAN3)
  foreach(f share/man/man3/tq_det_motor.3.gz share/man/man3/tq_motor_init.3.gz)
    if(NOT EXISTS ${PREFIX}/${f})
      fail("missing ${f}")
    endif()
  endforeach()
endif()
file(GLOB loose_headers ${PREFIX}/${INCLUDEDIR}/*.h)
if(loose_headers)
  fail("headers loose in ${INCLUDEDIR}: ${loose_headers}")
endif()
file(GLOB platform_in_libdir ${PREFIX}/${LIBDIR}/libascendcl* ${PREFIX}/${LIBDIR}/libacl_dvpp*)
if(platform_in_libdir)
  fail("stand-in libraries outside their folder: ${platform_in_libdir}")
endif()
file(READ_SYMLINK ${PREFIX}/${LIBDIR}/libtq_det_motor.so.0 soname_target)
if(NOT soname_target MATCHES "^libtq_det_motor\\.so\\.0\\.[0-9]+\\.[0-9]+$")
  fail("libtq_det_motor.so.0 points at ${soname_target}")
endif()

# Every installed ELF file: run paths relative to $ORIGIN only, and neither
# the build tree nor the source tree in the dynamic section or the read-only
# data the program loads.
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${PREFIX}/*)
set(elf_count 0)
foreach(f ${installed})
  if(IS_SYMLINK ${f})
    continue()
  endif()
  file(READ ${f} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR elf_count "${elf_count} + 1")
  execute_process(COMMAND ${READELF} -d ${f} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("readelf -d ${f} failed")
  endif()
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[[^]]*\\]" paths "${dyn}")
  foreach(p ${paths})
    string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" value "${p}")
    string(REPLACE ":" ";" entries "${value}")
    foreach(e ${entries})
      if(NOT e MATCHES "^\\$ORIGIN(/|$)")
        fail("${f}: run path entry ${e}")
      endif()
    endforeach()
  endforeach()
  # Sanitizer builds keep every source path in their instrumentation data;
  # they are never shipped, so only their dynamic section is checked.
  set(strings "")
  if(NOT SANITIZED)
    execute_process(COMMAND ${READELF} -p .rodata -p .dynstr ${f} OUTPUT_VARIABLE strings ERROR_QUIET)
  endif()
  foreach(tree ${BUILD_DIR} ${SOURCE_DIR})
    string(FIND "${dyn}${strings}" "${tree}" at)
    if(NOT at EQUAL -1)
      fail("${f} names ${tree}")
    endif()
  endforeach()
endforeach()
if(elf_count LESS 3)
  fail("only ${elf_count} ELF files installed")
endif()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "installed tree in ${PREFIX}:\n  ${text}")
endif()
message(STATUS "installed tree: ${elf_count} ELF files checked")
