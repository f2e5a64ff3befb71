#!/usr/bin/env bash
# Container resize: files land high up in a 64 MiB container, the container shrinks to
# 40 MiB (its data moves below the new end), the image is cut with truncate and still reads
# the same; then the image is extended to 96 MiB and the container grows into it. velkverify
# checks the image after each step. $1 is the release build directory.
set -uo pipefail
build="$1"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
img="$root/grow.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }
check() {
  ORVANE_ROOT="$root" "$velkverify" -fdn /grow.img >"$root/vv.out" 2>&1
  echo "   velkverify -fdn: exit status $?"
}

echo "-- a 64 MiB container; a 44 MiB filler first, so that the file lands high up"
"$velkdev" newfs "$img" 64m - 2>/dev/null | sed 's/^/   /'
head -c $((44 * 1024 * 1024)) /dev/zero | q write /filler 0 >/dev/null
head -c 3000000 /dev/urandom >"$root/photo.bin"
q write /photo.bin 0 <"$root/photo.bin" >/dev/null
q rm /filler
q df | sed 's/^/   /'
echo "\$ velkdev resize 10240    (40 MiB: the photo moves below the new end)"
q resize 10240 | sed 's/^/   /'
echo "\$ truncate -s 40M grow.img; velkdev cat /photo.bin | cmp - photo.bin"
truncate -s 40M "$img"
q cat /photo.bin | cmp - "$root/photo.bin" && echo "   same bytes"
q df | sed 's/^/   /'
check
echo "\$ velkdev resize 256    (below the data: refused, the size stays)"
q resize 256 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
echo "\$ truncate -s 96M grow.img; velkdev resize 24576"
truncate -s 96M "$img"
q resize 24576 | sed 's/^/   /'
head -c $((60 * 1024 * 1024)) /dev/urandom >"$root/big.bin"
q write /big.bin 0 <"$root/big.bin" >/dev/null
echo "\$ velkdev cat /big.bin | cmp - big.bin    (60 MiB: more than the old container held)"
q cat /big.bin | cmp - "$root/big.bin" && echo "   same bytes"
q df | sed 's/^/   /'
check
