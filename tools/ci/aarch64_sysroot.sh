#!/usr/bin/env bash
# Makes an arm64 Debian 12 sysroot with the build's -dev packages in DIR.
# Usage: tools/ci/aarch64_sysroot.sh DIR
# A sysroot made from the same package list is reused as it is.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$1
LIST=$HERE/aarch64_packages.txt
PKGS=$(grep -v '^#' "$LIST" | grep -v '^$' | tr '\n' ',' | sed 's/,$//')
STAMP=$DIR/.tq_sysroot_packages

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$PKGS" ]; then
  echo "aarch64 sysroot: reusing $DIR"
  exit 0
fi

# apt's own deb822 source entries (the host's mirror and signing keys).
SOURCES=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$SOURCES" ]; then
  echo "aarch64 sysroot: no deb822 source entry in /etc/apt/sources.list.d" >&2
  exit 1
fi

rm -rf "$DIR"
mkdir -p "$(dirname "$DIR")"
echo "aarch64 sysroot: extracting into $DIR"
printf '%s\n' "$SOURCES" | mmdebstrap --quiet --mode=root --variant=extract --arch=arm64 \
  --include="$PKGS" bookworm "$DIR" -

# The extract variant runs no maintainer scripts: make absolute symlinks point
# inside the sysroot, and set up the alternatives the BLAS/LAPACK users need.
find "$DIR" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  rel=$(realpath -m --relative-to="$(dirname "$link")" "$DIR$target")
  ln -sfn "$rel" "$link"
done
LIBDIR=$DIR/usr/lib/aarch64-linux-gnu
for lib in blas lapack; do
  if [ -e "$LIBDIR/$lib/lib$lib.so.3" ] && [ ! -e "$LIBDIR/lib$lib.so.3" ]; then
    ln -sfn "$lib/lib$lib.so.3" "$LIBDIR/lib$lib.so.3"
  fi
done
printf '%s' "$PKGS" > "$STAMP"
echo "aarch64 sysroot: ready"
