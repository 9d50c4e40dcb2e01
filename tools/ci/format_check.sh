#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format (nothing is changed).
#   tools/ci/format_check.sh          check; non-zero status and the files that differ
#   tools/ci/format_check.sh --fix    rewrite them in place
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' | grep -E '^(include|src|hostacl|track|media|gst|tools|tests|bench|fuzz|examples|python)/')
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
  echo "format_check: ${#bad[@]} of ${#files[@]} files differ from .clang-format (tools/ci/format_check.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format_check: ${#files[@]} files follow .clang-format"
