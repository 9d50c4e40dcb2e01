#!/usr/bin/env bash
# ./run.sh demo  - install what is missing, build, run the detector demo
# ./run.sh test  - install what is missing, build (g++, ASan+UBSan, clang, ThreadSanitizer, aarch64 under qemu), run the tests;
#                  with CI=true a check that could not run fails it
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# What ./run.sh demo needs: compilers, the stand-in's libraries, the model
# packer's Python (the channel-major test network is made at build time) and
# the detector tool's libraries.
DEMO_PACKAGES=(cmake make gcc g++ binutils pkg-config
  libyuv-dev libturbojpeg0-dev libpng-dev zlib1g-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-dnn-dev libtbb-dev python3 python3-onnx
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libmosquitto-dev nlohmann-json3-dev libcli11-dev)
# What ./run.sh test adds: the other compilers and sanitizer runtimes, test and
# benchmark frameworks, the programs the tests start (ffmpeg, the broker), the
# format, ABI, package and manual page checks, the AArch64 cross build and its
# emulator, the Python reference and binding tests, and the GStreamer plugin
# (its -dev packages, the tools, the demuxers, parsers and RTSP server its
# tests use, and Python's bindings).
TEST_PACKAGES=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg mosquitto mosquitto-clients openssl
  clang-format abigail-tools dpkg-dev file lintian help2man groff-base man-db patch
  qemu-user-static g++-aarch64-linux-gnu mmdebstrap
  pybind11-dev python3-dev python3-numpy python3-pytest python3-opencv libopencv-video-dev)

install_missing() { # install_missing PACKAGE...
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  echo "run.sh: installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() { # build <dir> [cmake args...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

cmd=${1:-}
case "$cmd" in
  demo)
    install_missing "${DEMO_PACKAGES[@]}"
    build "$ROOT/build" -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=OFF
    "$ROOT/tools/demo.sh" "$ROOT/build"
    ;;
  test)
    install_missing "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # Every check that cannot run says so here; with CI=true that fails the run.
    mkdir -p "$ROOT/build"
    export TQ_SKIP_LOG=$ROOT/build/skipped.txt
    : > "$TQ_SKIP_LOG"
    "$ROOT/tools/ci/format_check.sh"
    build "$ROOT/build" -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=ON
    "$ROOT/tools/ci/skips.sh" ctest "$ROOT/build" --output-on-failure -j "$JOBS"
    "$ROOT/tools/ci/mistakes.sh" "$ROOT/build-mistakes" "$JOBS"
    "$ROOT/tools/ci/install_check.sh" "$ROOT/build"
    build "$ROOT/build-asan" -DTQ_SANITIZE=ON -DTQ_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$ROOT/tools/ci/skips.sh" ctest "$ROOT/build-asan" --output-on-failure -j "$JOBS"
    "$ROOT/tools/ci/clang.sh" "$ROOT/build-clang" "$JOBS"
    "$ROOT/tools/ci/tsan.sh" "$ROOT/build-tsan" "$JOBS"
    "$ROOT/tools/ci/aarch64_test.sh" "$ROOT/build-aarch64" "$JOBS"
    "$ROOT/tools/ci/skips.sh" report
    ;;
  *)
    echo "usage: ./run.sh demo | ./run.sh test" >&2
    exit 2
    ;;
esac
