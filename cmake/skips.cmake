# A check that belongs in this build but cannot run here (a tool or a library
# is missing) says so instead of vanishing: tq_skip(CHECK REASON) prints it on
# standard error and, when TQ_SKIP_LOG names a file (./run.sh test sets it),
# appends it there, so a CI run can fail on it.
function(tq_skip check reason)
  message(NOTICE "skipped: ${check}: ${reason}")
  if(DEFINED ENV{TQ_SKIP_LOG} AND NOT "$ENV{TQ_SKIP_LOG}" STREQUAL "")
    file(APPEND "$ENV{TQ_SKIP_LOG}" "${PROJECT_BINARY_DIR}: ${check}: ${reason}\n")
  endif()
endfunction()
