#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program, each of which prints its own
# figures beside those of its peer tools (liblz4, zlib, libdeflate, std::map, memcpy, ...)
# and their ratios. Usage: bench/run_all.sh [name-filter]   e.g. bench/run_all.sh codec
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
mapfile -t benches < <(find build/release -type f -executable -name '*_bench' | sort)
for b in "${benches[@]}"; do
  name=$(basename "$b")
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo "===== $name"
  "$b" --benchmark_min_time=0.2 || echo "($name exited with $?)"
done
for s in bench/*.sh; do
  [ "$(basename "$s")" = run_all.sh ] && continue
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh)
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo "===== $name"
  bash "$s" build/release || echo "($name exited with $?)"
done
