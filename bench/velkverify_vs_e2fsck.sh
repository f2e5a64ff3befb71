#!/usr/bin/env bash
# velkverify -fdn beside e2fsck -fn: wall time and peak memory on sparse container images of
# 1 GiB and 100 GiB with growing object maps, and on an ext4 image of the same size, in the
# same run. Usage: bench/velkverify_vs_e2fsck.sh [release build dir]   (default build/release)
set -uo pipefail
build="${1:-build/release}"
tools="$build/container-tools/check"
for p in "$tools/velkverify" "$tools/checker_fixture"; do
  [ -x "$p" ] || { echo "missing $p (build the release preset first)"; exit 1; }
done
command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null || {
  echo "mkfs.ext4 and e2fsck are needed (e2fsprogs)"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"

# Runs a command under GNU time; prints "seconds peak-KiB status".
measure() {
  local out="$root/time.txt"
  /usr/bin/time -f "%e %M" -o "$out" "$@" >/dev/null 2>&1
  local st=$?
  echo "$(cat "$out" | tail -1) $st"
}

printf "%-10s %-10s %10s %10s %6s   %10s %10s %6s   %8s\n" size mappings vv_s vv_KiB vv_st \
  e2fsck_s e2fsck_KiB e2_st time_ratio
for size in 1 100; do
  bytes=$((size * 1024 * 1024 * 1024))
  ext="$root/ext4.img"
  truncate -s "$bytes" "$ext"
  mkfs.ext4 -q -F "$ext" >/dev/null 2>&1
  read -r e_s e_kib e_st < <(measure e2fsck -fn "$ext")
  rm -f "$ext"
  for maps in 0 10000 100000 1000000; do
    [ "$size" = 1 ] && [ "$maps" = 1000000 ] && continue
    img="$root/c.img"
    "$tools/checker_fixture" make "$img" "$bytes" >/dev/null 2>&1 || { echo "make failed"; exit 1; }
    if [ "$maps" != 0 ]; then
      "$tools/checker_fixture" omap-fill "$img" "$maps" >/dev/null 2>&1 || {
        echo "omap-fill $maps failed"; exit 1; }
    fi
    read -r v_s v_kib v_st < <(ORVANE_ROOT="$root" measure "$tools/velkverify" -fdn /c.img)
    ratio=$(awk -v a="$v_s" -v b="$e_s" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf "%-10s %-10s %10s %10s %6s   %10s %10s %6s   %8s\n" "${size}GiB" "$maps" "$v_s" \
      "$v_kib" "$v_st" "$e_s" "$e_kib" "$e_st" "$ratio"
    rm -f "$img"
  done
done
