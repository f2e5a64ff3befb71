#!/usr/bin/env bash
# Container resize: files land high up in a 64 MiB container, the container shrinks to
# 40 MiB (its data moves below the new end), the image is cut with truncate and still reads
# the same; then the image is extended to 96 MiB and the container grows into it. velkverify
# checks the image after each step. $1 is the release build directory.
set -uo pipefail
build="$1"
. "$(dirname "$0")/expect.inc"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
img="$root/grow.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }
check() {
  echo "   velkverify -fdn /grow.img"
  ORVANE_ROOT="$root" "$velkverify" -fdn /grow.img >"$root/vv.out" 2>&1
  check_status 0 $?
}

echo "-- a 64 MiB container; a 44 MiB filler first, so that the file lands high up"
expect_ok no_trace "$velkdev" newfs "$img" 64m -
head -c $((44 * 1024 * 1024)) /dev/zero | q write /filler 0 >/dev/null
pipe_ok "" "${PIPESTATUS[@]}"
head -c 3000000 /dev/urandom >"$root/photo.bin"
quietly q write /photo.bin 0 <"$root/photo.bin"
quietly q rm /filler
expect_ok q df
echo "\$ velkdev resize 10240    (40 MiB: the photo moves below the new end)"
expect_ok q resize 10240
echo "\$ truncate -s 40M grow.img; velkdev cat /photo.bin | cmp - photo.bin"
truncate -s 40M "$img"
q cat /photo.bin | cmp - "$root/photo.bin"
pipe_ok "same bytes" "${PIPESTATUS[@]}"
expect_ok q df
check
echo "\$ velkdev resize 256    (below the data: refused, the size stays; 2)"
expect_status 2 no_trace "$velkdev" "$img" resize 256
echo "\$ truncate -s 96M grow.img; velkdev resize 24576"
truncate -s 96M "$img"
expect_ok q resize 24576
head -c $((60 * 1024 * 1024)) /dev/urandom >"$root/big.bin"
quietly q write /big.bin 0 <"$root/big.bin"
echo "\$ velkdev cat /big.bin | cmp - big.bin    (60 MiB: more than the old container held)"
q cat /big.bin | cmp - "$root/big.bin"
pipe_ok "same bytes" "${PIPESTATUS[@]}"
expect_ok q df
check
demo_end
