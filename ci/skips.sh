#!/usr/bin/env bash
# Checks that were meant to run but could not (a missing tool, a skipped test
# case) are written to the file TQ_SKIP_LOG names, and reported at the end.
#   ci/skips.sh ctest BUILD_DIR [CTEST_ARGS...]  ctest in BUILD_DIR, then its skipped tests
#   ci/skips.sh gtest REPORT_DIR LABEL          test cases skipped in GoogleTest XML reports
#   ci/skips.sh note CHECK REASON               one check that could not run
#   ci/skips.sh report                          the log; status 1 if anything was skipped and CI=true
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

note() { # note CHECK REASON
  echo "SKIPPED $1: $2" >&2
  if [ -n "${TQ_SKIP_LOG:-}" ]; then echo "$1: $2" >> "$TQ_SKIP_LOG"; fi
}

gtest_skips() { # gtest_skips REPORT_DIR LABEL
  local f
  [ -d "$1" ] || return 0
  for f in "$1"/*.xml; do
    [ -e "$f" ] || continue
    # <testcase name="N" ... result="skipped" ... classname="S">
    grep -o '<testcase [^>]*result="skipped"[^>]*>' "$f" | while IFS= read -r tc; do
      name=$(printf '%s' "$tc" | sed -n 's/.* name="\([^"]*\)".*/\1/p')
      suite=$(printf '%s' "$tc" | sed -n 's/.* classname="\([^"]*\)".*/\1/p')
      note "$2 $(basename "$f" .xml) $suite.$name" "the test case skipped itself (GTEST_SKIP)"
    done || true
  done
}

case "${1:-}" in
  ctest)
    build=$(cd "$2" && pwd)
    shift 2
    reports=$build/gtest-reports
    rm -rf "$reports"
    log=$(mktemp)
    rc=0
    (cd "$build" && GTEST_OUTPUT="xml:$reports/" ctest "$@") 2>&1 | tee "$log" || rc=$?
    # ctest counts a test that asked to be skipped (SKIP_RETURN_CODE, a
    # missing requirement) as no failure.
    grep -E '\*\*\*Skipped|Not Run' "$log" | while IFS= read -r line; do
      note "ctest in $build" "$(printf '%s' "$line" | sed 's/^ *//')"
    done || true
    rm -f "$log"
    gtest_skips "$reports" "$build"
    exit "$rc"
    ;;
  gtest)
    gtest_skips "$2" "$3"
    ;;
  note)
    note "$2" "$3"
    ;;
  report)
    if [ -z "${TQ_SKIP_LOG:-}" ] || [ ! -s "$TQ_SKIP_LOG" ]; then
      echo "skips: every check ran"
      exit 0
    fi
    echo "skips: these checks did not run:" >&2
    sed 's/^/  /' "$TQ_SKIP_LOG" >&2
    if [ "${CI:-}" = true ]; then
      echo "skips: failing because CI=true" >&2
      exit 1
    fi
    ;;
  *)
    sed -n '2,7p' "$HERE/skips.sh" >&2
    exit 2
    ;;
esac
