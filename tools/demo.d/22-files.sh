#!/usr/bin/env bash
# File data: copies a host tree (files around a block, a sparse file, a symbolic link, user
# attributes) into a volume with velkdev put, changes it (a write, a truncation, a deletion
# that the next mount releases from the purgatory), reads it back with get, compares it with
# diff and checks the image with velkverify. $1 is the release build directory.
set -uo pipefail
build="$1"
. "$(dirname "$0")/expect.inc"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log" "$root/host/photos"
img="$root/files.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }

echo "-- a host tree"
head -c 4097 /dev/urandom >"$root/host/photos/one-block-and-a-byte.raw"
head -c 3000000 /dev/urandom >"$root/host/photos/big.raw"
printf 'shopping list\n' >"$root/host/notes.txt"
truncate -s 64M "$root/host/disk.sparse"
printf 'middle' | dd of="$root/host/disk.sparse" bs=1 seek=33554432 conv=notrunc 2>/dev/null
ln -s photos/big.raw "$root/host/latest"
setfattr -n user.tag -v holiday "$root/host/photos/big.raw" 2>/dev/null
python3 -c "import os,sys; os.setxattr(sys.argv[1], 'user.thumbnail', os.urandom(3900))" \
  "$root/host/photos/big.raw" 2>/dev/null
(cd "$root/host" && ls -lsR . | sed 's/^/   /')
echo "-- a 256 MiB container with one volume"
expect_ok no_trace "$velkdev" newfs "$img" 256m -
echo "\$ velkdev put host /    (holes stay holes: only the data ranges are written)"
expect_ok q put "$root/host" /
expect_ok q df
echo "\$ velkdev dirsize /    (allocated bytes less holes, entries)"
expect_ok q dirsize /
echo "\$ velkdev cat /notes.txt"
expect_ok q cat /notes.txt
echo "-- changes: a write at offset 14, a truncation to zero, a deletion"
printf 'and milk\n' | q write /notes.txt 14 >/dev/null
pipe_ok "" "${PIPESTATUS[@]}"
printf 'and milk\n' | dd of="$root/host/notes.txt" bs=1 seek=14 conv=notrunc 2>/dev/null
quietly q truncate /photos/one-block-and-a-byte.raw 0
: >"$root/host/photos/one-block-and-a-byte.raw"
quietly q rm /photos/big.raw
rm "$root/host/photos/big.raw"
echo "\$ velkdev cat /notes.txt"
expect_ok q cat /notes.txt
echo "\$ velkdev df    (the mount released the deleted file's blocks from the purgatory)"
expect_ok q df
echo "\$ velkdev get / back; diff -r host back"
quietly q get / "$root/back"
expect_ok diff -r --no-dereference "$root/host" "$root/back"
echo "   sparse file on the host after get: $(du -k "$root/back/disk.sparse" | cut -f1) KiB used of $(($(stat -c %s "$root/back/disk.sparse") / 1024)) KiB"
echo "\$ velkverify -fdn /files.img"
ORVANE_ROOT="$root" expect_ok no_trace "$velkverify" -fdn /files.img
demo_end
