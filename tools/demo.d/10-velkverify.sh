#!/usr/bin/env bash
# velkverify: makes a container image, checks it, damages one block and checks it again.
# $1 is the release build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
tools="$build/container-tools/check"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"

echo "-- a fresh 1 GiB container image"
"$tools/checker_fixture" make "$root/demo.img" $((1024 * 1024 * 1024)) >/dev/null 2>&1 || {
  echo "could not make the image"; exit 1; }
echo "\$ velkverify -fdn /demo.img"
ORVANE_ROOT="$root" "$tools/velkverify" -fdn /demo.img 2>&1 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"

echo "-- one block damaged: a free block marked used in the first chunk's bitmap"
"$tools/checker_fixture" damage "$root/demo.img" bitmap-free || demo_fail "could not damage the image"
echo "\$ velkverify -fdn /demo.img"
ORVANE_ROOT="$root" "$tools/velkverify" -fdn /demo.img 2>&1 | sed 's/^/   /'
check_status 1 "${PIPESTATUS[0]}"

echo "-- the log the checker kept (/var/log/velkverify.log in the device directory)"
sed 's/^/   /' "$root/var/log/velkverify.log" || demo_fail "the checker kept no log"
demo_end
