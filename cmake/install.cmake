# What `cmake --install` puts where (GNUInstallDirs), by component:
#   runtime     libtq_det_motor.so.0.x and its soname link
#   dev         headers in include/tq_det_motor/, the linker name, the CMake
#               package tq_det_motor and tq_det_motor.pc, the example sources
#   tools       tq_motor_detect (and the stand-in's model packer), the demo
#               model and the sample frames under share/tq_det_motor/
#   tq_hostacl  the CPU stand-in of the platform: libascendcl and libacl_dvpp
#               in LIBDIR/tq_hostacl/ (so they never shadow a real platform
#               installation), its headers in include/tq_hostacl/, its own CMake
#               package tq_hostacl and tq_hostacl.pc
# Installed binaries find each other through $ORIGIN-relative run paths only.
include(CMakePackageConfigHelpers)

set(TQ_PKG_NAME tq_det_motor)
set(TQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tq_det_motor)
set(TQ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TQ_HOSTACL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tq_hostacl)
set(TQ_HOSTACL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tq_hostacl)
set(TQ_DATA_DIR ${CMAKE_INSTALL_DATADIR}/tq_det_motor)

# Run paths relative to where each binary lands.
file(RELATIVE_PATH TQ_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(TQ_STANDIN)
  set(TQ_LIB_RUNPATH "$ORIGIN/tq_hostacl")
  set(TQ_TOOL_RUNPATH "$ORIGIN/${TQ_BIN_TO_LIB}" "$ORIGIN/${TQ_BIN_TO_LIB}/tq_hostacl")
else()
  # A real platform is found the way its own installation says (its
  # environment script or the loader's configuration).
  set(TQ_LIB_RUNPATH "")
  set(TQ_TOOL_RUNPATH "$ORIGIN/${TQ_BIN_TO_LIB}")
endif()

# ---- runtime and dev: the library ------------------------------------------
set_target_properties(tq_det_motor PROPERTIES INSTALL_RPATH "${TQ_LIB_RUNPATH}")
install(TARGETS tq_det_motor EXPORT tq_det_motorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
# The headers get their own folder, so utils.h and friends never land loose in
# a system include directory; the installed target puts that folder on the path.
file(GLOB TQ_INSTALL_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${TQ_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tq_det_motor COMPONENT dev)
install(EXPORT tq_det_motorTargets NAMESPACE tq_det_motor:: DESTINATION ${TQ_CMAKE_DIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev
        PATTERN "*.sh" EXCLUDE)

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

# ---- tools and the demo data ---------------------------------------------------
if(TARGET tq_motor_detect)
  set_target_properties(tq_motor_detect PROPERTIES INSTALL_RPATH "${TQ_TOOL_RUNPATH}")
  install(TARGETS tq_motor_detect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET tq_model_pack)
  set_target_properties(tq_model_pack PROPERTIES INSTALL_RPATH "${TQ_TOOL_RUNPATH}")
  install(TARGETS tq_model_pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET tq_model_demo)
  # The detector tool finds classes.txt beside the model.
  install(FILES ${TQ_MODEL_OUT}/demo.om ${PROJECT_SOURCE_DIR}/model/classes.txt
          DESTINATION ${TQ_DATA_DIR}/model COMPONENT tools)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/model/samples/ DESTINATION ${TQ_DATA_DIR}/samples COMPONENT tools)

# ---- tq_hostacl: the stand-in ------------------------------------------------------
if(TQ_STANDIN)
  set_target_properties(acl_dvpp PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ascendcl acl_dvpp EXPORT tq_hostaclTargets
          LIBRARY DESTINATION ${TQ_HOSTACL_LIBDIR} COMPONENT tq_hostacl NAMELINK_COMPONENT tq_hostacl)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostacl/include/ DESTINATION ${TQ_HOSTACL_INCLUDEDIR}
          COMPONENT tq_hostacl)
  set(TQ_HOSTACL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tq_hostacl)
  install(EXPORT tq_hostaclTargets NAMESPACE tq_hostacl:: DESTINATION ${TQ_HOSTACL_CMAKE_DIR}
          COMPONENT tq_hostacl)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tq_hostaclConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/tq_hostaclConfig.cmake INSTALL_DESTINATION ${TQ_HOSTACL_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tq_hostaclConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/tq_hostaclConfig.cmake
          ${PROJECT_BINARY_DIR}/package/tq_hostaclConfigVersion.cmake DESTINATION ${TQ_HOSTACL_CMAKE_DIR}
          COMPONENT tq_hostacl)
  tq_install_pc(tq_hostacl tq_hostacl)
endif()
