#!/usr/bin/env bash
# nx_format beside mkfs.ext4 (and mkfs.btrfs when installed): wall time and bytes written
# (blocks the sparse image holds afterwards) on sparse images of 1 GiB, 1 TiB and 16 TiB,
# in the same run. Usage: bench/nx_format_vs_mkfs.sh [release build dir] (default build/release)
set -uo pipefail
build="${1:-build/release}"
mk="$build/tests/support/nxfixture/nx_mkimage"
[ -x "$mk" ] || { echo "missing $mk (build the release preset first)"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

# Prints "seconds bytes" for one formatter run on a fresh sparse image of the given size.
run() {
  local size=$1; shift
  local img="$root/img"
  rm -f "$img"
  # A file system whose files stop just short of 16 TiB gets the largest size it allows.
  truncate -s "$size" "$img" 2>/dev/null || truncate -s "$(( $(numfmt --from=iec "$size") - 4096 ))" "$img"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" "$img" >/dev/null 2>&1 || { echo "failed -"; return; }
  sync "$img"
  t1=$(date +%s.%N)
  local bytes
  bytes=$(( $(stat -c %b "$img") * $(stat -c %B "$img") ))
  awk -v a="$t0" -v b="$t1" -v n="$bytes" 'BEGIN { printf "%.3f %d\n", b - a, n }'
  rm -f "$img"
}

nx() { "$mk" "$1" "$(stat -c %s "$1")" -; }
ext4() { mkfs.ext4 -q -F "$1"; }
btrfs() { mkfs.btrfs -q -f "$1"; }

printf "%-6s %-12s %10s %14s %10s %10s\n" size tool seconds bytes "t/nx" "bytes/nx"
for size in 1G 1T 16T; do
  read -r nt nb < <(run "$size" nx)
  printf "%-6s %-12s %10s %14s %10s %10s\n" "$size" nx_format "$nt" "$nb" 1.00 1.00
  for tool in ext4 btrfs; do
    command -v "mkfs.$tool" >/dev/null || { echo "$size mkfs.$tool not installed"; continue; }
    read -r t b < <(run "$size" "$tool")
    if [ "$t" = failed ]; then echo "$size mkfs.$tool failed"; continue; fi
    awk -v s="$size" -v tool="mkfs.$tool" -v t="$t" -v b="$b" -v nt="$nt" -v nb="$nb" \
      'BEGIN { printf "%-6s %-12s %10s %14s %10.2f %10.2f\n", s, tool, t, b, t / nt, b / nb }'
  done
done
