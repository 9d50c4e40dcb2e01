#!/usr/bin/env bash
# ThreadSanitizer build of the tests that drive detectors (and the stand-in)
# from several threads, those registered with THREADS (tests/CMakeLists.txt):
# only those programs (and the models they need) are built.
# usage: ci/tsan.sh <build-dir> [jobs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:?build dir}
JOBS=${2:-2}
FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON \
  -DTQ_BUILD_BENCH=OFF -DTQ_THREAD_TESTS_ONLY=ON -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
# Set before the build: the model packer, built the same way, runs during it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/ci/tsan.supp"
# The tool's own run needs the traffic clips, made with python3-opencv and ffmpeg.
TOOL_RUN=
if /usr/bin/python3 -c "import cv2, numpy" 2>/dev/null && command -v ffmpeg >/dev/null; then
  TOOL_RUN="tq_motor_detect tq_traffic_clips"
fi
# The programs whose tests say THREADS (tests/CMakeLists.txt), each run on
# the cases it names there.
mapfile -t PROGRAMS < <(grep -v '^$' "$DIR/thread_tests.txt")
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  echo "tsan.sh: no test says THREADS" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$DIR" -j "$JOBS" --target $TOOL_RUN "${PROGRAMS[@]}"
cd "$DIR"
rm -rf gtest-reports
export GTEST_OUTPUT=xml:$PWD/gtest-reports/
ctest -L threads --output-on-failure -j "$JOBS"
# The tool itself on three streams decoded by FFmpeg, tracked, counted and
# drawn: each stream's reader, detector, drawer, encoding and snapshot threads
# and the encoder's own. (FFmpeg's frame handover, which TSan cannot see, is in
# tsan.supp.)
if [ -n "$TOOL_RUN" ]; then
  rm -rf tool-run && mkdir tool-run
  ./tools/tq_motor_detect --model model/demo.om --quiet --decoder cpu --line middle:320,110,320,355 \
    --snapshots tool-run/snaps --draw tool-run/draw \
    --out tool-run/boxes.jsonl model/traffic/lanes.mkv model/traffic/overtake.mkv model/traffic/stopgo.mkv
  test "$(wc -l <tool-run/boxes.jsonl)" -gt 0
  test "$(find tool-run/snaps -name '*.jpg' | wc -l)" -gt 0
  # One stream's thread throwing: its queues are closed under its other
  # threads, the other stream goes on, exit 1.
  for t in reading detection drawing encoding; do
    rc=0
    TQ_DETECT_THROW=lanes:$t ./tools/tq_motor_detect --model model/demo.om --quiet --decoder cpu --queue 1 \
      --draw "tool-run/throw-$t" --out "tool-run/throw-$t.jsonl" model/traffic/lanes.mkv model/traffic/overtake.mkv \
      2>"tool-run/throw-$t.err" || rc=$?
    test "$rc" -eq 1 && grep -q "lanes: stream ended: its $t thread threw" "tool-run/throw-$t.err" ||
      { cat "tool-run/throw-$t.err"; exit 1; }
  done
else
  "$ROOT/ci/skips.sh" note "tsan tq_motor_detect run" "no traffic clips (python3-opencv or ffmpeg missing)"
fi
"$ROOT/ci/skips.sh" gtest gtest-reports "$DIR"
