# Debian packages (cpack -G DEB in the build directory), one per install
# component, all from the one source package tq-det-motor:
#   libtq-det-motor0     the library, with shlibs, symbols and an ldconfig trigger (runtime)
#   libtq-det-motor-dev  headers, CMake and pkg-config files, examples (dev)
#   tq-det-motor-tools   tq_motor_detect, tq_model_pack, their manual pages, the demo model (tools)
#   python3-tq-det-motor the Python package, when it is built (python)
#   gstreamer1.0-tq-det-motor the GStreamer plugin, when it is built (gstreamer)
#   tq-hostacl           the CPU stand-in's libraries (tq_hostacl)
#   tq-hostacl-dev       the stand-in's headers and test hooks, CMake and pkg-config files (tq_hostacl_dev)
# Versions are the project's with a Debian revision (0.1.0-1); the library's own
# version text (tq_motor_getversion) is separate. Dependencies on Debian's
# libraries come from dpkg-shlibdeps.
#
# A component becomes a package with tq_deb_package(COMPONENT NAME ...) below:
# it names the package, gives its section, Multi-Arch value, synopsis and
# description, the components it depends on and extra control files, installs
# its copyright, changelog.Debian.gz, README.md.gz where asked (DOCS) and
# lintian overrides (those every package shares, cmake/debian/lintian-overrides.in,
# then cmake/debian/NAME.lintian-overrides if it exists; each with a comment
# saying why), and takes the maintainer scripts cmake/debian/NAME.postinst,
# .prerm, .postrm where they exist. Files go into the component with
# install(... COMPONENT <component>) as usual. ci/install_check.sh lints
# every package and checks the list of packages it expects.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-det-motor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tq_det_motor")
# The project's maintainer address.
set(TQ_DEB_MAINTAINER "tq_det_motor maintainers <maintainers@tq-det-motor.org>")
set(CPACK_PACKAGE_CONTACT "${TQ_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TQ_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE tq-det-motor)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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

# The changelog's one entry is the version being packaged (its date from
# SOURCE_DATE_EPOCH when set).
set(TQ_DEB_DIR ${PROJECT_BINARY_DIR}/package/debian)
string(TIMESTAMP TQ_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${TQ_DEB_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${TQ_DEB_DIR}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${TQ_DEB_DIR}/changelog.Debian RESULT_VARIABLE tq_gzip_rc)
if(NOT tq_gzip_rc EQUAL 0)
  message(FATAL_ERROR "cannot compress ${TQ_DEB_DIR}/changelog.Debian")
endif()
# README, compressed as Debian keeps documents, in the packages people install
# on purpose (the library's -dev, the tools, the Python package): each is
# installed without the others, and README is the guide to all three.
add_custom_command(OUTPUT ${TQ_DEB_DIR}/README.md.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md ${TQ_DEB_DIR}/README.md
  COMMAND gzip -9nf ${TQ_DEB_DIR}/README.md
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md
  VERBATIM)
add_custom_target(tq_readme ALL DEPENDS ${TQ_DEB_DIR}/README.md.gz)

# Multi-Arch values, added to the control files after CPack (cmake/debian/finish.cmake),
# which also writes the symbols files of the packages named in CPACK_TQ_SYMBOLS_FROM_LIBRARIES.
set(CPACK_TQ_MULTIARCH "")
set(CPACK_TQ_UPSTREAM_VERSION ${PROJECT_VERSION})
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(CPACK_TQ_DEB_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_TQ_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_COMPONENTS_ALL "")
set(CPACK_TQ_SCRIPTS "")

# tq_deb_package(COMPONENT NAME SECTION S MULTIARCH M SYNOPSIS TEXT DESCRIPTION TEXT
#                [DEPENDS COMPONENT...] [CONTROL FILE...] [DOCS])
# SYNOPSIS and each DESCRIPTION line stay within 80 columns.
function(tq_deb_package component name)
  cmake_parse_arguments(P "DOCS" "SECTION;MULTIARCH;SYNOPSIS" "DESCRIPTION;DEPENDS;CONTROL" ${ARGN})
  string(TOUPPER ${component} c)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  string(JOIN "\n" description "${P_SYNOPSIS}" ${P_DESCRIPTION})
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${c}_DEPENDS ${P_DEPENDS} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${P_CONTROL} PARENT_SCOPE)
  set(CPACK_TQ_MULTIARCH ${CPACK_TQ_MULTIARCH} "${name}=${P_MULTIARCH}" PARENT_SCOPE)
  install(FILES ${TQ_DEB_DIR}/copyright ${TQ_DEB_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
  if(P_DOCS)
    install(FILES ${TQ_DEB_DIR}/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
  endif()
  # Maintainer scripts of its own, put in after CPack (cmake/debian/finish.cmake).
  foreach(script postinst prerm postrm)
    if(EXISTS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/${name}.${script})
      set(CPACK_TQ_SCRIPTS ${CPACK_TQ_SCRIPTS} "${name}=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/${name}.${script}")
    endif()
  endforeach()
  set(CPACK_TQ_SCRIPTS ${CPACK_TQ_SCRIPTS} PARENT_SCOPE)
  # The overrides every package shares, then the package's own, if any.
  set(TQ_DEB_PACKAGE ${name})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/lintian-overrides.in ${TQ_DEB_DIR}/${name}.overrides @ONLY)
  set(own ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/${name}.lintian-overrides)
  if(EXISTS ${own})
    file(READ ${own} text)
    file(APPEND ${TQ_DEB_DIR}/${name}.overrides "${text}")
  endif()
  install(FILES ${TQ_DEB_DIR}/${name}.overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${name}
          COMPONENT ${component})
endfunction()

# The library's shlibs and symbols: the symbols file is the committed one that
# test_abi holds against the export list and the built library.
set(TQ_SOVERSION 0)
file(WRITE ${TQ_DEB_DIR}/shlibs "libtq_det_motor ${TQ_SOVERSION} libtq-det-motor0 (>= ${PROJECT_VERSION})\n")
configure_file(${PROJECT_SOURCE_DIR}/tests/abi/libtq-det-motor0.symbols ${TQ_DEB_DIR}/symbols COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${TQ_DEB_DIR}/triggers COPYONLY)
# The tracking library's control files: the same names, so a folder of their own.
set(TQ_DEB_TRACK_DIR ${TQ_DEB_DIR}/track)
file(WRITE ${TQ_DEB_TRACK_DIR}/shlibs "libtq_track ${TQ_SOVERSION} libtq-track0 (>= ${PROJECT_VERSION})\n")
configure_file(${PROJECT_SOURCE_DIR}/tests/abi/libtq-track0.symbols ${TQ_DEB_TRACK_DIR}/symbols COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${TQ_DEB_TRACK_DIR}/triggers COPYONLY)

if(TQ_STANDIN)
  set(TQ_DEB_PLATFORM tq_hostacl)
  set(TQ_DEB_PLATFORM_DEV tq_hostacl_dev)
endif()
tq_deb_package(runtime libtq-det-motor0 SECTION libs MULTIARCH same
  SYNOPSIS "object detector on NV12 frames with a YOLOv8-style model (library)"
  DESCRIPTION
    "libtq_det_motor detects objects in batches of NV12 video frames with a"
    "YOLOv8-style model on the Ascend 310P through AscendCL and its DVPP media"
    "engine: each frame is letterboxed into the model input on the scaler, and"
    "the boxes come back in frame pixels."
    "."
    "This package contains the shared library."
  DEPENDS ${TQ_DEB_PLATFORM}
  CONTROL ${TQ_DEB_DIR}/shlibs ${TQ_DEB_DIR}/symbols ${TQ_DEB_DIR}/triggers)
tq_deb_package(dev libtq-det-motor-dev SECTION libdevel MULTIARCH same
  SYNOPSIS "object detector on NV12 frames with a YOLOv8-style model (development)"
  DESCRIPTION
    "libtq_det_motor detects objects in batches of NV12 video frames with a"
    "YOLOv8-style model on the Ascend 310P through AscendCL and its DVPP media"
    "engine."
    "."
    "This package contains the headers, their manual pages, the CMake package,"
    "the pkg-config file and complete example programs."
  DEPENDS runtime ${TQ_DEB_PLATFORM_DEV} DOCS)
tq_deb_package(track_runtime libtq-track0 SECTION libs MULTIARCH same
  SYNOPSIS "multi-object tracking and line counting on detector boxes (library)"
  DESCRIPTION
    "libtq_track follows the boxes of libtq_det_motor from frame to frame"
    "(per class, a Kalman filter per track, two-stage optimal assignment) and"
    "counts the tracks that cross lines, by direction and class."
    "."
    "This package contains the shared library."
  CONTROL ${TQ_DEB_TRACK_DIR}/shlibs ${TQ_DEB_TRACK_DIR}/symbols ${TQ_DEB_TRACK_DIR}/triggers)
tq_deb_package(track_dev libtq-track-dev SECTION libdevel MULTIARCH same
  SYNOPSIS "multi-object tracking and line counting on detector boxes (development)"
  DESCRIPTION
    "libtq_track follows the boxes of libtq_det_motor from frame to frame and"
    "counts the tracks that cross lines, by direction and class."
    "."
    "This package contains the header, the linker name and the pkg-config file."
  DEPENDS track_runtime dev)
tq_deb_package(tools tq-det-motor-tools SECTION utils MULTIARCH foreign
  SYNOPSIS "object detector on NV12 frames with a YOLOv8-style model (tools)"
  DESCRIPTION
    "tq_motor_detect runs libtq_det_motor on pictures, raw frames, video files"
    "and network streams and writes one JSON line per frame, annotated pictures"
    "and videos, or MQTT messages."
    "."
    "This package contains the detector tool, the model packer of the CPU"
    "stand-in, a small demo model and sample frames."
  DEPENDS runtime track_runtime ${TQ_DEB_PLATFORM} DOCS)
if(TQ_STANDIN)
  tq_deb_package(tq_hostacl tq-hostacl SECTION libs MULTIARCH same
    SYNOPSIS "CPU stand-in of the AscendCL runtime and DVPP media engine"
    DESCRIPTION
      "A CPU implementation of the parts of AscendCL and DVPP that"
      "libtq_det_motor uses, with the same names, types and constants, for"
      "machines without the accelerator. Its libraries live in a private folder"
      "so they never shadow a real platform installation."
      "."
      "This package contains the runtime libraries.")
  tq_deb_package(tq_hostacl_dev tq-hostacl-dev SECTION libdevel MULTIARCH same
    SYNOPSIS "CPU stand-in of the AscendCL runtime and DVPP media engine (development)"
    DESCRIPTION
      "A CPU implementation of the parts of AscendCL and DVPP that"
      "libtq_det_motor uses, with the same names, types and constants, for"
      "machines without the accelerator."
      "."
      "This package contains the headers, the test hooks header, the CMake"
      "package and the pkg-config file."
    DEPENDS tq_hostacl)
  set(CPACK_TQ_SYMBOLS_FROM_LIBRARIES tq-hostacl)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/hostacl)
endif()
if(TARGET tq_py_native)
  # Not Multi-Arch: same: it depends on this architecture's python3 (whose
  # py3compile byte-compiles it), which another architecture's copy could not
  # share.
  tq_deb_package(python python3-tq-det-motor SECTION python MULTIARCH no
    SYNOPSIS "object detector on NV12 frames with a YOLOv8-style model (Python 3)"
    DESCRIPTION
      "libtq_det_motor detects objects in batches of NV12 video frames with a"
      "YOLOv8-style model on the Ascend 310P through AscendCL and its DVPP media"
      "engine."
      "."
      "This package contains the tq_det_motor module for Python 3: detectors on"
      "numpy frames, the platform set-up, the detector tool's picture"
      "conversion, tracker and line counter."
    DEPENDS runtime track_runtime ${TQ_DEB_PLATFORM} DOCS)
  # The module links no libpython: the interpreter it was built for, and numpy.
  math(EXPR TQ_PY_NEXT_MINOR "${Python3_VERSION_MINOR} + 1")
  # (~: a release candidate of that version will do, as dh_python3 writes it.)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${TQ_PY_NEXT_MINOR}), python3-numpy")
endif()
if(TARGET gsttqdetmotor)
  tq_deb_package(gstreamer gstreamer1.0-tq-det-motor SECTION video MULTIARCH same
    SYNOPSIS "object detector on NV12 frames with a YOLOv8-style model (GStreamer)"
    DESCRIPTION
      "libtq_det_motor detects objects in batches of NV12 video frames with a"
      "YOLOv8-style model on the Ascend 310P through AscendCL and its DVPP media"
      "engine."
      "."
      "This package contains the GStreamer plugin: tqvdec decodes H.264 and H.265"
      "on the platform's video decoder into DVPP memory, tqdetect attaches one"
      "region-of-interest meta per box, tqtrack follows them and counts line"
      "crossings, tqpublish writes the detector tool's JSON lines to a file or an"
      "MQTT broker."
    DEPENDS runtime track_runtime ${TQ_DEB_PLATFORM} DOCS)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS}
    ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/track)

# After CPack: Multi-Arch fields, and the trigger instead of CPack's ldconfig scripts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish.cmake)

include(CPack)
