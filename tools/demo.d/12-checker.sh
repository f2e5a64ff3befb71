#!/usr/bin/env bash
# velkverify's own checker (--newfsck): a clean volume passes; a damaged one is reported
# phase by phase; -y repairs it and a second run finds nothing. $1 is the release build dir.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
tools="$build/container-tools/check"
velkdev="$build/tests/support/velkdev/velkdev"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
# `check N PHRASE ARGS...`: velkverify ARGS shown with its status (N) and PHRASE in its output.
check() {
  local want="$1" phrase="$2"
  shift 2
  ORVANE_ROOT="$root" "$tools/velkverify" "$@" >"$root/out" 2>&1
  local st=$?
  grep -v 'not a valid disk name' "$root/out" | sed 's/^/   /'
  check_status "$want" "$st"
  grep -qF -- "$phrase" "$root/out" || demo_fail "velkverify $* does not say \"$phrase\""
}

echo "-- a 64 MiB container with one volume: a directory, two files, a symbolic link"
"$velkdev" newfs "$root/demo.img" 64M - >/dev/null 2>&1 || { echo "could not make the image"; exit 1; }
printf 'mkdir /docs\ntouch /docs/a\ntouch /docs/b\nsymlink /docs/a /link\n' |
  "$velkdev" "$root/demo.img" batch >/dev/null 2>&1 || demo_fail "could not fill the volume"
echo "\$ velkverify --newfsck -n /demo.img"
check 0 "appears to be OK" --newfsck -n /demo.img

echo "-- damage: the first file's inode gets the directory-only flag 0x4, the volume's file count a wrong value"
"$tools/checker_fixture" set "$root/demo.img" vrec:0:3:17 ino_internal_flags 4 c
"$tools/checker_fixture" set "$root/demo.img" vol:0 velk_num_files 7 c
echo "\$ velkverify --newfsck -n /demo.img      (answers no: nothing is changed)"
before="$(sha256sum < "$root/demo.img")"
check 0 "could not be verified completely" --newfsck -n /demo.img
[ "$(sha256sum < "$root/demo.img")" = "$before" ] || demo_fail "-n changed the image"
echo "\$ velkverify --newfsck -y /demo.img      (repairs)"
check 0 "appears to be OK" --newfsck -y /demo.img
echo "\$ velkverify --newfsck -n /demo.img      (again)"
check 0 "appears to be OK" --newfsck -n /demo.img
echo "\$ velkverify -q /demo.img"
check 0 "QUICKCHECK ONLY; FILESYSTEM CLEAN" -q /demo.img
demo_end
