#!/usr/bin/env bash
# Checks that every C and C++ source of the project is laid out as .clang-format
# says: prints each file that is not and exits 1 if there is any.
#   scripts/format-check.sh         check
#   scripts/format-check.sh --fix   rewrite the files that are not formatted
# The layout depends on the clang-format version: the one scripts/setup.sh
# installs (14) is the reference; CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/format-check.sh [--fix]"; exit 1 ;;
esac

cf="${CLANG_FORMAT:-}"
if [ -z "$cf" ]; then
  cf=clang-format-14
  command -v "$cf" >/dev/null || cf=clang-format
fi
version=$("$cf" --version 2>/dev/null | head -n 1) || { echo "format-check: $cf not found; run scripts/setup.sh"; exit 1; }
if [[ "$version" != *"version 14."* ]]; then
  echo "format-check: $cf is not clang-format 14 ($version); other versions lay code out differently"
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- include src tools tests bench examples python contrib |
                        grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp)$' || true)
[ "${#files[@]}" -gt 0 ] || { echo "format-check: no source files found"; exit 1; }

if [ "$fix" -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 6 "$cf" -i --style=file
  exit 0
fi

# One clang-format per file, six at a time; a file whose formatted text differs
# from the file is printed. A clang-format that fails counts as a difference.
export cf
unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P 6 bash -c \
  'set -o pipefail; "$cf" --style=file "$1" | cmp -s - "$1" || echo "$1"' bash | sort)
if [ -n "$unformatted" ]; then
  echo "$unformatted"
  echo "format-check: $(echo "$unformatted" | wc -l) of ${#files[@]} files are not formatted; scripts/format-check.sh --fix formats them"
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
