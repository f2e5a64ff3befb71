#!/usr/bin/env bash
# Growth of an HFS Plus volume (the growth blockcast and the update plug-in run after a
# restore onto a larger partition, through hfsplus_fixture resize) from 16 MiB to GROW_GIB
# (default 2) beside resize2fs growing an ext4 image by the same amount. Each run is
# followed by an fsync of the image and timed with it; the results are checked first
# (plusverify -n and fsstat's block range; e2fsck -fn and the block count), then PAIRS
# (default 5) interleaved pairs are timed. $1 is the release build directory.
set -uo pipefail
build="$1"
grow_gib=${GROW_GIB:-2}
pairs=${PAIRS:-5}
hfs="$build/imaging/hfsplus"
for t in mkfs.ext4 resize2fs e2fsck dumpe2fs fsstat bc; do
  command -v "$t" >/dev/null || { echo "($t not installed: skipped)"; exit 0; }
done
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
now() { date +%s.%N; }
sectors=$((grow_gib * 1024 * 1024 * 2))

fresh_hfs() {
  rm -f "$root/v.hfs"
  truncate -s 16M "$root/v.hfs"
  "$hfs/plusmake" -v Grow -S 32768 "$root/v.hfs" >/dev/null || exit 1
  truncate -s "${grow_gib}G" "$root/v.hfs"
}
fresh_ext4() {
  rm -f "$root/v.ext4"
  truncate -s 16M "$root/v.ext4"
  mkfs.ext4 -q -F -b 4096 "$root/v.ext4" || exit 1
  truncate -s "${grow_gib}G" "$root/v.ext4"
}
grow_hfs() { "$hfs/hfsplus_fixture" resize "$root/v.hfs" "$sectors" && sync "$root/v.hfs"; }
grow_ext4() { resize2fs -f "$root/v.ext4" "${grow_gib}G" >/dev/null 2>&1 && sync "$root/v.ext4"; }

# The results first: both volumes must span the whole image and check clean.
fresh_hfs; grow_hfs || { echo "HFS Plus growth failed"; exit 1; }
"$hfs/plusverify" -n "$root/v.hfs" | grep -q "appears to be OK" || { echo "plusverify failed"; exit 1; }
want=$((grow_gib * 1024 * 1024 / 4 - 1))
fsstat "$root/v.hfs" | grep -q "Block Range: 0 - $want\$" || { echo "fsstat: wrong size"; exit 1; }
fresh_ext4; grow_ext4 || { echo "resize2fs failed"; exit 1; }
e2fsck -fn "$root/v.ext4" >/dev/null 2>&1 || { echo "e2fsck failed"; exit 1; }
dumpe2fs -h "$root/v.ext4" 2>/dev/null | grep -q "^Block count: *$((want + 1))\$" ||
  { echo "ext4: wrong size"; exit 1; }
echo "both grow to ${grow_gib} GiB and check clean; load: $(cut -d' ' -f1-3 /proc/loadavg)"

ours=() peer=()
for i in $(seq 1 "$pairs"); do
  fresh_hfs; t0=$(now); grow_hfs; t1=$(now); ours+=("$(echo "$t1 - $t0" | bc)")
  fresh_ext4; t0=$(now); grow_ext4; t1=$(now); peer+=("$(echo "$t1 - $t0" | bc)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}"); mp=$(median "${peer[@]}")
echo "HFS Plus growth (s): ${ours[*]}"
echo "resize2fs (s):       ${peer[*]}"
echo "medians: ours $mo s, resize2fs $mp s, ratio $(echo "scale=2; $mo / $mp" | bc)x (aim: at most 2x)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
