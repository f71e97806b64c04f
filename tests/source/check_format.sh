#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it with
# the tree's .clang-format; prints the files and how to fix them.
#   check_format.sh CLANG_FORMAT SOURCE_ROOT
set -euo pipefail
clang_format=$1
cd "$2"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
else
  mapfile -t files < <(find . -path './build*' -prune -o -path ./.git -prune -o \
                        \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print | sort)
fi
existing=()
for file in "${files[@]}"; do [ -f "$file" ] && existing+=("$file"); done  # not deleted in the work tree

# One run over all files; each finding names its file first.
status=0
findings=$("$clang_format" --dry-run --Werror "${existing[@]}" 2>&1) || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$findings" |
                           sort -u)
if [ "${#unformatted[@]}" -gt 0 ]; then
  printf 'not formatted: %s\n' "${unformatted[@]}"
  echo "run: $clang_format -i ${unformatted[*]}"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "$clang_format failed:"
  echo "$findings"
  exit 1
fi
echo "${#existing[@]} C++ files formatted"
