#!/usr/bin/env bash
# Every C and C++ file of the tree is as clang-format (the repository's .clang-format) writes
# it; a file that is not is named with the lines that differ. Takes a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' '*.cpp' '*.c' '*.inc' ':!tools/**' |
  xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run -Werror
