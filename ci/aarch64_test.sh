#!/usr/bin/env bash
# Cross-builds the project for AArch64 and runs its test suite (the tool's own
# tests aside) under qemu-user, then the install/example/package check with
# the cross tools.
#   ci/aarch64_test.sh BUILD_DIR [JOBS]
# The arm64 sysroot is kept in BUILD_DIR/sysroot and reused by later runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
BUILD=$(cd "$1" && pwd)
JOBS=${2:-$(nproc 2>/dev/null || echo 2)}
SYSROOT=$BUILD/sysroot
TOOLCHAIN=$ROOT/cmake/toolchain-aarch64.cmake

"$ROOT/ci/aarch64_sysroot.sh" "$SYSROOT"
# Benchmarks are not run by ctest; the cross build leaves them out.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTQ_SYSROOT="$SYSROOT" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# ctest puts the emulator in front of every test program; the tests put it in
# front of the programs they start. Under the emulator: the library's, the
# stand-in's and the tracker's suites, where the architecture shows (the
# scaler's rounding, the ABI record). The tool's own tests (test_tool_*, and
# the VDEC example, which runs the tool beside it) are about its plumbing and
# run natively; they took two thirds of the emulated time. The packaged
# tool's smoke run under the emulator is in install_check.sh below.
"$ROOT/ci/skips.sh" ctest "$BUILD" --output-on-failure -j "$JOBS" -E '^(test_tool_|test_example_vdec$)'

TQ_TOOLCHAIN=$TOOLCHAIN TQ_CC="aarch64-linux-gnu-gcc --sysroot=$SYSROOT" \
  TQ_EMULATOR="qemu-aarch64-static -L $SYSROOT" TQ_SYSROOT="$SYSROOT" \
  "$ROOT/ci/install_check.sh" "$BUILD"
