#!/usr/bin/env bash
# Runs a command in a fresh Debian 12 root, as a new user would on a new
# machine: the root is made with mmdebstrap (apt variant, git added) unless
# DIR holds one, this clone's committed HEAD is cloned into DIR/root/tq_det_motor,
# /proc, /sys and /dev are mounted for the command and unmounted after it.
#   tools/ci/fresh_root.sh DIR [COMMAND...]     (run as root; default: a shell)
#   tools/ci/fresh_root.sh DIR ./run.sh demo
#   tools/ci/fresh_root.sh DIR tools/ci/readme_blocks.sh
# The command runs in the clone. MIRROR chooses the Debian mirror
# (http://deb.debian.org/debian); the root gets a one-line sources.list, as
# mmdebstrap makes it. Uncommitted changes are not in the clone.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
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
  git -C "$DIR$CLONE" checkout --quiet --detach "$(git -C "$ROOT" rev-parse HEAD)"
  git -C "$DIR$CLONE" remote remove origin  # its path is outside the root
fi

mounted=()
unmount() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || echo "fresh_root: cannot unmount ${mounted[i]}" >&2; done
}
trap unmount EXIT
mount -t proc proc "$DIR/proc" && mounted+=("$DIR/proc")
for m in /sys /dev /dev/pts /dev/shm; do
  if mountpoint -q "$m"; then
    mkdir -p "$DIR$m"
    mount --bind "$m" "$DIR$m" && mounted+=("$DIR$m")
  fi
done
rc=0
chroot "$DIR" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 CI="${CI:-}" bash -c 'cd "$0" && exec "$@"' "$CLONE" "$@" || rc=$?
exit $rc
