#!/usr/bin/env bash
# Checks the C and C++ files against .clang-format. Files written before the check existed are
# listed in .clang-format-pending until they are next changed; every other file must be clean.
# Usage: scripts/check-format.sh            check
#        scripts/check-format.sh --fix FILE...  format the named files and drop them from the list
set -euo pipefail
cd "$(dirname "$0")/.."
pending=.clang-format-pending
scripts/install-deps.sh format

if [[ "${1:-}" == "--fix" ]]; then
  shift
  clang-format -i "$@"
  if [[ -f "$pending" ]]; then
    grep -vxF -f <(printf '%s\n' "$@") "$pending" > "$pending.new" || true
    mv "$pending.new" "$pending"
  fi
  exit 0
fi

mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -vxF -f <(cat "$pending" 2>/dev/null; echo /) || true)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "format: no files to check"
  exit 0
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "format: ${#files[@]} files clean (pending: $(grep -c . "$pending" 2>/dev/null || echo 0))"
else
  echo "format: run scripts/check-format.sh --fix on the files above" >&2
  exit 1
fi
