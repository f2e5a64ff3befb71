#!/usr/bin/env bash
# blockcast: images a FAT32 volume, restores it onto a simulated GPT disk and verifies it,
# then shows the refusals a user meets (a missing source, a disk of another size, a declined
# erase question), each with its expected status. $1 is the release build directory.
set -uo pipefail
source "$(dirname "$0")/expect.inc"
build="$1"
bc="$build/imaging/restore/blockcast"
mk="$build/tests/support/imgfixture/img_mkimage"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev" "$root/tmp"
for t in sgdisk mkfs.fat mcopy; do
  command -v "$t" >/dev/null || { echo "   ($t not installed: skipped)"; exit 0; }
done

echo "-- a 40 MiB FAT32 volume with one file, made into a compressed disk image"
truncate -s 40M "$root/tmp/vol.raw"
mkfs.fat -F 32 -n DEMO "$root/tmp/vol.raw" >/dev/null
head -c 3000000 /dev/urandom >"$root/tmp/file.bin"
mcopy -i "$root/tmp/vol.raw" "$root/tmp/file.bin" ::/file.bin
"$mk" "$root/tmp/vol.raw" "$root/tmp/vol.img"
ls -l "$root/tmp/vol.raw" "$root/tmp/vol.img" | awk '{print "   " $5 "  " $9}' | sed "s|$root||"

echo "-- the simulated disk /dev/disk2: 64 MiB, a GPT with two partitions"
truncate -s 64M "$root/dev/disk2"
ln -s disk2 "$root/dev/rdisk2"
sgdisk -n 1:0:+40M -t 1:0700 -c 1:Data -n 2:0:0 -t 2:AF00 -c 2:Rest "$root/dev/disk2" >/dev/null

export ORVANE_ROOT="$root"
echo "\$ blockcast restore --source /tmp/vol.img --target /dev/disk2s1 --erase --noprompt"
expect_ok "$bc" restore --source /tmp/vol.img --target /dev/disk2s1 --erase --noprompt

echo "\$ blockcast verify --source /tmp/vol.img --target /dev/disk2s1"
expect_ok "$bc" verify --source /tmp/vol.img --target /dev/disk2s1

echo "\$ blockcast restore --source /tmp/none.img --target /dev/disk2s1 --erase --noprompt"
expect_status 1 "$bc" restore --source /tmp/none.img --target /dev/disk2s1 --erase --noprompt
echo "\$ blockcast restore --source /tmp/vol.img --target /dev/disk2 --erase --noprompt    (64 MiB)"
expect_status 1 "$bc" restore --source /tmp/vol.img --target /dev/disk2 --erase --noprompt
echo "\$ echo n | blockcast restore --source /tmp/vol.img --target /dev/disk2s1 --erase"
expect_ok sh -c 'echo n | "$0" restore --source /tmp/vol.img --target /dev/disk2s1 --erase' "$bc"

echo "-- the disk's map afterwards (sgdisk -p) and the restored volume (cmp)"
sgdisk -p "$root/dev/disk2" | tail -3 | sed 's/^/   /'
dd if="$root/dev/disk2" bs=512 skip=2048 count=81920 status=none | cmp - "$root/tmp/vol.raw" &&
  echo "   partition 1 equals the volume" || demo_fail "partition 1 differs from the volume"
demo_end
