#!/usr/bin/env bash
# ThreadSanitizer build of the tests that drive detectors (and the stand-in)
# from several threads: only those programs (and the models they need) are built.
# usage: tools/ci/tsan.sh <build-dir> [jobs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DIR=${1:?build dir}
JOBS=${2:-2}
FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON \
  -DTQ_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
# Set before the build: the model packer, built the same way, runs during it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tools/ci/tsan.supp"
# The tool's own run needs the traffic clips, made with python3-opencv and ffmpeg.
TOOL_RUN=
if /usr/bin/python3 -c "import cv2, numpy" 2>/dev/null && command -v ffmpeg >/dev/null; then
  TOOL_RUN="tq_motor_detect tq_traffic_clips"
fi
# shellcheck disable=SC2086
cmake --build "$DIR" -j "$JOBS" --target $TOOL_RUN test_detector_threads test_detector_handles test_detector_demo \
  test_runtime test_model_file test_vdec test_vdec_checks test_vdec_damage test_tool_vdec
cd "$DIR"
rm -rf gtest-reports
export GTEST_OUTPUT=xml:$PWD/gtest-reports/
./tests/test_detector_threads
./tests/test_detector_handles
./tests/test_detector_demo --gtest_filter='DemoModel.TwoHandlesOnTwoThreads*'
# The stand-in's own tests with threads.
./tests/test_runtime --gtest_filter='*Thread*:*Stream*'
./tests/test_model_file --gtest_filter='ModelApi.*Thread*'
# The video decoder: a worker and a callback thread per channel.
./tests/test_vdec
./tests/test_vdec_checks --gtest_filter='-*TenTwentyFourThreads'  # 1026 stream workers: no races to see
./tests/test_vdec_damage
# The tool's VDEC decoding in the test's own process: its reader, the callback
# thread and the pictures' pool, also as a stream changes size (a channel and a
# pool after another on one callback thread), and in fast output mode (each
# send waits for its picture from the callback thread).
./tests/test_tool_vdec --gtest_filter='*StayOnTheDevice*:*AChannelForEachSize*:*FastOutputMode*'
# The tool itself on three streams decoded by FFmpeg, tracked and drawn: each
# stream's reader, detector, drawer and encoding threads and the encoder's own.
# (FFmpeg's frame handover, which TSan cannot see, is in tsan.supp.)
if [ -n "$TOOL_RUN" ]; then
  rm -rf tool-run && mkdir tool-run
  ./tools/tq_motor_detect --model model/demo.om --quiet --decoder cpu --track --draw tool-run/draw \
    --out tool-run/boxes.jsonl model/traffic/lanes.mkv model/traffic/overtake.mkv model/traffic/stopgo.mkv
  test "$(wc -l <tool-run/boxes.jsonl)" -gt 0
else
  "$ROOT/tools/ci/skips.sh" note "tsan tq_motor_detect run" "no traffic clips (python3-opencv or ffmpeg missing)"
fi
"$ROOT/tools/ci/skips.sh" gtest gtest-reports "$DIR"
