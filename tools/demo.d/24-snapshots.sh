#!/usr/bin/env bash
# Snapshots, clones, block-out and revert: writes files into a volume, takes a snapshot,
# changes and deletes files, reads both states back, clones a file, moves every block out of
# the upper part of the container, reverts to the snapshot and checks the image with
# velkverify. $1 is the release build directory.
set -uo pipefail
build="$1"
. "$(dirname "$0")/expect.inc"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
img="$root/snap.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }

echo "-- a 64 MiB container; a 20 MiB filler first, so that the files land higher up"
expect_ok no_trace "$velkdev" newfs "$img" 64m -
head -c $((20 * 1024 * 1024)) /dev/zero | q write /filler 0 >/dev/null
pipe_ok "" "${PIPESTATUS[@]}"
printf 'first draft\n' | q write /notes.txt 0 >/dev/null
pipe_ok "" "${PIPESTATUS[@]}"
head -c 400000 /dev/urandom >"$root/photo.bin"
quietly q write /photo.bin 0 <"$root/photo.bin"
quietly q rm /filler
echo "\$ velkdev snap create monday"
expect_ok q snap create monday
echo "-- notes.txt rewritten, photo.bin deleted"
printf 'second draft, much longer\n' | q write /notes.txt 0 >/dev/null
pipe_ok "" "${PIPESTATUS[@]}"
quietly q rm /photo.bin
echo "\$ velkdev cat /notes.txt"
expect_ok q cat /notes.txt
echo "\$ velkdev at monday cat /notes.txt    (read at the snapshot)"
expect_ok q at monday cat /notes.txt
echo "\$ velkdev at monday cat /photo.bin | cmp - photo.bin"
q at monday cat /photo.bin | cmp - "$root/photo.bin"
pipe_ok "same bytes as before the deletion" "${PIPESTATUS[@]}"
echo "\$ velkdev snap rename monday mon; velkdev snap list"
quietly q snap rename monday mon
expect_ok q snap list
echo "\$ velkdev snap delete mon    (its blocks go back once the files no longer need them)"
q df | sed 's/^/   before: /'
pipe_ok "" "${PIPESTATUS[@]}"
expect_ok q snap delete mon
q df | sed 's/^/   after:  /'
pipe_ok "" "${PIPESTATUS[@]}"
echo "-- a new snapshot, then a clone of notes.txt (no data copied) and a change of the copy"
expect_ok q snap create tuesday
expect_ok q clone /notes.txt /notes-copy.txt
printf 'EDITED' | q write /notes-copy.txt 0 >/dev/null
pipe_ok "" "${PIPESTATUS[@]}"
echo "\$ velkdev cat /notes.txt; velkdev cat /notes-copy.txt"
expect_ok q cat /notes.txt
expect_ok q cat /notes-copy.txt
echo "\$ velkdev blockout 5300 -    (refused while a snapshot exists: error 1, status 2)"
expect_status 2 no_trace "$velkdev" "$img" blockout 5300 -
echo "\$ velkdev revert tuesday    (the clone disappears)"
expect_ok q revert tuesday
expect_ok q ls -l /
quietly q snap delete tuesday
echo "\$ velkdev blockout 5300 -    (every block from 5300 to the end moves lower down)"
expect_ok q blockout 5300 -
q cat /notes.txt | sed 's/^/   notes.txt: /'
pipe_ok "" "${PIPESTATUS[@]}"
echo "\$ velkverify -fdn /snap.img"
ORVANE_ROOT="$root" "$velkverify" -fdn /snap.img >"$root/vv.out" 2>&1
check_status 0 $?
demo_end
