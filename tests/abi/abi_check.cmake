cmake_policy(SET CMP0057 NEW)
# The library's ABI against the committed record in tests/abi/:
#   tq_det_motor.exports   every defined dynamic symbol (mangled), its nm type
#                          and, for data, its size; the same on every target
#   tq_det_motor.<cpu>.abi abidw's dump of the exported interfaces (g++ build
#                          with debug info), compared with abidiff
#   libtq-det-motor0.symbols  the Debian symbols file of the library package:
#                          the export list's names, each with the version that
#                          brought it (dpkg-gensymbols keeps the versions of
#                          the symbols it already lists and gives new ones VERSION)
# The same for libtq_track (tq_track.exports, tq_track.<cpu>.abi, libtq-track0.symbols).
# cmake -DMODE=check|update -DLIBRARY= -DNAME= -DPACKAGE= -DDEV_PACKAGE= -DNM= -DEXPORTS= -DSYMBOLS= -DVERSION=
#       [-DMIN_EXPORTS=] [-DGENSYMBOLS= -DDEB_ARCH=]
#       [-DABIDW= -DABIDIFF= -DDUMP= -DSOURCE_DIR=] -P abi_check.cmake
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

# dpkg-gensymbols on the library, the committed symbols file as its basis.
function(tq_gensymbols out_file check_level rc_var report_var)
  set(basis "")
  if(EXISTS ${SYMBOLS})
    set(basis -I${SYMBOLS})
  endif()
  execute_process(COMMAND ${GENSYMBOLS} -p${PACKAGE} -v${VERSION} -a${DEB_ARCH} -e${LIBRARY} ${basis}
                          -O${out_file} -c${check_level}
                  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE rc)
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${report_var} "${report}" PARENT_SCOPE)
endfunction()

tq_exported_symbols(have)
list(LENGTH have count)
if(NOT DEFINED MIN_EXPORTS)
  set(MIN_EXPORTS 10)
endif()
if(count LESS MIN_EXPORTS)
  message(FATAL_ERROR "only ${count} exported symbols read from ${LIBRARY}")
endif()
string(REPLACE ";" "\n" have_text "${have}")
set(header "# Exported symbols of ${NAME}: name, nm type, size of data. Regenerate with ci/abi_update.sh.\n")

if(MODE STREQUAL "update")
  file(WRITE ${EXPORTS} "${header}${have_text}\n")
  message(STATUS "wrote ${EXPORTS} (${count} symbols)")
  if(GENSYMBOLS)
    get_filename_component(dir ${SYMBOLS} DIRECTORY)
    tq_gensymbols(${dir}/symbols.new 0 rc report)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-gensymbols failed on ${LIBRARY}:\n${report}")
    endif()
    file(READ ${dir}/symbols.new text)
    file(REMOVE ${dir}/symbols.new)
    if(NOT text MATCHES "\n\\* Build-Depends-Package:")
      # After the first line (REGEX REPLACE would match at every line).
      string(FIND "${text}" "\n" eol)
      math(EXPR eol "${eol} + 1")
      string(SUBSTRING "${text}" 0 ${eol} first)
      string(SUBSTRING "${text}" ${eol} -1 rest)
      set(text "${first}* Build-Depends-Package: ${DEV_PACKAGE}\n${rest}")
    endif()
    file(WRITE ${SYMBOLS} "${text}")
    message(STATUS "wrote ${SYMBOLS}")
  else()
    message(WARNING "dpkg-gensymbols not found: ${SYMBOLS} not rewritten")
  endif()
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

# The symbols file names exactly the exported symbols.
file(STRINGS ${SYMBOLS} symbol_lines REGEX "^ ")
set(listed "")
foreach(line ${symbol_lines})
  string(REGEX REPLACE "^ ([^@ ]+)@.*" "\\1" name "${line}")
  list(APPEND listed ${name})
endforeach()
set(exported "")
foreach(s ${want})
  string(REGEX REPLACE " .*" "" name "${s}")
  list(APPEND exported ${name})
endforeach()
foreach(name ${exported})
  if(NOT name IN_LIST listed)
    string(APPEND failures "  not in ${SYMBOLS}: ${name}\n")
  endif()
endforeach()
foreach(name ${listed})
  if(NOT name IN_LIST exported)
    string(APPEND failures "  in ${SYMBOLS} but not exported: ${name}\n")
  endif()
endforeach()
if(GENSYMBOLS)
  # -c4: any symbol or library gained or lost fails.
  string(RANDOM LENGTH 8 tag)
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/symbols.${tag}")
  tq_gensymbols(${scratch} 4 rc report)
  file(REMOVE ${scratch})
  if(NOT rc EQUAL 0)
    string(APPEND failures "  dpkg-gensymbols -c4 against ${SYMBOLS} (status ${rc}):\n${report}\n")
  endif()
endif()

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
                      "If the change is meant, regenerate the record with ci/abi_update.sh "
                      "(and raise the soname for an incompatible change).")
endif()
message(STATUS "ABI: ${count} exports match tests/abi/")
