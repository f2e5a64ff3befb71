#!/usr/bin/env bash
# velkverify -fdn beside e2fsck -fn on like data: a container whose object map holds N
# mappings against an ext4 image holding N files (mkfs.ext4 -d), in the same run, with the
# wall time and peak memory of each and what one more object costs (time and memory above
# the empty image, divided by N).
# Usage: bench/velkverify_vs_e2fsck.sh [release build dir]   (default build/release)
#   VV_COUNTS="0 10000 100000 1000000" (the default) chooses the object counts.
set -uo pipefail
build="${1:-build/release}"
tools="$build/container-tools/check"
for p in "$tools/velkverify" "$tools/checker_fixture"; do
  [ -x "$p" ] || { echo "missing $p (build the release preset first)"; exit 1; }
done
command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null || {
  echo "mkfs.ext4 and e2fsck are needed (e2fsprogs)"; exit 1; }
counts="${VV_COUNTS:-0 10000 100000 1000000}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"

# Runs a command under GNU time (for the peak memory); prints "seconds peak-KiB status",
# the seconds from the nanosecond clock.
measure() {
  local out="$root/time.txt" t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$out" "$@" >/dev/null 2>&1
  local st=$?
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $(tail -1 "$out") $st"
}

# Image size for n objects: 1 GiB up to 100000, then 16 KiB per object.
size_for() {
  local n=$1 b=$((1024 * 1024 * 1024))
  [ $((n * 16384)) -gt $b ] && b=$((n * 16384))
  echo $b
}

# A tree of n empty files, 1000 per directory, for mkfs.ext4 -d.
make_files() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
os.makedirs(top, exist_ok=True)
for i in range(n):
    d = os.path.join(top, "d%05d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    os.close(os.open(os.path.join(d, "f%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
}

per() {  # (value - base) / n with a unit scale, or "-" for n = 0
  awk -v v="$1" -v b="$2" -v n="$3" -v k="$4" 'BEGIN {
    if (n > 0) printf "%.2f", (v - b) * k / n; else print "-" }'
}

printf "%-9s %9s %9s %4s %9s %9s %4s %7s %7s | %9s %9s %9s %9s\n" objects vv_s vv_KiB st \
  e2_s e2_KiB st t_ratio m_ratio vv_us/obj vv_B/obj e2_us/obj e2_B/obj
vb_s="" vb_k="" eb_s="" eb_k=""
for n in $counts; do
  bytes=$(size_for "$n")
  ext="$root/ext4.img"
  rm -rf "$root/files"
  make_files "$root/files" "$n"
  truncate -s "$bytes" "$ext"
  mkfs.ext4 -q -F -N $((n + 4096)) -d "$root/files" "$ext" >/dev/null 2>&1 || {
    echo "mkfs.ext4 -d with $n files failed"; exit 1; }
  rm -rf "$root/files"
  read -r e_s e_kib e_st < <(measure e2fsck -fn "$ext")
  rm -f "$ext"

  img="$root/c.img"
  "$tools/checker_fixture" make "$img" "$bytes" >/dev/null 2>&1 || { echo "make failed"; exit 1; }
  if [ "$n" != 0 ]; then
    "$tools/checker_fixture" omap-fill "$img" "$n" >/dev/null 2>&1 || {
      echo "omap-fill $n failed"; exit 1; }
  fi
  read -r v_s v_kib v_st < <(ORVANE_ROOT="$root" measure "$tools/velkverify" -fdn /c.img)
  rm -f "$img"

  [ -z "$vb_s" ] && { vb_s=$v_s; vb_k=$v_kib; eb_s=$e_s; eb_k=$e_kib; }
  t_ratio=$(awk -v a="$v_s" -v b="$e_s" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  m_ratio=$(awk -v a="$v_kib" -v b="$e_kib" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf "%-9s %9s %9s %4s %9s %9s %4s %7s %7s | %9s %9s %9s %9s\n" "$n" "$v_s" "$v_kib" \
    "$v_st" "$e_s" "$e_kib" "$e_st" "$t_ratio" "$m_ratio" \
    "$(per "$v_s" "$vb_s" "$n" 1000000)" "$(per "$v_kib" "$vb_k" "$n" 1024)" \
    "$(per "$e_s" "$eb_s" "$n" 1000000)" "$(per "$e_kib" "$eb_k" "$n" 1024)"
done
echo "(per object: above the first row's image, so the first count should be 0)"
