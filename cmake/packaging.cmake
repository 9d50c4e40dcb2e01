# Debian packages (cpack -G DEB in the build directory), one per install component:
#   libtq-det-motor0     the library                 (component runtime)
#   libtq-det-motor-dev  headers, CMake and pkg-config files, examples (dev)
#   tq-det-motor-tools   tq_motor_detect, the demo model and samples (tools)
#   tq-hostacl           the CPU stand-in of the platform (tq_hostacl)
# Package versions are the project's version; the library's own version text
# (tq_motor_getversion) is separate. Dependencies on Debian's libraries come
# from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-det-motor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tq_det_motor")
set(CPACK_PACKAGE_CONTACT "tq_det_motor maintainers <tq-det-motor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Object detector on NV12 frames with a YOLOv8-style model for the Ascend 310P")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(TQ_DEB_MULTIARCH aarch64-linux-gnu)
  # dpkg-shlibdeps looks at the host's libraries and dpkg database; point it
  # at the sysroot's instead.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/dpkg-shlibdeps-cross.sh.in ${PROJECT_BINARY_DIR}/package/dpkg-shlibdeps
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ)
  file(WRITE ${PROJECT_BINARY_DIR}/package/cpack_project.cmake
       "set(SHLIBDEPS_EXECUTABLE \"${PROJECT_BINARY_DIR}/package/dpkg-shlibdeps\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/cpack_project.cmake)
endif()

set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtq-det-motor0)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Object detector on NV12 frames with a YOLOv8-style model: the shared library")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtq-det-motor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Object detector on NV12 frames with a YOLOv8-style model: headers, CMake and pkg-config files")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tq-det-motor-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Object detector on NV12 frames with a YOLOv8-style model: detector tool and demo model")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
if(TQ_STANDIN)
  list(APPEND CPACK_COMPONENTS_ALL tq_hostacl)
  set(CPACK_DEBIAN_TQ_HOSTACL_PACKAGE_NAME tq-hostacl)
  set(CPACK_COMPONENT_TQ_HOSTACL_DESCRIPTION "CPU stand-in of the AscendCL runtime and DVPP media engine")
  # The library and the tools are linked with the stand-in; the -dev package
  # hands its CMake and pkg-config files on.
  set(CPACK_COMPONENT_RUNTIME_DEPENDS tq_hostacl)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime tq_hostacl)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime tq_hostacl)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/hostacl)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS}
    ${PROJECT_BINARY_DIR}/src)

include(CPack)
