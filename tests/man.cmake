# The manual pages: one for every function tq_det_motor.h declares and the
# library exports, each with its prototype and the header's text, and every
# page (the tools' too) rendered by groff and man without a warning.
# (The pages are made into build/man by cmake/install.cmake, with the same python3.)
find_program(TQ_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TQ_GROFF groff)
find_program(TQ_MAN man)
if(NOT TQ_PYTHON)
  tq_skip("test_man_pages" "the section-3 pages are not made (python3 not found)")
elseif(NOT TQ_GROFF OR NOT TQ_MAN)
  tq_skip("test_man_pages" "groff or man not found (groff-base, man-db)")
else()
  add_test(NAME test_man_pages
           COMMAND ${CMAKE_COMMAND} -DHEADER=${PROJECT_SOURCE_DIR}/include/tq_det_motor.h
                   -DEXPORTS=${CMAKE_CURRENT_SOURCE_DIR}/abi/tq_det_motor.exports -DMAN_DIR=${PROJECT_BINARY_DIR}/man
                   -DGROFF=${TQ_GROFF} -DMAN=${TQ_MAN} -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/man_pages
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/man/check_pages.cmake)
  set_tests_properties(test_man_pages PROPERTIES TIMEOUT 120)
endif()
