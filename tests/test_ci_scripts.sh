#!/usr/bin/env bash
# The CI scripts' own checks: the apt source entries the sysroot is made from
# (deb822 and one-line lists).
#   tests/test_ci_scripts.sh SOURCE_DIR
set -uo pipefail
SRC=$(cd "${1:?source dir}" && pwd)
CI_DIR=$SRC/tools/ci
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# ---- apt_sources ------------------------------------------------------------
# shellcheck source=../tools/ci/apt_sources.sh
. "$CI_DIR/apt_sources.sh"

# sources_case NAME EXPECTED_FILE: apt_sources bookworm on $WORK/NAME
sources_case() {
  local got
  got=$(apt_sources bookworm "$WORK/$1" 2>&1) || fail "$1: apt_sources exited $?"
  if [ "$got" != "$(cat "$2")" ]; then
    fail "$1: apt_sources printed"
    printf '%s\n' "$got" | sed 's/^/  | /' >&2
    echo "  instead of" >&2
    sed 's/^/  | /' "$2" >&2
  fi
}

mkdir -p "$WORK/deb822/sources.list.d" "$WORK/oneline/sources.list.d" "$WORK/both/sources.list.d" \
  "$WORK/none/sources.list.d"
cat > "$WORK/deb822/sources.list.d/debian.sources" << 'EOF'
Types: deb
# a snapshot, once
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
EOF
cat > "$WORK/deb822/sources.list.d/vendor.sources" << 'EOF'
Types: deb
URIs: https://deb.example.org/node_20.x
Suites: nodistro
Components: main

Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main

Types: deb
Enabled: no
URIs: http://mirror.example.org/debian
Suites: bookworm
Components: main
EOF
cat > "$WORK/deb822.want" << 'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
EOF
sources_case deb822 "$WORK/deb822.want"

cat > "$WORK/oneline/sources.list" << 'EOF'
# the installer's list
deb http://deb.debian.org/debian bookworm main non-free-firmware
deb-src http://deb.debian.org/debian bookworm main
  deb [arch=amd64,arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.debian.org/debian-security bookworm-security main # security
deb http://deb.debian.org/debian bullseye main
deb https://packages.example.com/apt cloud-sdk-bookworm main
EOF
cat > "$WORK/oneline/sources.list.d/updates.list" << 'EOF'
deb http://deb.debian.org/debian bookworm-updates main
EOF
cat > "$WORK/oneline.want" << 'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main non-free-firmware

Types: deb
URIs: http://security.debian.org/debian-security
Suites: bookworm-security
Components: main
Architectures: amd64 arm64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-updates
Components: main
EOF
sources_case oneline "$WORK/oneline.want"

cp "$WORK/oneline/sources.list.d/updates.list" "$WORK/both/sources.list"
cp "$WORK/deb822/sources.list.d/debian.sources" "$WORK/both/sources.list.d/"
{ cat "$WORK/deb822.want"; echo; cat << 'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-updates
Components: main
EOF
} > "$WORK/both.want"
sources_case both "$WORK/both.want"

: > "$WORK/none.want"
sources_case none "$WORK/none.want"

if [ $failures -ne 0 ]; then
  echo "test_ci_scripts: $failures failed" >&2
  exit 1
fi
echo "test_ci_scripts: every case passed"
