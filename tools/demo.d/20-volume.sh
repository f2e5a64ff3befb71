#!/usr/bin/env bash
# Volumes: formats a container with a case-insensitive volume, builds a small tree (folders,
# files, a hard link, a symbolic link, an extended attribute), lists it, removes a file and
# checks the container with velkverify. $1 is the release build directory.
set -uo pipefail
build="$1"
. "$(dirname "$0")/expect.inc"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
img="$root/vol.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }

echo "-- a 256 MiB container with one volume, names case-insensitive"
expect_ok no_trace "$velkdev" newfs "$img" 256m "case=insensitive,volname=Demo"
echo "-- a small tree: mkdir, touch, ln, symlink, setxattr"
printf '%s\n' "mkdir /Documents" "mkdir /Documents/Letters" $'touch /Documents/Letters/Caf\xc3\xa9.txt' \
  "touch /Documents/README" "ln /Documents/README /ReadMe-link" "symlink /Documents/Letters /letters" \
  "setxattr /Documents/README user.note hello" | q batch | sed 's/^/   /' | tr '\n' ' '
st=${PIPESTATUS[1]}
echo
check_status 0 "$st"
echo "\$ velkdev ls -l /Documents/letters    (any case)"
expect_ok q ls -l /Documents/letters
echo "\$ velkdev ls -l /Documents"
expect_ok q ls -l /Documents
echo "\$ velkdev ls -l /    (README has 2 links; letters is a symbolic link)"
expect_ok q ls -l /
echo "\$ velkdev stat /documents/readme    (case-insensitive lookup)"
expect_ok q stat /documents/readme
echo "\$ velkdev getxattr /Documents/README user.note"
expect_ok q getxattr /Documents/README user.note
echo "\$ velkdev touch /documents/README    (the name exists, in any case: refused, 2)"
expect_status 2 no_trace "$velkdev" "$img" touch /documents/README
echo "\$ velkdev rm /Documents/README    (the other link keeps the file)"
quietly q rm /Documents/README
q stat /ReadMe-link | sed -n '1,5p' | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
echo "\$ velkverify -fdn /vol.img"
ORVANE_ROOT="$root" expect_ok no_trace "$velkverify" -fdn /vol.img
demo_end
