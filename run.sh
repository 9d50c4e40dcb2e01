#!/usr/bin/env bash
# ./run.sh demo  - install what is missing, build, run the detector demo
# ./run.sh test  - install what is missing, build (g++, ASan+UBSan, clang, ThreadSanitizer, aarch64 under qemu), run the tests
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(cmake make gcc g++ binutils pkg-config clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  libyuv-dev libturbojpeg0-dev libpng-dev zlib1g-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-dnn-dev python3 python3-onnx
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg
  mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev libcli11-dev openssl
  clang-format dpkg-dev file qemu-user-static g++-aarch64-linux-gnu mmdebstrap)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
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
    install_missing
    build "$ROOT/build" -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=OFF
    "$ROOT/tools/demo.sh" "$ROOT/build"
    ;;
  test)
    install_missing
    "$ROOT/tools/ci/format_check.sh"
    build "$ROOT/build" -DTQ_BUILD_TESTS=ON -DTQ_BUILD_BENCH=ON
    (cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS")
    "$ROOT/tools/ci/install_check.sh" "$ROOT/build"
    build "$ROOT/build-asan" -DTQ_SANITIZE=ON -DTQ_BUILD_BENCH=OFF
    (cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$JOBS")
    "$ROOT/tools/ci/clang.sh" "$ROOT/build-clang" "$JOBS"
    "$ROOT/tools/ci/tsan.sh" "$ROOT/build-tsan" "$JOBS"
    "$ROOT/tools/ci/aarch64_test.sh" "$ROOT/build-aarch64" "$JOBS"
    ;;
  *)
    echo "usage: ./run.sh demo | ./run.sh test" >&2
    exit 2
    ;;
esac
