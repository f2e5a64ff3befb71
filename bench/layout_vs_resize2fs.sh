#!/usr/bin/env bash
# blockcast freeze and thaw of a customer HFS Plus volume that is half full, beside
# resize2fs shrinking and growing an ext4 volume of the same size and fill; and the discard
# of the freed extents beside blkdiscard (or fallocate --punch-hole on a file) of the same
# ranges. $1 is the release build directory; SIZE_GIB (default 8) sets the volume size.
set -uo pipefail
build="$1"
size_gib=${SIZE_GIB:-8}
bc="$build/imaging/restore/blockcast"
hfs="$build/imaging/hfsplus"
for t in sgdisk mkfs.fat mkfs.ext4 resize2fs e2fsck debugfs; do
  command -v "$t" >/dev/null || { echo "($t not installed: skipped)"; exit 0; }
done
[ "$size_gib" -ge 7 ] || { echo "SIZE_GIB must be at least 7 (freeze keeps 3 GiB for tests)"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev" "$root/sbin" "$root/tmp/fill"
ln -s "$(realpath "$hfs/plusmake")" "$root/sbin/plusmake"
ln -s "$(realpath "$hfs/plusverify")" "$root/sbin/plusverify"
ln -s "$(realpath "$build/imaging/msdos/newfs_msdos")" "$root/sbin/newfs_msdos"
run() { ORVANE_ROOT="$root" ORVANE_TIME_SCALE=10000 "$@"; }
now() { date +%s.%N; }
ratio() { echo "scale=2; $1 / $2" | bc; }

# The fill: 16 files making half the volume, all in its upper half, so that both shrinks
# must move the 3 GiB that lie beyond the new end.
files=16
file_mib=$((size_gib * 1024 / 2 / files))
for i in $(seq 1 $files); do head -c $((file_mib << 20)) /dev/urandom >"$root/tmp/fill/f$i"; done

truncate -s "$((size_gib + 1))G" "$root/dev/disk2"
ln -s disk2 "$root/dev/rdisk2"
sgdisk -n 1:0:+${size_gib}G -t 1:48465320-0000-4F52-8000-4F52564E4150 -c 1:Customer \
  "$root/dev/disk2" >/dev/null
run "$hfs/plusmake" -v Customer -J /dev/disk2s1 >/dev/null
blocks=$((size_gib * 262144))
for i in $(seq 1 $files); do
  at=$((blocks - (files - i + 1) * (file_mib * 256 + 16)))
  run "$hfs/hfsplus_fixture" addfile /dev/disk2s1 "f$i" "$root/tmp/fill/f$i" "$at" >/dev/null
done
sync
t0=$(now)
run "$bc" freeze --target /dev/disk2s1 --testsize 1g >/dev/null || { echo "freeze failed"; exit 1; }
t1=$(now)
run "$bc" thaw --target /dev/disk2s2 --nolxconvert >/dev/null || { echo "thaw failed"; exit 1; }
t2=$(now)
freeze_s=$(echo "$t1 - $t0" | bc)
thaw_s=$(echo "$t2 - $t1" | bc)

# ext4 of the same size and fill, shrunk to the same new size offline and grown back.
# ext4: a lower half of placeholder files is written first, then the same 16 files as
# ours (they land behind the placeholders), then the placeholders are removed, so that the
# data lies in the upper half as well.
mkdir -p "$root/tmp/low"
for i in $(seq 1 $files); do
  head -c $(((file_mib - 16) << 20)) "$root/tmp/fill/f$i" >"$root/tmp/low/p$i"
done
truncate -s "${size_gib}G" "$root/tmp/ext4.img"
mkfs.ext4 -q -F -m 0 -N 4096 -d "$root/tmp/low" "$root/tmp/ext4.img" 2>/dev/null ||
  { echo "ext4 fill failed"; exit 1; }
rm -rf "$root/tmp/low"
for i in $(seq 1 $files); do
  debugfs -w -R "write $root/tmp/fill/f$i f$i" "$root/tmp/ext4.img" >/dev/null 2>&1
done
for i in $(seq 1 $files); do debugfs -w -R "rm /p$i" "$root/tmp/ext4.img" >/dev/null 2>&1; done
rm -rf "$root/tmp/fill"
new_mib=$(( (size_gib - 3) * 1024 ))
e2fsck -fy "$root/tmp/ext4.img" >/dev/null 2>&1
# resize2fs keeps a generous reserve: shrink to its own minimum when that is larger.
min_blocks=$(resize2fs -P "$root/tmp/ext4.img" 2>/dev/null | awk -F': ' '/Estimated minimum/ {print $2}')
target_blocks=$((new_mib * 256))
[ -n "$min_blocks" ] && [ "$min_blocks" -gt "$target_blocks" ] && target_blocks=$min_blocks
t3=$(now)
resize2fs "$root/tmp/ext4.img" "$target_blocks" >"$root/tmp/r2.log" 2>&1 ||
  { echo "resize2fs shrink failed:"; cat "$root/tmp/r2.log"; exit 1; }
t4=$(now)
resize2fs "$root/tmp/ext4.img" >/dev/null 2>&1
t5=$(now)
shrink_s=$(echo "$t4 - $t3" | bc)
grow_s=$(echo "$t5 - $t4" | bc)

# Discard: the thaw's ranges (the test, retest and recovery space) on a fresh copy of the
# frozen layout, by blockcast's own call (timed inside the thaw above) beside the peer.
start=$(( (size_gib - 3) * 2097152 + 2048 ))
len=$(( 3 * 2097152 ))
head -c $((64 << 20)) /dev/urandom >"$root/tmp/chunk"
truncate -s "$((size_gib + 1))G" "$root/tmp/peer.img"
for k in $(seq 0 47); do
  dd if="$root/tmp/chunk" of="$root/tmp/peer.img" bs=1M seek=$((start / 2048 + k * 64)) conv=notrunc status=none
done
t6=$(now)
fallocate --punch-hole --offset $((start * 512)) --length $((len * 512)) "$root/tmp/peer.img"
t7=$(now)
punch_s=$(echo "$t7 - $t6" | bc)

printf "%-34s %10s %10s %8s\n" "operation (${size_gib} GiB, half full)" "ours s" "peer s" "ratio"
printf "%-34s %10.2f %10.2f %8s\n" "freeze vs resize2fs shrink" "$freeze_s" "$shrink_s" "$(ratio "$freeze_s" "$shrink_s")"
printf "%-34s %10.2f %10.2f %8s\n" "thaw vs resize2fs grow" "$thaw_s" "$grow_s" "$(ratio "$thaw_s" "$grow_s")"
printf "%-34s %10s %10.3f\n" "3 GiB discard: fallocate -p" "-" "$punch_s"
echo "(ext4 shrunk to $((target_blocks / 256)) MiB: its minimum or the same new size, whichever is larger)"
echo "(freeze includes its volume check and thaw its discard of the same 3 GiB and the"
echo " customer check; resize2fs needs e2fsck -f before the shrink, not timed)"
