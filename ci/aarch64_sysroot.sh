#!/usr/bin/env bash
# Makes an arm64 Debian 12 sysroot with the build's -dev packages in DIR, and
# beside them (DIR/var/lib/tq-dpkg) a dpkg database of those packages for
# dpkg-shlibdeps, since the extract variant registers nothing.
# Usage: ci/aarch64_sysroot.sh DIR
# A sysroot made from the same package list in the same place is reused.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# mmdebstrap --mode=root needs root; the result is handed back to the caller.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
mkdir -p "$1"
DIR=$(cd "$1" && pwd)
LIST=$HERE/aarch64_packages.txt
PKGS=$(grep -v '^#' "$LIST" | grep -v '^$' | tr '\n' ',' | sed 's/,$//')
STAMP=$DIR/.tq_sysroot_packages
WANT="$DIR $PKGS"

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$WANT" ]; then
  echo "aarch64 sysroot: reusing $DIR"
  exit 0
fi

# apt's own source entries of Debian 12 (the host's mirror and signing keys),
# deb822 or one-line.
SOURCES=$("$HERE/apt_sources.sh" bookworm)
if [ -z "$SOURCES" ]; then
  echo "aarch64 sysroot: no bookworm source entry in /etc/apt/sources.list or /etc/apt/sources.list.d" >&2
  exit 1
fi

rm -rf "$DIR"
mkdir -p "$(dirname "$DIR")"
echo "aarch64 sysroot: extracting into $DIR"
printf '%s\n' "$SOURCES" | mmdebstrap --quiet --mode=root --variant=extract --arch=arm64 --skip=cleanup/apt/cache \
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
# The dpkg database: status, file lists (as paths inside DIR) and the
# shlibs/symbols files of every extracted package.
ADMIN=$DIR/var/lib/tq-dpkg
mkdir -p "$ADMIN/info" "$ADMIN/updates"
echo 1 > "$ADMIN/info/format"  # multi-arch file names (pkg:arm64.list)
: > "$ADMIN/status"
for deb in "$DIR"/var/cache/apt/archives/*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  name=$pkg
  if [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ]; then name=$pkg:arm64; fi
  { dpkg-deb -f "$deb" Package Version Architecture Multi-Arch Maintainer Description \
      | sed '/^Package:/a Status: install ok installed'; echo; } >> "$ADMIN/status"
  dpkg-deb -c "$deb" | awk -v root="$DIR" '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print root p }' \
    > "$ADMIN/info/$name.list"
  ctrl=$(mktemp -d)
  dpkg-deb -e "$deb" "$ctrl"
  for f in shlibs symbols; do
    if [ -f "$ctrl/$f" ]; then cp "$ctrl/$f" "$ADMIN/info/$name.$f"; fi
  done
  rm -rf "$ctrl"
done
rm -f "$DIR"/var/cache/apt/archives/*.deb
printf '%s' "$WANT" > "$STAMP"
if [ -n "${SUDO_UID:-}" ]; then chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$DIR"; fi
echo "aarch64 sysroot: ready"
