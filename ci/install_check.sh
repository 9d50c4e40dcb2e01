#!/usr/bin/env bash
# The library as an integrator meets it: install the build into a scratch
# prefix, build examples/ against it with find_package and with pkg-config,
# run both on the bundled raw NV12 frame and check that their boxes equal
# tq_motor_detect's, and the VDEC example on an H.264 clip against the tool's
# VDEC path; then build the Debian packages, list and lint them, check their
# manual pages and documents, package a consumer of them with dpkg-shlibdeps,
# run the packaged tool in a root without /proc, and install, import and purge
# the Python package with dpkg in a root of its own.
#   ci/install_check.sh BUILD_DIR
# For a cross build set TQ_TOOLCHAIN (CMake toolchain file), TQ_CC (the cross C
# compiler with its --sysroot), TQ_EMULATOR (command prefix that runs target
# programs) and TQ_SYSROOT (the sysroot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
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
# shellcheck disable=SC2046
$CC_CMD -std=c99 -Wall -Wextra -Werror -pthread "$ROOT/examples/detect_h264_vdec.c" -o "$SCRATCH/example-vdec-pc" \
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

# The VDEC example on README's clip as an H.264 file, against the tool's VDEC
# path: the same frames (one line each) and the same boxes in order.
if command -v ffmpeg >/dev/null; then
  step "VDEC example on an H.264 clip"
  ffmpeg -hide_banner -loglevel error -framerate 2 -pattern_type glob -i "$ROOT/model/samples/*.jpg" \
    -vf scale=1280:720 -r 10 -c:v libx264 -pix_fmt yuv420p "$SCRATCH/clip.h264"
  "${EMU[@]}" "$PREFIX/bin/tq_motor_detect" --model "$MODEL" --decoder vdec --quiet --out "$SCRATCH/clip-tool.jsonl" \
    "$SCRATCH/clip.h264"
  "${EMU[@]}" "$SCRATCH/example-cmake/detect_h264_vdec" "$MODEL" "$SCRATCH/clip.h264" > "$SCRATCH/clip-cmake.jsonl"
  LD_LIBRARY_PATH="$LIBDIR" "${EMU[@]}" "$SCRATCH/example-vdec-pc" "$MODEL" "$SCRATCH/clip.h264" 3 \
    > "$SCRATCH/clip-pc.jsonl"
  json_boxes < "$SCRATCH/clip-tool.jsonl" | normalise > "$SCRATCH/clip-tool.txt"
  for built in cmake pc; do
    json_boxes < "$SCRATCH/clip-$built.jsonl" | normalise > "$SCRATCH/clip-$built.txt"
    if [ "$(wc -l < "$SCRATCH/clip-tool.jsonl")" != "$(wc -l < "$SCRATCH/clip-$built.jsonl")" ] ||
      ! diff -u "$SCRATCH/clip-tool.txt" "$SCRATCH/clip-$built.txt"; then
      echo "install_check: the $built-built VDEC example and tq_motor_detect --decoder vdec disagree" >&2
      exit 1
    fi
  done
  step "VDEC boxes agree: $(wc -l < "$SCRATCH/clip-tool.txt") in $(wc -l < "$SCRATCH/clip-tool.jsonl") frames"
  # The installed GStreamer plugin (its run path reaches the installed
  # libraries) on the same clip: the same frames and boxes. (A raw stream has
  # no timestamps: the tool writes none, the parser makes them.) Not in a
  # cross build: gst-launch-1.0 is this machine's.
  if [ -e "$LIBDIR/gstreamer-1.0/libgsttqdetmotor.so" ] && [ ${#EMU[@]} -eq 0 ]; then
    if command -v gst-launch-1.0 >/dev/null; then
      GST_PLUGIN_PATH_1_0="$LIBDIR/gstreamer-1.0" GST_REGISTRY_1_0="$SCRATCH/gst-registry.bin" \
        gst-launch-1.0 -q filesrc location="$SCRATCH/clip.h264" ! h264parse ! tqvdec ! tqdetect model="$MODEL" \
        ! tqpublish location="$SCRATCH/clip-gst.jsonl" ! fakesink
      json_boxes < "$SCRATCH/clip-gst.jsonl" | normalise > "$SCRATCH/clip-gst.txt"
      if [ "$(wc -l < "$SCRATCH/clip-tool.jsonl")" != "$(wc -l < "$SCRATCH/clip-gst.jsonl")" ] ||
        ! diff -u "$SCRATCH/clip-tool.txt" "$SCRATCH/clip-gst.txt"; then
        echo "install_check: the installed GStreamer plugin and tq_motor_detect --decoder vdec disagree" >&2
        exit 1
      fi
      step "the installed GStreamer plugin's boxes agree: $(wc -l < "$SCRATCH/clip-gst.jsonl") frames"
    else
      "$ROOT/tools/ci/skips.sh" note "install_check: installed GStreamer plugin" "no gst-launch-1.0 (gstreamer1.0-tools)"
    fi
  fi
else
  "$ROOT/ci/skips.sh" note "install_check: VDEC example" "no ffmpeg to make its clip"
fi

step "Debian packages"
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB >/dev/null)
debs=("$BUILD"/packages/*.deb)
for name in libtq-det-motor0 libtq-det-motor-dev libtq-track0 libtq-track-dev tq-det-motor-tools tq-hostacl tq-hostacl-dev \
  gstreamer1.0-tq-det-motor; do
  if ! ls "$BUILD"/packages/"${name}"_*.deb >/dev/null 2>&1; then
    echo "install_check: no $name package" >&2
    exit 1
  fi
done
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Multi-Arch Depends
  dpkg-deb -c "$deb"
done

skip() { "$ROOT/ci/skips.sh" note "install_check: $1" "$2"; }

step "lintian on every package"
if command -v lintian >/dev/null; then
  # Warnings fail too: each one the packages keep is overridden with its reason.
  lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}"
else
  skip "lintian on the packages" "lintian not found"
fi

# Every package unpacked: PKGS/NAME with its control files, ROOTFS all of them
# together as they would be installed.
PKGS=$SCRATCH/pkgs
ROOTFS=$SCRATCH/rootfs
mkdir -p "$PKGS" "$ROOTFS"
for deb in "${debs[@]}"; do
  dpkg-deb -R "$deb" "$PKGS/$(dpkg-deb -f "$deb" Package)"
  dpkg-deb -x "$deb" "$ROOTFS"
done
MULTIARCH=$(basename "$(dirname "$(find "$ROOTFS/usr/lib" -name 'libtq_det_motor.so.0' | head -n1)")")
PRIVATE=/usr/lib/$MULTIARCH/tq-det-motor

step "manual pages"
for tool in tq_motor_detect tq_model_pack; do
  page=$ROOTFS/usr/share/man/man1/$tool.1.gz
  if [ ! -s "$page" ] || ! grep -q '^\.SH NAME' < <(gzip -dc "$page") || ! grep -q -- '\\-\\-help' < <(gzip -dc "$page"); then
    echo "install_check: no manual page made from the --help of $tool in the packages" >&2
    exit 1
  fi
  for section in '"EXIT STATUS"' ENVIRONMENT EXAMPLES; do
    if ! grep -qx "\.SH $section" < <(gzip -dc "$page"); then
      echo "install_check: the manual page of $tool has no $section section" >&2
      exit 1
    fi
  done
done
# A section-3 page in the -dev package for every function its header declares.
dev=$PKGS/libtq-det-motor-dev
functions=$(sed -n 's/^TQ_EXPORT[^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$dev/usr/include/tq_det_motor/tq_det_motor.h")
if [ -z "$functions" ]; then
  echo "install_check: no exported function found in the packaged tq_det_motor.h" >&2
  exit 1
fi
for name in tq_det_motor $functions; do
  if ! grep -q "^$name \\\\- " < <(gzip -dc "$dev/usr/share/man/man3/$name.3.gz" 2>/dev/null); then
    echo "install_check: libtq-det-motor-dev has no manual page $name(3)" >&2
    exit 1
  fi
done
step "$(echo "$functions" | wc -l) functions with a page in libtq-det-motor-dev"

step "documents"
# README in the packages people install on purpose; the examples, as plain
# files, in the -dev package's own folder.
for pkg in libtq-det-motor-dev tq-det-motor-tools python3-tq-det-motor; do
  [ -d "$PKGS/$pkg" ] || continue
  if ! grep -q '^# tq_det_motor' < <(gzip -dc "$PKGS/$pkg/usr/share/doc/$pkg/README.md.gz" 2>/dev/null); then
    echo "install_check: $pkg has no /usr/share/doc/$pkg/README.md.gz" >&2
    exit 1
  fi
done
examples=$dev/usr/share/doc/libtq-det-motor-dev/examples
for f in CMakeLists.txt detect_nv12.c; do
  if ! cmp -s "$examples/$f" "$ROOT/examples/$f"; then
    echo "install_check: libtq-det-motor-dev lacks examples/$f in its documentation folder" >&2
    exit 1
  fi
done
if [ -n "$(find "$PKGS"/*/usr/share/doc -type f -perm /111)" ]; then
  echo "install_check: executable documents: $(find "$PKGS"/*/usr/share/doc -type f -perm /111)" >&2
  exit 1
fi

step "a consumer packaged with dpkg-shlibdeps"
# The example built against the unpacked -dev packages, as a program of a
# package of its own; its run path is where the stand-in is installed.
pc_dir=$ROOTFS/usr/lib/$MULTIARCH/pkgconfig
# shellcheck disable=SC2046
consumer_flags=$(PKG_CONFIG_SYSROOT_DIR="$ROOTFS" PKG_CONFIG_LIBDIR="$pc_dir" pkg-config --cflags --libs tq_det_motor \
  | sed "s#-Wl,-rpath,$ROOTFS#-Wl,-rpath,#g")
APP=$SCRATCH/consumer
mkdir -p "$APP/debian/consumer/usr/bin"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' > "$APP/debian/control"
# shellcheck disable=SC2086
$CC_CMD -std=c99 -Wall -Wextra -Werror "$ROOT/examples/detect_nv12.c" -o "$APP/debian/consumer/usr/bin/detect_nv12" \
  $consumer_flags -Wl,-rpath-link,"$ROOTFS$PRIVATE"
shlibdeps=dpkg-shlibdeps
if [ -x "$BUILD/package/dpkg-shlibdeps" ]; then shlibdeps=$BUILD/package/dpkg-shlibdeps; fi
depends=$(cd "$APP" && "$shlibdeps" -O -S"$PKGS/libtq-det-motor0" -S"$PKGS/tq-hostacl" \
  debian/consumer/usr/bin/detect_nv12)
echo "$depends"
version=$(dpkg-deb -f "$BUILD"/packages/libtq-det-motor0_*.deb Version)
upstream=${version%-*}
# The library's minimum: the newest version, in the symbols file, of the
# symbols the consumer takes from it.
need=""
for sym in $(readelf --dyn-syms -W "$APP/debian/consumer/usr/bin/detect_nv12" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }'); do
  v=$(awk -v s="$sym" '$1 == s "@Base" { print $2 }' "$PKGS/libtq-det-motor0/DEBIAN/symbols")
  if [ -n "$v" ] && { [ -z "$need" ] || dpkg --compare-versions "$v" gt "$need"; }; then need=$v; fi
done
if [ -z "$need" ]; then
  echo "install_check: the consumer takes no symbol listed in the library's symbols file" >&2
  exit 1
fi
for want in "libtq-det-motor0 (>= $need)" "tq-hostacl (>= $upstream)"; do
  case "$depends" in
    *"$want"*) ;;
    *) echo "install_check: the consumer's dependencies lack $want" >&2; exit 1 ;;
  esac
done

step "the packaged tools start without /proc"
# $ORIGIN in a program's run path needs /proc/self/exe.
for prog in "$ROOTFS"/usr/bin/*; do
  if grep -q 'ORIGIN' < <(readelf -d "$prog"); then
    echo "install_check: $prog has an \$ORIGIN run path: $(readelf -d "$prog" | grep -i path)" >&2
    exit 1
  fi
done
# A root of the unpacked packages over the system's (or the sysroot's) /usr,
# with no /proc and no LD_LIBRARY_PATH: the loader finds the project's
# libraries from the run paths and its own folders (the system's cache knows
# none of them).
# The base root's /etc comes along for the alternatives some libraries are
# reached through (BLAS, LAPACK); its /lib and friends as they are (links into
# /usr, or folders of their own in a sysroot without a merged /usr).
if [ -n "${TQ_SYSROOT:-}" ]; then base=$TQ_SYSROOT; else base=""; fi
layers=$ROOTFS/usr:$base/usr
run=()
if [ ${#EMU[@]} -gt 0 ]; then
  # The emulator, static, from a layer of its own.
  mkdir -p "$SCRATCH/emu/bin"
  cp "$(command -v "${EMU[0]}")" "$SCRATCH/emu/bin/"
  layers=$SCRATCH/emu:$layers
  run=(/usr/bin/"$(basename "${EMU[0]}")")
fi
NEWROOT=$SCRATCH/newroot
mkdir -p "$NEWROOT"
# in_new_root CMD...: runs CMD in that root.
in_new_root() {
  env -u LD_LIBRARY_PATH unshare -r -m sh -c '
    set -e
    root=$1 layers=$2 base=$3
    shift 3
    mount -t tmpfs tmpfs "$root"
    mkdir "$root/usr" "$root/tmp" "$root/etc"
    mount -t overlay overlay -o lowerdir="$layers" "$root/usr"
    mount --rbind "$base/etc" "$root/etc"
    for d in bin lib lib64 sbin; do
      if [ -L "$base/$d" ]; then
        ln -s "$(readlink "$base/$d")" "$root/$d"
      elif [ -d "$base/$d" ]; then
        mkdir "$root/$d"
        mount --rbind "$base/$d" "$root/$d"
      fi
    done
    exec chroot "$root" "$@"' sh "$NEWROOT" "$layers" "$base" "$@"
}
if unshare -r -m true 2>/dev/null; then
  in_new_root "${run[@]}" /usr/bin/tq_motor_detect \
    --model /usr/share/tq_det_motor/model/demo.om --threshold 0.25 --quiet \
    /usr/share/tq_det_motor/samples/sample_640x360.nv12 | json_boxes | normalise > "$SCRATCH/chroot.txt"
  if ! diff -u "$SCRATCH/tool.txt" "$SCRATCH/chroot.txt"; then
    echo "install_check: the packaged tool without /proc disagrees with the installed one" >&2
    exit 1
  fi
  step "boxes agree: the packaged tool in a root without /proc"
  # The Python package, where the build made one (a cross build makes none).
  if ls "$BUILD"/packages/python3-tq-det-motor_*.deb >/dev/null 2>&1; then
    in_new_root /usr/bin/python3 -c '
import tq_det_motor as tq
with tq.Platform(), tq.Detector("/usr/share/tq_det_motor/model/demo.om", 0.25) as det:
    frame = tq.nv12_from_file("/usr/share/tq_det_motor/samples/sample_640x360.nv12")
    for b in det.detect(frame):
        print(b["class_id"], repr(float(b["score"])), b["x1"], b["y1"], b["x2"], b["y2"])
' | normalise > "$SCRATCH/python.txt"
    if ! diff -u "$SCRATCH/tool.txt" "$SCRATCH/python.txt"; then
      echo "install_check: the packaged Python module disagrees with the installed tool" >&2
      exit 1
    fi
    step "boxes agree: the packaged Python module in a root without /proc"

    # Installed with dpkg, imported (which writes byte code), purged: nothing
    # of it may stay, and the import must then fail. The root is the system's
    # /usr, /etc and /var beneath writable layers, so dpkg and the maintainer
    # scripts run as on a machine and the machine stays as it was.
    # (userxattr: in a user namespace the layers keep overlayfs's own
    # attributes as user ones; without them dpkg cannot rename a new folder.)
    DPKGROOT=$SCRATCH/dpkgroot
    mkdir -p "$DPKGROOT"
    layers='
      mount -t tmpfs tmpfs "$root"
      for d in usr etc var; do
        mkdir -p "$root/$d" "$root/.layers/$d" "$root/.work/$d"
        mount -t overlay overlay -o "userxattr,lowerdir=/$d,upperdir=$root/.layers/$d,workdir=$root/.work/$d" "$root/$d"
      done'
    if ! unshare -r -m sh -c "set -e; root=\$1; $layers" sh "$DPKGROOT" 2>/dev/null; then
      skip "python3-tq-det-motor installed and purged" "no writable overlay layers in a user namespace here"
    else
      env -u LD_LIBRARY_PATH unshare -r -m sh -c '
        set -e
        root=$1 debs=$2
        eval "$3"
        for d in bin lib lib64 sbin; do
          if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
        done
        mkdir "$root/dev" "$root/tmp" "$root/debs"
        mount --rbind /dev "$root/dev"
        mount --bind "$debs" "$root/debs"
        exec chroot "$root" sh -c "
          set -e
          dir=/usr/lib/python3/dist-packages/tq_det_motor
          dpkg -i /debs/libtq-det-motor0_*.deb /debs/libtq-track0_*.deb /debs/tq-hostacl_*.deb \
            /debs/python3-tq-det-motor_*.deb >/dev/null
          env -u PYTHONDONTWRITEBYTECODE python3 -c \"import tq_det_motor; tq_det_motor.Platform\"
          if [ ! -d \$dir/__pycache__ ]; then echo \"install_check: no byte code in \$dir\" >&2; exit 1; fi
          dpkg --purge python3-tq-det-motor >/dev/null
          if [ -e \$dir ]; then
            echo \"install_check: purging python3-tq-det-motor left \$(find \$dir)\" >&2
            exit 1
          fi
          if python3 -c \"import tq_det_motor\" 2>/dev/null; then
            echo \"install_check: tq_det_motor imports after python3-tq-det-motor was purged\" >&2
            exit 1
          fi"' sh "$DPKGROOT" "$BUILD/packages" "$layers"
      step "python3-tq-det-motor installed, imported and purged: nothing left, no import"
    fi
  fi
else
  skip "the packaged tool in a root without /proc" "unshare cannot make a user and mount namespace here"
fi
