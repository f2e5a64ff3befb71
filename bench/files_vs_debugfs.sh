#!/usr/bin/env bash
# File data through velkdev beside debugfs writing into an ext4 image, in the same run:
# sequential writes of a file in 4 KiB and 1 MiB writes, random-order writes of 4 KiB and
# 1 MiB (velkdev only: debugfs writes a host file whole), a read of the whole file, and a
# tree of many small files copied in (velkdev put beside mke2fs -d). Wall times and ratios
# (ours / theirs, below 1 is faster).
# Usage: bench/files_vs_debugfs.sh [release build dir] [file size] [files in the tree]
# (defaults build/release, 1g, 10000).
set -uo pipefail
build="${1:-build/release}"
size="${2:-1g}"
nfiles="${3:-10000}"
velkdev="$build/tests/support/velkdev/velkdev"
[ -x "$velkdev" ] || { echo "missing $velkdev (build the release preset first)"; exit 1; }
command -v debugfs >/dev/null && command -v mke2fs >/dev/null || { echo "e2fsprogs missing"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
bytes=$(numfmt --from=iec "${size^^}")
img_size=$(( bytes * 2 + 512 * 1024 * 1024 ))

secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || { echo fail; return; }; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
row() { awk -v w="$1" -v o="$2" -v t="$3" 'BEGIN { r = (t > 0 && o != "fail" && t != "fail") ? sprintf("%.2f", o / t) : "-"; printf "%-34s %10s %10s %8s\n", w, o, t, r }'; }
fresh_ours() { rm -f "$root/v.img"; "$velkdev" newfs "$root/v.img" "$img_size" - >/dev/null 2>&1; }
fresh_ext4() { rm -f "$root/e.img"; truncate -s "$img_size" "$root/e.img"; mke2fs -q -F -t ext4 "$root/e.img"; }

head -c "$bytes" /dev/urandom >"$root/data"
printf "%-34s %10s %10s %8s\n" "work ($size file)" velkdev debugfs ratio
fresh_ext4
t_ext=$(secs debugfs -w -R "write $root/data data" "$root/e.img")
for chunk in 4096 1048576; do
  fresh_ours
  t=$(secs "$velkdev" "$root/v.img" fill /data "$bytes" "$chunk" seq)
  row "sequential write, $chunk-byte writes" "$t" "$t_ext"
done
for chunk in 4096 1048576; do
  fresh_ours
  t=$(secs "$velkdev" "$root/v.img" fill /data "$bytes" "$chunk" rand)
  row "random-order write, $chunk-byte" "$t" "-"
done
fresh_ours
"$velkdev" "$root/v.img" write /data 0 <"$root/data" >/dev/null 2>&1
t=$(secs sh -c "'$velkdev' '$root/v.img' cat /data >'$root/out'")
t_ext=$(secs debugfs -R "dump data $root/out.e" "$root/e.img")
row "read of the whole file" "$t" "$t_ext"
cmp -s "$root/data" "$root/out" || echo "   (velkdev read back different bytes!)"

mkdir -p "$root/tree"
for ((i = 0; i < nfiles; i++)); do
  d="$root/tree/d$((i / 100))"
  [ -d "$d" ] || mkdir "$d"
  printf 'file %d\n' "$i" >"$d/f$i"
done
fresh_ours
t=$(secs "$velkdev" "$root/v.img" put "$root/tree" /)
rm -f "$root/e.img"; truncate -s "$img_size" "$root/e.img"
t_ext=$(secs mke2fs -q -F -t ext4 -d "$root/tree" "$root/e.img")
printf "%-34s %10s %10s %8s\n" "tree copy-in ($nfiles files)" velkdev "mke2fs -d" ratio
row "put / mke2fs -d" "$t" "$t_ext"
