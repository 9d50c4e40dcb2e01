# The library's ABI against the committed record in tests/abi/:
#   tq_det_motor.exports   every defined dynamic symbol (mangled), its nm type
#                          and, for data, its size; the same on every target
#   tq_det_motor.<cpu>.abi abidw's dump of the exported interfaces (g++ build
#                          with debug info), compared with abidiff
# cmake -DMODE=check|update -DLIBRARY= -DNM= -DEXPORTS= [-DABIDW= -DABIDIFF= -DDUMP= -DSOURCE_DIR=] -P abi_check.cmake
# MODE=update rewrites the record from the built library (on purpose only,
# together with the soname when a change is incompatible).

# "name type [size]" lines, sorted.
function(tq_exported_symbols out)
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(result "")
  foreach(line ${lines})
    string(REGEX MATCH "^([^ ]+) ([A-Za-z]) ?([0-9a-f]*) ?([0-9a-f]*)" m "${line}")
    if(NOT m)
      continue()
    endif()
    # (if(MATCHES) below resets CMAKE_MATCH_n.)
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    set(hex_size "${CMAKE_MATCH_4}")
    set(entry "${name} ${type}")
    # Data: the size is part of the ABI (a caller may copy it); code sizes are not.
    if(type MATCHES "^[BbDdRrVGgSu]$" AND NOT hex_size STREQUAL "")
      math(EXPR size "0x${hex_size}")
      string(APPEND entry " ${size}")
    endif()
    list(APPEND result "${entry}")
  endforeach()
  list(SORT result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

tq_exported_symbols(have)
list(LENGTH have count)
if(count LESS 10)
  message(FATAL_ERROR "only ${count} exported symbols read from ${LIBRARY}")
endif()
string(REPLACE ";" "\n" have_text "${have}")
set(header "# Exported symbols of libtq_det_motor: name, nm type, size of data. Regenerate with tools/ci/abi_update.sh.\n")

if(MODE STREQUAL "update")
  file(WRITE ${EXPORTS} "${header}${have_text}\n")
  message(STATUS "wrote ${EXPORTS} (${count} symbols)")
  if(DUMP)
    execute_process(COMMAND ${ABIDW} --no-show-locs --no-corpus-path --no-comp-dir-path --exported-interfaces-only
                            --type-id-style hash --out-file ${DUMP} ${LIBRARY} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "abidw failed on ${LIBRARY}")
    endif()
    # Source paths relative to the tree, so the record does not depend on
    # where it was checked out.
    if(SOURCE_DIR)
      file(READ ${DUMP} dump)
      string(REPLACE "path='${SOURCE_DIR}/" "path='" dump "${dump}")
      file(WRITE ${DUMP} "${dump}")
    endif()
    message(STATUS "wrote ${DUMP}")
  endif()
  return()
endif()

file(STRINGS ${EXPORTS} want REGEX "^[^#]")
list(SORT want)
set(failures "")
foreach(s ${have})
  list(FIND want "${s}" at)
  if(at EQUAL -1)
    string(APPEND failures "  new or changed export: ${s}\n")
  endif()
endforeach()
foreach(s ${want})
  list(FIND have "${s}" at)
  if(at EQUAL -1)
    string(APPEND failures "  missing export: ${s}\n")
  endif()
endforeach()

if(DUMP)
  # abidiff compares the types of the exported interfaces, not source lines.
  execute_process(COMMAND ${ABIDIFF} --no-show-locs ${DUMP} ${LIBRARY}
                  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND failures "  abidiff ${DUMP} ${LIBRARY} (status ${rc}):\n${report}\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "the library's ABI differs from tests/abi/:\n${failures}"
                      "If the change is meant, regenerate the record with tools/ci/abi_update.sh "
                      "(and raise the soname for an incompatible change).")
endif()
message(STATUS "ABI: ${count} exports match tests/abi/")
