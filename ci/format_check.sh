#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format (nothing is changed).
#   ci/format_check.sh          check; non-zero status and the files that differ
#   ci/format_check.sh --fix    rewrite them in place
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
# The files git knows; a check that sees none has checked nothing and fails.
if ! listed=$(git ls-files -- '*.c' '*.cpp' '*.h'); then
  echo "format_check: git ls-files failed in $ROOT (needs git and a clone of the project)" >&2
  exit 1
fi
mapfile -t files < <(printf '%s\n' "$listed" | grep -E '^(include|src|hostacl|track|media|tools|gst|tests|bench|fuzz|examples|python)/' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "format_check: no C or C++ sources under git in $ROOT" >&2
  exit 1
fi
if [ "${1:-}" = "--fix" ]; then
  "$CLANG_FORMAT" -i --style=file "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --dry-run --Werror --style=file "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "format_check: ${#bad[@]} of ${#files[@]} files differ from .clang-format (ci/format_check.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format_check: ${#files[@]} files follow .clang-format"
