#!/usr/bin/env bash
# The library as an integrator meets it: install the build into a scratch
# prefix, build examples/ against it with find_package and with pkg-config,
# run both on the bundled raw NV12 frame and check that their boxes equal
# tq_motor_detect's; then build the Debian packages and list them.
#   tools/ci/install_check.sh BUILD_DIR
# For a cross build set TQ_TOOLCHAIN (CMake toolchain file), TQ_CC (the cross C
# compiler with its --sysroot), TQ_EMULATOR (command prefix that runs target
# programs) and TQ_SYSROOT (the sysroot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$1" && pwd)
CC_CMD=${TQ_CC:-cc}
read -r -a EMU <<< "${TQ_EMULATOR:-}"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tq_install.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
PREFIX=$SCRATCH/prefix
FRAME=$ROOT/model/samples/sample_640x360.nv12

step() { echo "install_check: $*"; }

step "cmake --install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
PCDIR=$(dirname "$(find "$PREFIX" -name tq_det_motor.pc | head -n1)")
LIBDIR=$(dirname "$PCDIR")
MODEL=$PREFIX/share/tq_det_motor/model/demo.om

step "example with find_package"
toolchain=()
if [ -n "${TQ_TOOLCHAIN:-}" ]; then
  # The toolchain searches packages in the sysroot only: name the scratch
  # prefix's package folders directly.
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$TQ_TOOLCHAIN" -DTQ_SYSROOT="${TQ_SYSROOT:-}" -Dtq_det_motor_DIR="$LIBDIR/cmake/tq_det_motor"
             -Dtq_hostacl_DIR="$LIBDIR/cmake/tq_hostacl")
fi
cmake -S "$ROOT/examples" -B "$SCRATCH/example-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" "${toolchain[@]}" >/dev/null
cmake --build "$SCRATCH/example-cmake" >/dev/null

step "example with pkg-config"
pc_env=(PKG_CONFIG_PATH="$PCDIR")
if [ -n "${TQ_SYSROOT:-}" ]; then
  # Only the scratch prefix's files: the example needs nothing else.
  pc_env=(PKG_CONFIG_LIBDIR="$PCDIR" PKG_CONFIG_SYSROOT_DIR=)
fi
# shellcheck disable=SC2046
$CC_CMD -std=c99 -Wall -Wextra -Werror "$ROOT/examples/detect_nv12.c" -o "$SCRATCH/example-pc" \
  $(env "${pc_env[@]}" pkg-config --cflags --libs tq_det_motor)

# class_id score x1 y1 x2 y2 per box, scores to 6 significant digits.
normalise() { awk 'NF == 6 { printf "%d %.6g %d %d %d %d\n", $1, $2, $3, $4, $5, $6 }'; }
json_boxes() {
  sed -e 's/.*"boxes":\[//' -e 's/\].*//' -e 's/},{/}\n{/g' | while IFS= read -r box; do
    [ -n "$box" ] || continue
    line=""
    for key in class_id score x1 y1 x2 y2; do
      line="$line $(printf '%s' "$box" | sed -n "s/.*\"$key\":\(-\{0,1\}[0-9.eE+-]*\).*/\1/p")"
    done
    echo "$line"
  done
}

step "detect on $(basename "$FRAME")"
"${EMU[@]}" "$PREFIX/bin/tq_motor_detect" --model "$MODEL" --threshold 0.25 --quiet "$FRAME" \
  | json_boxes | normalise > "$SCRATCH/tool.txt"
"${EMU[@]}" "$SCRATCH/example-cmake/detect_nv12" "$MODEL" "$FRAME" 640 360 0.25 | normalise > "$SCRATCH/cmake.txt"
# A program built with pkg-config from a prefix outside the loader's paths
# finds the library through LD_LIBRARY_PATH, as with any such prefix.
LD_LIBRARY_PATH="$LIBDIR" "${EMU[@]}" "$SCRATCH/example-pc" "$MODEL" "$FRAME" 640 360 0.25 | normalise > "$SCRATCH/pc.txt"
if [ ! -s "$SCRATCH/tool.txt" ]; then
  echo "install_check: tq_motor_detect found no box in $FRAME" >&2
  exit 1
fi
for built in cmake pc; do
  if ! diff -u "$SCRATCH/tool.txt" "$SCRATCH/$built.txt"; then
    echo "install_check: the $built-built example and tq_motor_detect disagree" >&2
    exit 1
  fi
done
step "boxes agree: $(wc -l < "$SCRATCH/tool.txt") from the tool, the find_package and the pkg-config example"

step "Debian packages"
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB >/dev/null)
debs=("$BUILD"/packages/*.deb)
for name in libtq-det-motor0 libtq-det-motor-dev tq-det-motor-tools tq-hostacl; do
  if ! ls "$BUILD"/packages/"${name}"_*.deb >/dev/null 2>&1; then
    echo "install_check: no $name package" >&2
    exit 1
  fi
done
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb"
done
