# The library's ABI against the committed record in tests/abi/:
#   tq_det_motor.exports   every defined dynamic symbol (mangled), its nm type
#                          and, for data, its size; the same on every target
#   tq_det_motor.<cpu>.abi abidw's dump of the exported interfaces (g++ build
#                          with debug info), compared with abidiff
# cmake -DMODE=check|update -DLIBRARY= -DNM= -DEXPORTS= [-DABIDW= -DABIDIFF= -DDUMP=] -P abi_check.cmake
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
    set(entry "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    # Data: the size is part of the ABI (a caller may copy it); code sizes are not.
    if(CMAKE_MATCH_2 MATCHES "^[BbDdRrVGgSu]$" AND NOT CMAKE_MATCH_4 STREQUAL "")
      math(EXPR size "0x${CMAKE_MATCH_4}")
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
