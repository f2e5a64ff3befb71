#!/usr/bin/env bash
# velkverify's own checker (--newfsck): a clean volume passes; a damaged one is reported
# phase by phase; -y repairs it and a second run finds nothing. $1 is the release build dir.
set -uo pipefail
build="$1"
tools="$build/container-tools/check"
velkdev="$build/tests/support/velkdev/velkdev"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
check() { ORVANE_ROOT="$root" "$tools/velkverify" "$@" 2>&1 | grep -v 'not a valid disk name' | sed 's/^/   /'; echo "   exit status ${PIPESTATUS[0]}"; }

echo "-- a 64 MiB container with one volume: a directory, two files, a symbolic link"
"$velkdev" newfs "$root/demo.img" 64M - >/dev/null 2>&1 || { echo "could not make the image"; exit 1; }
printf 'mkdir /docs\ntouch /docs/a\ntouch /docs/b\nsymlink /docs/a /link\n' |
  "$velkdev" "$root/demo.img" batch >/dev/null 2>&1
echo "\$ velkverify --newfsck -n /demo.img"
check --newfsck -n /demo.img

echo "-- damage: the first file's inode gets the directory-only flag 0x4, the volume's file count a wrong value"
"$tools/checker_fixture" set "$root/demo.img" vrec:0:3:17 ino_internal_flags 4 c
"$tools/checker_fixture" set "$root/demo.img" vol:0 velk_num_files 7 c
echo "\$ velkverify --newfsck -n /demo.img      (answers no: nothing is changed)"
check --newfsck -n /demo.img
echo "\$ velkverify --newfsck -y /demo.img      (repairs)"
check --newfsck -y /demo.img
echo "\$ velkverify --newfsck -n /demo.img      (again)"
check --newfsck -n /demo.img
echo "\$ velkverify -q /demo.img"
check -q /demo.img
