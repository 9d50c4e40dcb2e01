#!/usr/bin/env bash
# The CI scripts' own checks: the apt source entries the sysroot is made from
# (deb822 and one-line lists), the README walk's reports, and the format
# check's refusal to pass when it sees no files.
#   tests/test_ci_scripts.sh SOURCE_DIR
# Exit 77 when git or clang-format is missing (ctest counts it as skipped).
set -uo pipefail
SRC=$(cd "${1:?source dir}" && pwd)
CI_DIR=$SRC/ci
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# ---- apt_sources ------------------------------------------------------------
# shellcheck source=../ci/apt_sources.sh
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

# ---- readme_blocks ----------------------------------------------------------
# A tree of its own with READMEs of known blocks: what each does and how the
# walk reports it.
WALK=$WORK/walk
mkdir -p "$WALK/ci" "$WALK/model"
cp "$CI_DIR/readme_blocks.sh" "$WALK/ci/"
: > "$WALK/run.sh"
cat > "$WALK/README.md" << 'EOF'
Text.

```sh
echo one > first.txt
```

```c
int not_a_command;
```

```sh
test -f first.txt
false
echo not reached > second.txt
```

```python
open("third.txt", "w").write("python")
```
EOF
cat > "$WALK/model/README.md" << 'EOF'
1. A step:

   ```sh
   /usr/bin/python3 model/train.py
   ```
2. Another:

   ```sh
   cat first.txt third.txt > fourth.txt
   ```
EOF
out=$("$WALK/ci/readme_blocks.sh" "$WORK/walk-logs" 2>&1)
rc=$?
want_lines=(
  '^01 README.md:3 .* echo one > first.txt$'
  '^      passed [(]exit 0'
  '^02 README.md:11 .* test -f first.txt$'
  '^      FAILED [(]exit 1, want 0'
  '^03 README.md:17 +python '
  '^04 model/README.md:3 .* /usr/bin/python3 model/train.py$'
  '^      not run: trains'
  '^05 model/README.md:8 .* cat first.txt third.txt > fourth.txt$'
  '3 passed, 1 failed, 1 not run [(]of 5[)]'
)
for w in "${want_lines[@]}"; do
  grep -qE -- "$w" <<< "$out" || fail "readme_blocks: no line matching '$w'"
done
[ $rc -eq 1 ] || fail "readme_blocks: exit $rc with a failed block, want 1"
[ "$(cat "$WALK/fourth.txt" 2> /dev/null)" = "$(printf 'one\npython')" ] ||
  fail "readme_blocks: the blocks did not run in order from the tree's root"
[ ! -e "$WALK/second.txt" ] || fail "readme_blocks: a block went on after a failing command"
if [ $failures -ne 0 ]; then printf '%s\n' "$out" | sed 's/^/  | /' >&2; fi

# ---- format_check -----------------------------------------------------------
if ! command -v git > /dev/null || ! command -v "${CLANG_FORMAT:-clang-format}" > /dev/null; then
  echo "test_ci_scripts: the format check cases need git and clang-format" >&2
  [ $failures -eq 0 ] && exit 77
  exit 1
fi

# A tree of its own: the script finds the sources from where it lies.
TREE=$WORK/tree
mkdir -p "$TREE/ci" "$TREE/src"
cp "$CI_DIR/format_check.sh" "$TREE/ci/"
cp "$SRC/.clang-format" "$TREE/"

# format_case NAME WANT_STATUS WANT_TEXT
format_case() {
  local out rc=0
  out=$(env -u GIT_DIR -u GIT_WORK_TREE GIT_CEILING_DIRECTORIES="$WORK" "$TREE/ci/format_check.sh" 2>&1) ||
    rc=$?
  if [ $rc -ne "$2" ] || ! grep -q -- "$3" <<< "$out"; then
    fail "format_check, $1: exit $rc (want $2), output:"
    printf '%s\n' "$out" | sed 's/^/  | /' >&2
  fi
}

format_case "not a git checkout" 1 "git ls-files failed"
git -C "$TREE" init -q
format_case "no sources" 1 "no C or C++ sources"
printf 'int tq_answer(void) { return 42; }\n' > "$TREE/src/answer.c"
git -C "$TREE" add src/answer.c
format_case "one formatted file" 0 "1 files follow"
printf 'int   tq_answer(void){return 42;}\n' > "$TREE/src/answer.c"
format_case "one file that differs" 1 "1 of 1 files differ"

if [ $failures -ne 0 ]; then
  echo "test_ci_scripts: $failures failed" >&2
  exit 1
fi
echo "test_ci_scripts: every case passed"
