#!/usr/bin/env bash
# Volumes: formats a container with a case-insensitive volume, builds a small tree (folders,
# files, a hard link, a symbolic link, an extended attribute), lists it, removes a file and
# checks the container with velkverify. $1 is the release build directory.
set -uo pipefail
build="$1"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
img="$root/vol.img"
q() { "$velkdev" "$img" "$@" 2>/dev/null; }

echo "-- a 256 MiB container with one volume, names case-insensitive"
"$velkdev" newfs "$img" 256m "case=insensitive,volname=Demo" 2>/dev/null | sed 's/^/   /'
echo "-- a small tree: mkdir, touch, ln, symlink, setxattr"
printf '%s\n' "mkdir /Documents" "mkdir /Documents/Letters" $'touch /Documents/Letters/Caf\xc3\xa9.txt' \
  "touch /Documents/README" "ln /Documents/README /ReadMe-link" "symlink /Documents/Letters /letters" \
  "setxattr /Documents/README user.note hello" | q batch | sed 's/^/   /' | tr '\n' ' '; echo
echo "\$ velkdev ls -l /Documents/letters    (any case)"
q ls -l /Documents/letters | sed "s/^/   /"
echo "\$ velkdev ls -l /Documents"
q ls -l /Documents | sed 's/^/   /'
echo "\$ velkdev ls -l /    (README has 2 links; letters is a symbolic link)"
q ls -l / | sed 's/^/   /'
echo "\$ velkdev stat /documents/readme    (case-insensitive lookup)"
q stat /documents/readme | sed 's/^/   /'
echo "\$ velkdev getxattr /Documents/README user.note"
q getxattr /Documents/README user.note | sed 's/^/   /'
echo "\$ velkdev touch /documents/README    (the name exists, in any case)"
"$velkdev" "$img" touch /documents/README 2>/dev/null | sed 's/^/   /'
echo "\$ velkdev rm /Documents/README    (the other link keeps the file)"
q rm /Documents/README && q stat /ReadMe-link | sed -n '1,5p' | sed 's/^/   /'
echo "\$ velkverify -fdn /vol.img"
ORVANE_ROOT="$root" "$velkverify" -fdn /vol.img 2>&1 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
