#!/usr/bin/env bash
# Runs a command in a fresh Debian 12 root, as a new user would on a new
# machine: the root is made with mmdebstrap (apt variant, git added) unless
# DIR holds one, this clone's committed HEAD is checked out in
# DIR/root/tq_det_motor, and /proc, /sys and /dev are mounted for the command
# only.
#   ci/fresh_root.sh DIR [COMMAND...]     (run as root; default: a shell)
#   ci/fresh_root.sh DIR ./run.sh demo
#   ci/fresh_root.sh DIR ci/readme_blocks.sh
# The command runs in the clone. MIRROR chooses the Debian mirror
# (http://deb.debian.org/debian); the root gets a one-line sources.list, as
# mmdebstrap makes it. Uncommitted changes are not in the clone.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:?usage: fresh_root.sh DIR [COMMAND...]}
shift
if [ $# -eq 0 ]; then set -- bash; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_root: mmdebstrap and the mounts need root" >&2
  exit 1
fi
MIRROR=${MIRROR:-http://deb.debian.org/debian}

if [ ! -x "$DIR/usr/bin/apt-get" ]; then
  mmdebstrap --variant=apt --include=git bookworm "$DIR" "$MIRROR"
fi
DIR=$(cd "$DIR" && pwd)
cp /etc/resolv.conf "$DIR/etc/resolv.conf" 2>/dev/null || true
CLONE=/root/tq_det_motor
if [ ! -d "$DIR$CLONE/.git" ]; then
  git clone --quiet --no-checkout "$ROOT" "$DIR$CLONE"
  git -C "$DIR$CLONE" remote remove origin  # its path is outside the root
else
  git -C "$DIR$CLONE" fetch --quiet "$ROOT" HEAD  # a root used again gets this HEAD
fi
git -C "$DIR$CLONE" checkout --quiet --detach "$(git -C "$ROOT" rev-parse HEAD)"

# The root is entered in a mount namespace of its own with pivot_root, not
# chroot: inside a chroot the kernel refuses user namespaces, which the
# package check uses. The mounts go with the namespace when the command ends.
rc=0
unshare --mount --propagation private -- bash -euc '
  dir=$1 clone=$2; shift 2
  mount --bind "$dir" "$dir"
  mount -t proc proc "$dir/proc"
  for m in /sys /dev /dev/pts /dev/shm; do
    if mountpoint -q "$m"; then mkdir -p "$dir$m" && mount --bind "$m" "$dir$m"; fi
  done
  mkdir -p "$dir/.old-root"
  cd "$dir"
  pivot_root . .old-root
  cd /
  # The host'"'"'s umount (a root of the apt variant has none), on the root'"'"'s own libraries.
  /.old-root/usr/bin/umount -l /.old-root
  rmdir /.old-root
  exec /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 CI="${CI:-}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c '"'"'cd "$0" && exec "$@"'"'"' "$clone" "$@"
' fresh_root "$DIR" "$CLONE" "$@" || rc=$?
exit $rc
