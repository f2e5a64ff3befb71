#!/usr/bin/env bash
# blockcast beside dd (and partclone when installed) on a loop device: a 1 GiB FAT32 volume
# half filled, restored as a raw ("PLRW") and a compressed used-block ("PLIM --used") image,
# against dd bs=1M oflag=direct conv=fsync of the raw volume and partclone.restore of a
# partclone.fat32 image; verify against sha1sum of the device. Prints the seconds and the
# ratios (>1 means blockcast is faster). Needs root and loop devices.
# Usage: bench/blockcast_vs_dd.sh [release build dir] (default build/release)
set -uo pipefail
build="${1:-build/release}"
bc="$build/imaging/restore/blockcast"
mk="$build/tests/support/imgfixture/img_mkimage"
for x in "$bc" "$mk"; do [ -x "$x" ] || { echo "missing $x (build the release preset first)"; exit 1; }; done
for t in losetup sgdisk mkfs.fat mcopy sha1sum; do
  command -v "$t" >/dev/null || { echo "($t not installed: skipped)"; exit 0; }
done
[ "$(id -u)" -eq 0 ] && losetup -f >/dev/null 2>&1 || { echo "(loop devices unavailable: skipped)"; exit 0; }
root="$(mktemp -d)"
loop=""
cleanup() { [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root/dev" "$root/tmp"

vol="$root/tmp/vol.raw"
truncate -s 1G "$vol"
mkfs.fat -F 32 "$vol" >/dev/null
for i in 1 2 3 4; do
  head -c $((128 << 20)) /dev/urandom >"$root/tmp/f$i"
  mcopy -i "$vol" "$root/tmp/f$i" "::/f$i"
  rm "$root/tmp/f$i"
done
"$mk" --format PLRW "$vol" "$root/tmp/raw.img"
"$mk" --format PLIM --used "$vol" "$root/tmp/used.img"

truncate -s 1100M "$root/tmp/disk"
sgdisk -n 1:2048:+1G -t 1:0700 "$root/tmp/disk" >/dev/null
loop=$(losetup --find --show "$root/tmp/disk")
ln -s "$loop" "$root/dev/disk2"
ln -s "$loop" "$root/dev/rdisk2"

secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}'; }
restore() { ORVANE_ROOT="$root" "$bc" restore --source "$1" --target /dev/disk2s1 --erase --noprompt --noverify; sync; }
verify() { ORVANE_ROOT="$root" "$bc" verify --source /tmp/raw.img --target /dev/disk2s1; }

t_dd=$(secs dd if="$vol" of="$loop" bs=1M seek=1 oflag=direct conv=fsync)
t_raw=$(secs restore /tmp/raw.img)
t_used=$(secs restore /tmp/used.img)
t_sha=$(secs sh -c "dd if=$loop bs=1M skip=1 count=1024 status=none | sha1sum")
t_ver=$(secs verify)
printf "%-34s %8s s\n" "dd bs=1M oflag=direct conv=fsync" "$t_dd" "blockcast PLRW" "$t_raw" \
  "blockcast PLIM used blocks" "$t_used" "sha1sum of the partition" "$t_sha" "blockcast verify" "$t_ver"
awk -v d="$t_dd" -v r="$t_raw" -v s="$t_sha" -v v="$t_ver" 'BEGIN {
  printf "raw restore vs dd: %.2fx (aim >= 0.9)\nverify vs sha1sum: %.2fx (aim >= 0.8)\n", d/r, s/v }'
if command -v partclone.fat32 >/dev/null && command -v partclone.restore >/dev/null; then
  partclone.fat32 -c -s "$vol" -o "$root/tmp/pc.img" >/dev/null 2>&1
  t_pc=$(secs partclone.restore -s "$root/tmp/pc.img" -o "$loop")
  awk -v p="$t_pc" -v u="$t_used" 'BEGIN { printf "partclone.restore: %.3f s; used-block vs partclone: %.2fx (aim >= 1)\n", p, p/u }'
else
  echo "(partclone not installed: used-block comparison skipped)"
fi
