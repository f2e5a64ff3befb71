#!/usr/bin/env bash
# velkverify's own checker (--newfsck -n) beside e2fsck -fn on the same trees: a volume
# holding N empty files (1000 per directory, made with velkdev) against an ext4 image of the
# same tree (mkfs.ext4 -d), in the same run: wall time, peak memory, the checker's block-cache
# hit rate, and the time per object (above the empty image) against e2fsck's time per inode.
# Usage: bench/checker_vs_e2fsck.sh [release build dir]   (default build/release)
#   CHK_COUNTS="0 10000 100000" (the default; add 1000000 for the long run).
set -uo pipefail
build="${1:-build/release}"
tools="$build/container-tools/check"
velkdev="$build/tests/support/velkdev/velkdev"
for p in "$tools/velkverify" "$velkdev"; do
  [ -x "$p" ] || { echo "missing $p (build the release preset first)"; exit 1; }
done
command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null || {
  echo "mkfs.ext4 and e2fsck are needed (e2fsprogs)"; exit 1; }
counts="${CHK_COUNTS:-0 10000 100000}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"

measure() {  # prints "seconds peak-KiB status"; the command's output goes to $root/out.txt
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$root/time.txt" "$@" >"$root/out.txt" 2>&1
  local st=$?
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $(tail -1 "$root/time.txt") $st"
}

size_for() {  # 256 MiB up to 10000 files, then 8 KiB per file
  local n=$1 b=$((256 * 1024 * 1024))
  [ $((n * 8192)) -gt $b ] && b=$((n * 8192))
  echo $b
}

printf "%-8s %9s %9s %3s %6s %9s %9s %3s %7s | %9s %9s\n" files chk_s chk_KiB st hit% \
  e2_s e2_KiB st t_ratio chk_us/obj e2_us/ino
base_c="" base_e=""
for n in $counts; do
  bytes=$(size_for "$n")
  img="$root/v.img"
  "$velkdev" newfs "$img" "$bytes" - >/dev/null 2>&1 || { echo "newfs failed"; exit 1; }
  /usr/bin/python3 - "$n" >"$root/cmds.txt" <<'PY'
import sys
n = int(sys.argv[1])
for i in range(n):
    if i % 1000 == 0:
        print("mkdir /d%05d" % (i // 1000))
    print("touch /d%05d/f%07d" % (i // 1000, i))
PY
  [ "$n" != 0 ] && "$velkdev" "$img" batch <"$root/cmds.txt" >/dev/null 2>&1
  read -r c_s c_kib c_st < <(ORVANE_ROOT="$root" measure "$tools/velkverify" --newfsck -n -d /v.img)
  hit=$(awk '/block cache:/ { h=$3; m=$5; if (h + m > 0) printf "%.1f", 100 * h / (h + m) }' "$root/out.txt")
  rm -f "$img"

  rm -rf "$root/files"
  /usr/bin/python3 - "$root/files" "$n" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
os.makedirs(top, exist_ok=True)
for i in range(n):
    d = os.path.join(top, "d%05d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    os.close(os.open(os.path.join(d, "f%07d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
  ext="$root/ext4.img"
  truncate -s "$bytes" "$ext"
  mkfs.ext4 -q -F -N $((n + 4096)) -d "$root/files" "$ext" >/dev/null 2>&1 || {
    echo "mkfs.ext4 -d with $n files failed"; exit 1; }
  rm -rf "$root/files"
  read -r e_s e_kib e_st < <(measure e2fsck -fn "$ext")
  rm -f "$ext"

  [ -z "$base_c" ] && { base_c=$c_s; base_e=$e_s; }
  ratio=$(awk -v a="$c_s" -v b="$e_s" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  per() { awk -v v="$1" -v b="$2" -v n="$n" 'BEGIN { if (n > 0) printf "%.2f", (v - b) * 1e6 / n; else print "-" }'; }
  printf "%-8s %9s %9s %3s %6s %9s %9s %3s %7s | %9s %9s\n" "$n" "$c_s" "$c_kib" "$c_st" \
    "${hit:--}" "$e_s" "$e_kib" "$e_st" "$ratio" "$(per "$c_s" "$base_c")" "$(per "$e_s" "$base_e")"
done
echo "(per object and per inode: above the first row's image, so the first count should be 0)"
