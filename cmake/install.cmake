# What `cmake --install` puts where (GNUInstallDirs), by component:
#   runtime     libtq_det_motor.so.0.x and its soname link
#   dev         headers in include/tq_det_motor/, the linker name, the CMake
#               package tq_det_motor and tq_det_motor.pc, the header's manual
#               pages (section 3), README and the example sources
#   tools       tq_motor_detect (and the stand-in's model packer), their manual
#               pages, the demo model and the sample frames under share/tq_det_motor/
#   track_runtime  libtq_track.so.0 (the tracker and line counter) and its soname link
#   track_dev   tq_track.h (beside the detector's headers), the linker name and
#               tq_track.pc
#   tq_hostacl  the CPU stand-in of the platform: libascendcl and libacl_dvpp
#               in the project's private folder LIBDIR/tq-det-motor/ (so they
#               never shadow a real platform installation)
#   tq_hostacl_dev  the stand-in's headers (include/tq_hostacl/, with the test
#               hooks), its CMake package tq_hostacl and tq_hostacl.pc
# Every component also installs share/doc/PACKAGE/copyright and
# changelog.Debian.gz for the Debian package it becomes (cmake/packaging.cmake).
# Installed binaries find each other through $ORIGIN-relative run paths, except
# the tools in an installation into /usr (see tq_install_tool).
include(CMakePackageConfigHelpers)

set(TQ_PKG_NAME tq_det_motor)
set(TQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tq_det_motor)
set(TQ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Debian's place for a source package's private libraries: LIBDIR/<source>.
set(TQ_PRIVATE_DIR tq-det-motor)
set(TQ_HOSTACL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${TQ_PRIVATE_DIR})
set(TQ_HOSTACL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tq_hostacl)
set(TQ_DATA_DIR ${CMAKE_INSTALL_DATADIR}/tq_det_motor)

# Run paths relative to where each binary lands.
file(RELATIVE_PATH TQ_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(TQ_STANDIN)
  set(TQ_LIB_RUNPATH "$ORIGIN/${TQ_PRIVATE_DIR}")
  set(TQ_TOOL_RUNPATH "$ORIGIN/${TQ_BIN_TO_LIB}" "$ORIGIN/${TQ_BIN_TO_LIB}/${TQ_PRIVATE_DIR}")
  # In /usr the library folder is the loader's own; only the private one is named.
  set(TQ_TOOL_USR_RUNPATH "/usr/${TQ_HOSTACL_LIBDIR}")
else()
  # A real platform is found the way its own installation says (its
  # environment script or the loader's configuration).
  set(TQ_LIB_RUNPATH "")
  set(TQ_TOOL_RUNPATH "$ORIGIN/${TQ_BIN_TO_LIB}")
  set(TQ_TOOL_USR_RUNPATH "")
endif()

# ---- runtime and dev: the library ------------------------------------------
set_target_properties(tq_det_motor PROPERTIES INSTALL_RPATH "${TQ_LIB_RUNPATH}")
install(TARGETS tq_det_motor EXPORT tq_det_motorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
# The headers get their own folder, so utils.h and friends never land loose in
# a system include directory; the installed target puts that folder on the path.
file(GLOB TQ_INSTALL_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
list(REMOVE_ITEM TQ_INSTALL_HEADERS ${PROJECT_SOURCE_DIR}/include/tq_track.h)
install(FILES ${TQ_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tq_det_motor COMPONENT dev)

# ---- track_runtime and track_dev: the tracking library ------------------------
# Its header takes the detector's boxes (tq_det_motor.h), so it lies beside it.
install(TARGETS tq_track LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT track_runtime
        NAMELINK_COMPONENT track_dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/tq_track.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tq_det_motor
        COMPONENT track_dev)
install(EXPORT tq_det_motorTargets NAMESPACE tq_det_motor:: DESTINATION ${TQ_CMAKE_DIR} COMPONENT dev)
# The examples in the documentation folder of the package they come with
# (Debian's place: share/doc/PACKAGE/examples), as plain files.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libtq-det-motor-dev/examples
        COMPONENT dev PATTERN "*.sh" EXCLUDE)

# The platform the package hands on to its consumers.
if(TQ_STANDIN)
  set(TQ_PLATFORM_CMAKE "find_dependency(tq_hostacl ${PROJECT_VERSION} EXACT CONFIG HINTS \"\${CMAKE_CURRENT_LIST_DIR}/..\")")
  set(TQ_PC_REQUIRES "tq_hostacl = ${PROJECT_VERSION}")
  set(TQ_PC_PLATFORM_LIBS "")
  set(TQ_PC_PLATFORM_CFLAGS "")
else()
  get_filename_component(TQ_ACL_LIBDIR ${TQ_ACL_LIB} DIRECTORY)
  get_filename_component(TQ_DVPP_LIBDIR ${TQ_DVPP_LIB} DIRECTORY)
  string(CONCAT TQ_PLATFORM_CMAKE
    "# The platform installation this package was built against; set TQ_ACL_ROOT to use another one.\n"
    "if(NOT TARGET acl::ascendcl)\n"
    "  if(NOT TQ_ACL_ROOT)\n"
    "    set(TQ_ACL_ROOT \"${TQ_ACL_ROOT}\")\n"
    "  endif()\n"
    "  find_path(TQ_ACL_INCLUDE acl/acl.h PATHS \${TQ_ACL_ROOT}/include NO_DEFAULT_PATH)\n"
    "  find_library(TQ_ACL_LIB ascendcl PATHS \${TQ_ACL_ROOT}/lib64 \${TQ_ACL_ROOT}/lib NO_DEFAULT_PATH)\n"
    "  find_library(TQ_DVPP_LIB acl_dvpp PATHS \${TQ_ACL_ROOT}/lib64 \${TQ_ACL_ROOT}/lib NO_DEFAULT_PATH)\n"
    "  if(NOT TQ_ACL_INCLUDE OR NOT TQ_ACL_LIB OR NOT TQ_DVPP_LIB)\n"
    "    set(tq_det_motor_FOUND FALSE)\n"
    "    set(tq_det_motor_NOT_FOUND_MESSAGE \"no AscendCL installation under TQ_ACL_ROOT=\${TQ_ACL_ROOT}\")\n"
    "    return()\n"
    "  endif()\n"
    "  add_library(acl::ascendcl UNKNOWN IMPORTED)\n"
    "  set_target_properties(acl::ascendcl PROPERTIES IMPORTED_LOCATION \${TQ_ACL_LIB}\n"
    "                        INTERFACE_INCLUDE_DIRECTORIES \${TQ_ACL_INCLUDE})\n"
    "  add_library(acl::dvpp UNKNOWN IMPORTED)\n"
    "  set_target_properties(acl::dvpp PROPERTIES IMPORTED_LOCATION \${TQ_DVPP_LIB}\n"
    "                        INTERFACE_INCLUDE_DIRECTORIES \${TQ_ACL_INCLUDE})\n"
    "endif()")
  set(TQ_PC_REQUIRES "")
  set(TQ_PC_PLATFORM_LIBS " -L${TQ_ACL_LIBDIR} -lascendcl -L${TQ_DVPP_LIBDIR} -lacl_dvpp")
  set(TQ_PC_PLATFORM_CFLAGS " -I${TQ_ACL_INCLUDE}")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tq_det_motorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tq_det_motorConfig.cmake INSTALL_DESTINATION ${TQ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tq_det_motorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tq_det_motorConfig.cmake
        ${PROJECT_BINARY_DIR}/package/tq_det_motorConfigVersion.cmake DESTINATION ${TQ_CMAKE_DIR} COMPONENT dev)

# pkg-config files carry absolute paths of the prefix they are installed
# into, which is known only at install time (cmake --install --prefix, CPack).
function(tq_install_pc name component)
  set(TQ_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")  # filled in by the install step
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in ${PROJECT_BINARY_DIR}/package/${name}.pc.in @ONLY)
  install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/package/${name}.pc.in\"
                               \"${PROJECT_BINARY_DIR}/package/${name}.pc\" @ONLY)"
          COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc DESTINATION ${TQ_PC_DIR} COMPONENT ${component})
endfunction()
tq_install_pc(tq_det_motor dev)
tq_install_pc(tq_track track_dev)

# ---- gstreamer: the GStreamer plugin ---------------------------------------------
# In the multiarch GStreamer plugin folder (Debian's pluginsdir for a /usr
# prefix); it finds the libraries and the stand-in's private folder relative
# to itself, as the Python module does.
if(TARGET gsttqdetmotor)
  if(TQ_STANDIN)
    set_target_properties(gsttqdetmotor PROPERTIES INSTALL_RPATH "$ORIGIN/..;$ORIGIN/../${TQ_PRIVATE_DIR}")
  else()
    set_target_properties(gsttqdetmotor PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  endif()
  install(TARGETS gsttqdetmotor LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0 COMPONENT gstreamer)
endif()

# ---- tools and the demo data ---------------------------------------------------
# tq_install_tool(TARGET): the program, and its manual page when one is made.
# Installed into /usr (the Debian packages) a tool names the stand-in's folder
# by its absolute path: the loader resolves $ORIGIN in a program through
# /proc/self/exe, which chroots and image builds may lack, and the program then
# does not start. A library's $ORIGIN comes from where it was loaded from, so the
# libraries keep theirs.
function(tq_install_tool target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${TQ_TOOL_RUNPATH}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  string(JOIN ":" relative ${TQ_TOOL_RUNPATH})
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  if(TQ_TOOL_USR_RUNPATH)
    set(change "file(RPATH_CHANGE FILE \"${file}\" OLD_RPATH \"${relative}\" NEW_RPATH \"${TQ_TOOL_USR_RUNPATH}\")")
  else()
    set(change "file(RPATH_REMOVE FILE \"${file}\")")
  endif()
  install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")\n  ${change}\nendif()" COMPONENT tools)
  if(TARGET tq_man_${target})
    install(FILES ${TQ_MAN_DIR}/${target}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endfunction()

# Manual pages, made from each tool's --help and tools/TARGET/TARGET.h2m by help2man
# at build time.
set(TQ_MAN_DIR ${PROJECT_BINARY_DIR}/man)
find_program(TQ_HELP2MAN help2man)
set(TQ_MAN_NAME_tq_motor_detect "detect objects in pictures, videos and streams with a YOLOv8-style model")
set(TQ_MAN_NAME_tq_model_pack "pack a network into a model file for the CPU stand-in of the platform")
foreach(target tq_motor_detect tq_model_pack)
  if(NOT TARGET ${target})
    continue()
  endif()
  if(NOT TQ_HELP2MAN)
    tq_skip("manual page of ${target}" "help2man not found")
    continue()
  endif()
  # help2man runs the program by name; the wrapper puts the emulator of a cross
  # build in front.
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  file(GENERATE OUTPUT ${TQ_MAN_DIR}/bin/${target}
       CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Sections --help has no room for (exit status, environment, examples) come
  # from tools/TARGET/TARGET.h2m.
  set(include ${PROJECT_SOURCE_DIR}/tools/${target}/${target}.h2m)
  add_custom_command(OUTPUT ${TQ_MAN_DIR}/${target}.1.gz
    COMMAND ${TQ_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name=${TQ_MAN_NAME_${target}} --include=${include} --output=${TQ_MAN_DIR}/${target}.1
            ${TQ_MAN_DIR}/bin/${target}
    COMMAND gzip -9nf ${TQ_MAN_DIR}/${target}.1
    DEPENDS ${target} ${include}
    COMMENT "Making the manual page of ${target}"
    VERBATIM)
  add_custom_target(tq_man_${target} ALL DEPENDS ${TQ_MAN_DIR}/${target}.1.gz)
endforeach()

# Section-3 pages of the C interface, made from the header's own comments at
# build time (cmake/header_man.py; tests/man.cmake holds them to the header).
find_program(TQ_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(TQ_MAN3_DIR ${TQ_MAN_DIR}/man3)
if(TQ_PYTHON)
  add_custom_command(OUTPUT ${TQ_MAN3_DIR}/pages.txt
    COMMAND ${TQ_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/header_man.py ${PROJECT_SOURCE_DIR}/include/tq_det_motor.h
            ${TQ_MAN3_DIR} ${PROJECT_VERSION}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/header_man.py ${PROJECT_SOURCE_DIR}/include/tq_det_motor.h
    COMMENT "Making the manual pages of tq_det_motor.h"
    VERBATIM)
  add_custom_target(tq_man3 ALL DEPENDS ${TQ_MAN3_DIR}/pages.txt)
  install(DIRECTORY ${TQ_MAN3_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev
          FILES_MATCHING PATTERN "*.3.gz")
else()
  tq_skip("manual pages of tq_det_motor.h" "python3 not found")
endif()

if(TARGET tq_motor_detect)
  tq_install_tool(tq_motor_detect)
endif()
if(TARGET tq_model_pack)
  tq_install_tool(tq_model_pack)
endif()
if(TARGET tq_model_demo)
  # The detector tool finds classes.txt beside the model.
  install(FILES ${TQ_MODEL_OUT}/demo.om ${PROJECT_SOURCE_DIR}/model/classes.txt
          DESTINATION ${TQ_DATA_DIR}/model COMPONENT tools)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/model/samples/ DESTINATION ${TQ_DATA_DIR}/samples COMPONENT tools)

# ---- tq_hostacl and tq_hostacl_dev: the stand-in --------------------------------
if(TQ_STANDIN)
  set_target_properties(acl_dvpp PROPERTIES INSTALL_RPATH "$ORIGIN")
  # The libraries' sonames are unversioned, as the platform's are: the linker
  # name is the runtime file.
  install(TARGETS ascendcl acl_dvpp EXPORT tq_hostaclTargets
          LIBRARY DESTINATION ${TQ_HOSTACL_LIBDIR} COMPONENT tq_hostacl NAMELINK_COMPONENT tq_hostacl)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostacl/include/ DESTINATION ${TQ_HOSTACL_INCLUDEDIR}
          COMPONENT tq_hostacl_dev)
  set(TQ_HOSTACL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tq_hostacl)
  install(EXPORT tq_hostaclTargets NAMESPACE tq_hostacl:: DESTINATION ${TQ_HOSTACL_CMAKE_DIR}
          COMPONENT tq_hostacl_dev)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tq_hostaclConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/tq_hostaclConfig.cmake INSTALL_DESTINATION ${TQ_HOSTACL_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tq_hostaclConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/tq_hostaclConfig.cmake
          ${PROJECT_BINARY_DIR}/package/tq_hostaclConfigVersion.cmake DESTINATION ${TQ_HOSTACL_CMAKE_DIR}
          COMPONENT tq_hostacl_dev)
  tq_install_pc(tq_hostacl tq_hostacl_dev)
endif()
