#!/usr/bin/env bash
# The whole project (library, stand-in, tools, tests, benchmarks, fuzz
# replays) built with clang, warnings as errors, and its tests run.
# usage: ci/clang.sh <build-dir> [jobs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:?build dir}
JOBS=${2:-2}
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BUILD_TESTS=ON \
  -DTQ_BUILD_BENCH=ON >/dev/null
cmake --build "$DIR" -j "$JOBS"
"$ROOT/ci/skips.sh" ctest "$DIR" --output-on-failure -j "$JOBS"
