#!/usr/bin/env bash
# ./run.sh demo           - install what is missing, build, run the detector demo
# ./run.sh test           - install what is missing, build (g++, ASan+UBSan, clang, ThreadSanitizer, aarch64 under qemu),
#                           run the tests; with CI=true a check that could not run fails it
# ./run.sh extras         - install what the README's commands use beyond the demo
# ./run.sh test-packages  - install all ./run.sh test installs, build nothing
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
# What the README's commands use beyond the demo (./run.sh extras): ffmpeg for
# the video, stream and tracking commands (python3-opencv for the traffic
# clips), the MQTT broker and clients, GoogleTest and what a build's tests
# start (openssl makes the broker's TLS keys, pytest runs the Python tests),
# the Python module's build dependencies and the tools of cpack -G DEB.
EXTRA_PACKAGES=(ffmpeg mosquitto mosquitto-clients libgtest-dev libgmock-dev openssl python3-pytest
  python3-dev python3-numpy pybind11-dev python3-opencv file dpkg-dev help2man)
# What ./run.sh test adds to both: the other compilers and sanitizer runtimes,
# the benchmark framework, the format (git lists the files), ABI, package and
# manual page checks (groff and man read the pages), the AArch64 cross build
# and its emulator, and the Python reference tests (scipy for the tracker's
# baseline in its scorer), and the GStreamer plugin's -dev packages, the tools,
# demuxers, parsers and RTSP server its tests use, and Python's bindings.
# mount is in every Debian install, but not in a root of the essential
# packages alone; the package check mounts with it.
TEST_PACKAGES=(git mount clang libclang-rt-14-dev libbenchmark-dev
  clang-format abigail-tools lintian groff-base man-db patch
  qemu-user-static g++-aarch64-linux-gnu mmdebstrap
  libopencv-video-dev python3-scipy
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav libgstrtspserver-1.0-dev
  gir1.2-gst-rtsp-server-1.0 python3-gst-1.0 gir1.2-gst-plugins-base-1.0)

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
    # The optional parts the demo leaves out (the Python module, manual pages)
    # are not announced: it builds what it runs.
    TQ_SKIP_QUIET=1 build "$ROOT/build" -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=OFF
    "$ROOT/tools/demo.sh" "$ROOT/build"
    ;;
  extras)
    install_missing "${DEMO_PACKAGES[@]}" "${EXTRA_PACKAGES[@]}"
    ;;
  test-packages)
    install_missing "${DEMO_PACKAGES[@]}" "${EXTRA_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    ;;
  test)
    install_missing "${DEMO_PACKAGES[@]}" "${EXTRA_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # Every check that cannot run says so here; with CI=true that fails the run.
    mkdir -p "$ROOT/build"
    export TQ_SKIP_LOG=$ROOT/build/skipped.txt
    : > "$TQ_SKIP_LOG"
    "$ROOT/ci/format_check.sh"
    build "$ROOT/build" -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=ON
    "$ROOT/ci/skips.sh" ctest "$ROOT/build" --output-on-failure -j "$JOBS"
    "$ROOT/ci/mistakes.sh" "$ROOT/build-mistakes" "$JOBS"
    "$ROOT/ci/install_check.sh" "$ROOT/build"
    build "$ROOT/build-asan" -DTQ_SANITIZE=ON -DTQ_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$ROOT/ci/skips.sh" ctest "$ROOT/build-asan" --output-on-failure -j "$JOBS"
    "$ROOT/ci/clang.sh" "$ROOT/build-clang" "$JOBS"
    "$ROOT/ci/tsan.sh" "$ROOT/build-tsan" "$JOBS"
    "$ROOT/ci/aarch64_test.sh" "$ROOT/build-aarch64" "$JOBS"
    "$ROOT/ci/skips.sh" report
    ;;
  *)
    echo "usage: ./run.sh demo | test | extras | test-packages" >&2
    exit 2
    ;;
esac
