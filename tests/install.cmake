# The installed tree: cmake --install into a scratch prefix, then the layout
# and every installed ELF file's run path and strings (no build-tree path).
if(TARGET tq_motor_detect AND TARGET tq_model_demo)
  set(TQ_INSTALL_CHECK_TOOLS ON)
else()
  set(TQ_INSTALL_CHECK_TOOLS OFF)
endif()
find_program(TQ_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TQ_PYTHON)
  set(TQ_INSTALL_CHECK_MAN3 ON)
else()
  set(TQ_INSTALL_CHECK_MAN3 OFF)
endif()
add_test(NAME test_install_tree
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install_tree -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                 -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} -DREADELF=${CMAKE_READELF}
                 -DTOOLS=${TQ_INSTALL_CHECK_TOOLS} -DMAN3=${TQ_INSTALL_CHECK_MAN3} -DSANITIZED=${TQ_SANITIZE}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_tree.cmake)
set_tests_properties(test_install_tree PROPERTIES TIMEOUT 120)
