#!/usr/bin/env bash
# The main job of a fresh machine: builds the release preset and shows the system at work.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
demo_dir=tools/demo.d
shown=0
if [ -d "$demo_dir" ]; then
  for step in "$demo_dir"/*.sh; do
    [ -e "$step" ] || continue
    echo "== $(basename "$step" .sh)"
    bash "$step" build/release
    shown=1
  done
fi
[ $shown = 1 ] || echo "Nothing to show yet: see README.md, 'What the system does not do yet'."
