#!/usr/bin/env bash
# Snapshots, clones, block-out and revert: writes files into a volume, takes a snapshot,
# changes and deletes files, reads both states back, clones a file, moves every block out of
# the upper part of the container, reverts to the snapshot and checks the image with
# velkverify. $1 is the release build directory.
set -uo pipefail
build="$1"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
img="$root/snap.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }

echo "-- a 64 MiB container; a 20 MiB filler first, so that the files land higher up"
"$velkdev" newfs "$img" 64m - 2>/dev/null | sed 's/^/   /'
head -c $((20 * 1024 * 1024)) /dev/zero | q write /filler 0 >/dev/null
printf 'first draft\n' | q write /notes.txt 0 >/dev/null
head -c 400000 /dev/urandom >"$root/photo.bin"
q write /photo.bin 0 <"$root/photo.bin" >/dev/null
q rm /filler
echo "\$ velkdev snap create monday"
q snap create monday | sed 's/^/   /'
echo "-- notes.txt rewritten, photo.bin deleted"
printf 'second draft, much longer\n' | q write /notes.txt 0 >/dev/null
q rm /photo.bin
echo "\$ velkdev cat /notes.txt"
q cat /notes.txt | sed 's/^/   /'
echo "\$ velkdev at monday cat /notes.txt    (read at the snapshot)"
q at monday cat /notes.txt | sed 's/^/   /'
echo "\$ velkdev at monday cat /photo.bin | cmp - photo.bin"
q at monday cat /photo.bin | cmp - "$root/photo.bin" && echo "   same bytes as before the deletion"
echo "\$ velkdev snap rename monday mon; velkdev snap list"
q snap rename monday mon
q snap list | sed 's/^/   /'
echo "\$ velkdev snap delete mon    (its blocks go back once the files no longer need them)"
q df | sed 's/^/   before: /'
q snap delete mon | sed 's/^/   /'
q df | sed 's/^/   after:  /'
echo "-- a new snapshot, then a clone of notes.txt (no data copied) and a change of the copy"
q snap create tuesday | sed 's/^/   /'
q clone /notes.txt /notes-copy.txt | sed 's/^/   /'
printf 'EDITED' | q write /notes-copy.txt 0 >/dev/null
echo "\$ velkdev cat /notes.txt; velkdev cat /notes-copy.txt"
q cat /notes.txt | sed 's/^/   /'
q cat /notes-copy.txt | sed 's/^/   /'
echo "\$ velkdev blockout 5300 -    (refused while a snapshot exists: 1)"
q blockout 5300 - | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
echo "\$ velkdev revert tuesday    (the clone disappears)"
q revert tuesday | sed 's/^/   /'
q ls -l / | sed 's/^/   /'
q snap delete tuesday >/dev/null
echo "\$ velkdev blockout 5300 -    (every block from 5300 to the end moves lower down)"
q blockout 5300 - | sed 's/^/   /'
q cat /notes.txt | sed 's/^/   notes.txt: /'
echo "\$ velkverify -fdn /snap.img"
ORVANE_ROOT="$root" "$velkverify" -fdn /snap.img >"$root/vv.out" 2>&1
echo "   exit status $?"
