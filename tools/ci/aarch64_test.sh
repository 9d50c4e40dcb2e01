#!/usr/bin/env bash
# Cross-builds the project for AArch64 and runs the whole test suite under
# qemu-user, then the install/example/package check with the cross tools.
#   tools/ci/aarch64_test.sh BUILD_DIR [JOBS]
# The arm64 sysroot is kept in BUILD_DIR/sysroot and reused by later runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
BUILD=$(cd "$1" && pwd)
JOBS=${2:-$(nproc 2>/dev/null || echo 2)}
SYSROOT=$BUILD/sysroot
TOOLCHAIN=$ROOT/cmake/toolchain-aarch64.cmake

"$ROOT/tools/ci/aarch64_sysroot.sh" "$SYSROOT"
# Benchmarks are not run by ctest; the cross build leaves them out.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTQ_SYSROOT="$SYSROOT" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# ctest puts the emulator in front of every test program; the tests put it in
# front of the programs they start.
"$ROOT/tools/ci/skips.sh" ctest "$BUILD" --output-on-failure -j "$JOBS"

TQ_TOOLCHAIN=$TOOLCHAIN TQ_CC="aarch64-linux-gnu-gcc --sysroot=$SYSROOT" \
  TQ_EMULATOR="qemu-aarch64-static -L $SYSROOT" TQ_SYSROOT="$SYSROOT" \
  "$ROOT/tools/ci/install_check.sh" "$BUILD"
