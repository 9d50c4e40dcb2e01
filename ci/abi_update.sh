#!/usr/bin/env bash
# Rewrites the committed ABI record (tests/abi/: the exported symbol list, the
# Debian symbols file, where new symbols get the project's version, and the
# abidw dumps for x86_64 and aarch64) from fresh builds. Run it on purpose,
# after a change to the exported interface, and commit the result.
#   ci/abi_update.sh [JOBS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${1:-$(nproc 2>/dev/null || echo 2)}
NATIVE=$ROOT/build
CROSS=$ROOT/build-aarch64

cmake -S "$ROOT" -B "$NATIVE" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON >/dev/null
cmake --build "$NATIVE" -j "$JOBS" --target tq_abi_update

"$ROOT/ci/aarch64_sysroot.sh" "$CROSS/sysroot"
cmake -S "$ROOT" -B "$CROSS" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-aarch64.cmake" \
  -DTQ_SYSROOT="$CROSS/sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$CROSS" -j "$JOBS" --target tq_abi_update

git -C "$ROOT" status --short tests/abi
