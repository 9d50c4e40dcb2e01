# A check that belongs in this build but cannot run here (a tool or a library
# is missing) says so instead of vanishing: tq_skip(CHECK REASON) prints it on
# standard error and, when TQ_SKIP_LOG names a file (./run.sh test sets it),
# appends it there, so a CI run can fail on it. With TQ_SKIP_QUIET set in the
# environment (./run.sh demo, which builds no optional part on purpose) it is
# a status line instead, which the demo does not show.
function(tq_skip check reason)
  if(DEFINED ENV{TQ_SKIP_QUIET} AND NOT "$ENV{TQ_SKIP_QUIET}" STREQUAL "")
    message(STATUS "skipped: ${check}: ${reason}")
  else()
    message(NOTICE "skipped: ${check}: ${reason}")
  endif()
  if(DEFINED ENV{TQ_SKIP_LOG} AND NOT "$ENV{TQ_SKIP_LOG}" STREQUAL "")
    file(APPEND "$ENV{TQ_SKIP_LOG}" "${PROJECT_BINARY_DIR}: ${check}: ${reason}\n")
  endif()
endfunction()
