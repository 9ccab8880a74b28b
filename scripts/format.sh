#!/usr/bin/env bash
# Formats every C, C++ and CUDA source of the tree with the root .clang-format.
# --check: change nothing, list the files that are not formatted and exit non-zero if any.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run --Werror)
git ls-files -co --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.cu' '*.cuh' |
  grep -v '^build/' | xargs -r clang-format "${mode[@]}" --style=file
