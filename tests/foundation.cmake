# Public headers, caller-visible record layouts, the version text and the
# library's export surface.

# Every public header compiles on its own: one generated translation unit per
# header that includes it first, twice (include guard). Headers meant for C
# callers (those with a __cplusplus guard, and tq_export.h) compile as C too.
file(GLOB TQ_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
set(TQ_HEADER_UNITS)
foreach(header ${TQ_PUBLIC_HEADERS})
  get_filename_component(name ${header} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  set(unit "#include \"${name}\"\n#include \"${name}\"\n")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/header_units/${id}.cpp CONTENT "${unit}")
  list(APPEND TQ_HEADER_UNITS ${CMAKE_CURRENT_BINARY_DIR}/header_units/${id}.cpp)
  file(READ ${header} text)
  if(text MATCHES "__cplusplus" OR name STREQUAL "tq_export.h")
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/header_units/${id}_c.c CONTENT "${unit}")
    list(APPEND TQ_HEADER_UNITS ${CMAKE_CURRENT_BINARY_DIR}/header_units/${id}_c.c)
  endif()
endforeach()

tq_test(test_foundation SOURCES test_foundation.cpp test_foundation_layout.c ${TQ_HEADER_UNITS})

# Reads the built library's dynamic symbol table and ELF header.
tq_test(test_foundation_exports SOURCES test_foundation_exports.cpp
        DEFS TQ_LIBRARY_FILE="$<TARGET_FILE:tq_det_motor>")
