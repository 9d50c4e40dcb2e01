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
cmake --build "$DIR" -j "$JOBS" --target test_detector_threads test_detector_handles test_detector_demo \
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
# thread and the pictures' pool. (Not the tool itself: FFmpeg's frame threads
# synchronise through atomics TSan does not see.)
./tests/test_tool_vdec --gtest_filter='*StayOnTheDevice*'
"$ROOT/tools/ci/skips.sh" gtest gtest-reports "$DIR"
