#!/usr/bin/env bash
# Keeps the stand-in as strict as the device: applies each deliberate mistake
# of ci/mistakes/ alone to a scratch copy of the sources, rebuilds the
# library (and the tool, for a mistake in tools/) and runs the tests the
# mistake names. Fails unless every mistake still applies, still compiles and
# makes at least one of its tests fail (with the right code those tests must
# pass first).
#   ci/mistakes.sh <build-dir> [jobs] [mistake...]
# A mistake is a patch with a header: "mistake: what it does", "tests: the
# ctest names that must catch it" and, optionally, "cases: the GoogleTest
# filter of the cases that count" (by default every case but those that
# inject faults: a fault sweep notices a missing call, not a lax stand-in).
# The build directory keeps the scratch build between runs (CC and CXX choose
# the compiler when it is first configured); the scratch copy of the sources
# is removed at the end, and the working tree is never written.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:?build dir}
JOBS=${2:-2}
shift $(($# < 2 ? $# : 2))
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
TREE=$DIR/tree
BUILD=$DIR/build
LOGS=$DIR/logs
MISTAKES=$ROOT/ci/mistakes
# A mistake that hangs counts as caught, but must not hold up the run.
TEST_TIMEOUT=${TQ_MISTAKE_TIMEOUT:-180}

say() { printf 'mistakes: [%3ds] %s\n' "$SECONDS" "$*"; }

if [ $# -gt 0 ]; then
  patches=()
  for name in "$@"; do patches+=("$MISTAKES/${name%.patch}.patch"); done
else
  patches=("$MISTAKES"/*.patch)
fi

field() { # field <patch> <name>: the header line "name: value"
  sed -n "/^--- /q; s/^$2: *//p" "$1" | head -n1
}
targets() { # the files a patch changes, relative to the tree
  sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$1"
}
programs() { # the programs a patch rebuilds beside its tests: the library, and the tool for a mistake in tools/ or media/
  echo tq_det_motor
  if grep -qE '^(tools|media)/' < <(targets "$1"); then echo tq_motor_detect; fi
}

declare -A need=() build=()
for p in "${patches[@]}"; do
  if [ ! -f "$p" ]; then
    say "no mistake $(basename "$p" .patch) in $MISTAKES" >&2
    exit 1
  fi
  if [ -z "$(field "$p" mistake)" ] || [ -z "$(field "$p" tests)" ] || [ -z "$(targets "$p")" ]; then
    say "$(basename "$p"): needs a \"mistake:\" and a \"tests:\" line and a diff" >&2
    exit 1
  fi
  for t in $(field "$p" tests); do need[$t]=1; done
  for t in $(programs "$p"); do build[$t]=1; done
done
mapfile -t tests < <(printf '%s\n' "${!need[@]}" | sort)

# The scratch copy: the files git knows of in the working tree, with their
# times, so an unchanged file is not rebuilt. The files the mistakes change
# are touched: the build may hold objects of a mistaken version of them.
if ! git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  say "$ROOT is not a git working tree: the scratch copy is made of the files git knows" >&2
  exit 1
fi
applied=""
cleanup() {
  if [ -n "$applied" ]; then patch -s -R -p1 -d "$TREE" -i "$applied" >/dev/null 2>&1 || true; fi
  rm -rf "$TREE"
}
trap cleanup EXIT
rm -rf "$TREE" "$LOGS"
mkdir -p "$TREE" "$LOGS"
(cd "$ROOT" && git ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf -) | tar -C "$TREE" -xf -
for p in "${patches[@]}"; do
  targets "$p" | while read -r f; do touch "$TREE/$f"; done
done

say "building ${#tests[@]} test programs from a scratch copy in $BUILD"
# Test programs load the library at run time: a mistake in it relinks only the
# library; one in tools/ or media/ rebuilds the tool and the test programs holding its sources.
cmake -S "$TREE" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=OFF \
  -DCMAKE_LINK_DEPENDS_NO_SHARED=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${!build[@]}" "${tests[@]}" >"$LOGS/build.log" 2>&1 || {
  tail -n 40 "$LOGS/build.log" >&2
  say "the scratch copy does not build (log in $LOGS/build.log)" >&2
  exit 1
}

run_tests() { # run_tests <log> <gtest filter> <test...>: ctest status
  local log=$1 filter=$2 regex
  shift 2
  regex="^($(IFS='|'; echo "$*"))\$"
  (cd "$BUILD" && GTEST_FILTER=$filter ctest -R "$regex" --no-tests=error -j "$JOBS" --timeout "$TEST_TIMEOUT" \
    --output-on-failure >"$log" 2>&1)
}
failed_tests() {
  sed -n 's/^[0-9]*://p' "$BUILD/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' '
}

if ! run_tests "$LOGS/baseline.log" "*" "${tests[@]}"; then
  cat "$LOGS/baseline.log" >&2
  say "with the right code these tests fail already: $(failed_tests)" >&2
  exit 1
fi
say "the right code passes ${tests[*]}"

bad=()
for p in "${patches[@]}"; do
  name=$(basename "$p" .patch)
  what=$(field "$p" mistake)
  read -r -a mine <<<"$(field "$p" tests)"
  cases=$(field "$p" cases)
  log=$LOGS/$name.log
  if ! patch -s --dry-run --forward --fuzz=0 -p1 -d "$TREE" -i "$p" >"$log" 2>&1; then
    say "$name: does not apply to the sources any more ($what)"
    sed 's/^/    /' "$log"
    bad+=("$name")
    continue
  fi
  patch -s --forward --fuzz=0 --no-backup-if-mismatch -p1 -d "$TREE" -i "$p"
  applied=$p
  read -r -a progs <<<"$(programs "$p" | tr '\n' ' ')"
  if ! cmake --build "$BUILD" -j "$JOBS" --target "${progs[@]}" "${mine[@]}" >"$log" 2>&1; then
    say "$name: does not compile ($what)"
    grep -E 'error' "$log" | head -n5 | sed 's/^/    /'
    bad+=("$name")
  elif run_tests "$log" "${cases:--*Fault*}" "${mine[@]}"; then
    say "$name: NOT CAUGHT by ${mine[*]} ($what)"
    bad+=("$name")
  else
    # The ctest programs that failed, the first test cases that failed in
    # them and the case each crashed or timed-out program was running.
    hits=$( (sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u | head -n3
      awk '/Test +#[0-9]+: / { if (hit && run != "") print run; hit = /\*\*\*(Exception|Timeout)/; run = ""; next }
           hit && /^\[ RUN      \] / { run = $4 }
           END { if (hit && run != "") print run }' "$log") | tr '\n' ' ')
    crashes=$(grep -oE '\*\*\*(Exception: [A-Za-z]+|Timeout)' "$log" | sort -u | tr '\n' ' ' || true)
    say "$name: caught by $(failed_tests)${hits:+[ $hits] }${crashes:+($crashes) }- $what"
  fi
  patch -s -R -p1 -d "$TREE" -i "$p"
  applied=""
done

if [ ${#bad[@]} -gt 0 ]; then
  say "${#bad[@]} of ${#patches[@]} mistakes not caught or stale: ${bad[*]} (logs in $LOGS)" >&2
  exit 1
fi
say "every one of ${#patches[@]} mistakes is caught"
