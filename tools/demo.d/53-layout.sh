#!/usr/bin/env bash
# blockcast layout verbs: freezes a customer HFS Plus partition for a test system (its data
# moved below the new end), then thaws it back, on a simulated 8 GiB disk (a sparse file).
# $1 is the release build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
bc="$build/imaging/restore/blockcast"
hfs="$build/imaging/hfsplus"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
for t in sgdisk mkfs.fat; do
  command -v "$t" >/dev/null || { echo "   ($t not installed: skipped)"; exit 0; }
done
mkdir -p "$root/dev" "$root/sbin" "$root/tmp"
ln -s "$(realpath "$hfs/plusmake")" "$root/sbin/plusmake"
ln -s "$(realpath "$hfs/plusverify")" "$root/sbin/plusverify"
ln -s "$(realpath "$build/imaging/msdos/newfs_msdos")" "$root/sbin/newfs_msdos"
run() { ORVANE_ROOT="$root" ORVANE_TIME_SCALE=100 "$@"; }

echo "-- /dev/disk2: 8 GiB, GPT with an EFI partition and the customer's HFS Plus volume"
truncate -s 8G "$root/dev/disk2"
ln -s disk2 "$root/dev/rdisk2"
sgdisk -n 1:0:+200M -t 1:EF00 -c 1:EFI -n 2:0:0 -t 2:48465320-0000-4F52-8000-4F52564E4150 \
  -c 2:Customer "$root/dev/disk2" >/dev/null
run "$hfs/plusmake" -v Customer -J /dev/disk2s2 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
head -c 4000000 /dev/urandom >"$root/tmp/photo.bin"
id=$(run "$hfs/hfsplus_fixture" addfile /dev/disk2s2 photo.bin "$root/tmp/photo.bin" 1900000)
echo "   photo.bin (id $id) stored at allocation block 1900000, beyond where freeze will cut"

echo "\$ blockcast freeze --target /dev/disk2s2 --testsize 1g"
run "$bc" freeze --target /dev/disk2s2 --testsize 1g 2>&1 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
sgdisk -p "$root/dev/disk2" | tail -6 | sed 's/^/   /'

echo "\$ plusverify -n /dev/disk2s3   (the new test volume)"
run "$hfs/plusverify" -n /dev/disk2s3 | tail -1 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"

echo "\$ blockcast thaw --target /dev/disk2s3   (converting is the default; not available here)"
# A digest of the map areas, the customer volume's metadata and the test partition's head.
digest() {
  { dd if="$root/dev/disk2" bs=1M count=64 status=none
    dd if="$root/dev/disk2" bs=1M skip=5120 count=16 status=none
    tail -c 1M "$root/dev/disk2"; } | sha256sum | cut -c1-16
}
before=$(digest)
run "$bc" thaw --target /dev/disk2s3 2>&1 | sed 's/^/   /'
check_status 1 "${PIPESTATUS[0]}"
after=$(digest)
echo "   digest of the disk's metadata before $before, after $after"
[ "$before" = "$after" ] || demo_fail "the refused thaw changed the disk"

echo "\$ blockcast thaw --target /dev/disk2s3 --nolxconvert"
run "$bc" thaw --target /dev/disk2s3 --nolxconvert 2>&1 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
sgdisk -p "$root/dev/disk2" | tail -3 | sed 's/^/   /'
if command -v icat >/dev/null; then
  if icat -o 411648 "$root/dev/disk2" "$id" | cmp - "$root/tmp/photo.bin"; then
    echo "   photo.bin read back with sleuthkit's icat: unchanged"
  else
    demo_fail "photo.bin does not read back unchanged"
  fi
fi
echo "   space the sparse disk file uses: $(du -h "$root/dev/disk2" | cut -f1)"
demo_end
