#!/usr/bin/env bash
# velkattach: mounts a volume image through FUSE, copies a tree in with cp -a, works on it
# with ordinary tools, unmounts, mounts again and compares, then checks the image with
# velkverify. Needs /dev/fuse and root; says so and stops otherwise. $1 is the build directory.
set -uo pipefail
build="$1"
velkdev="$build/tests/support/velkdev/velkdev"
velkattach="$build/container-tools/attach/velkattach"
velkverify="$build/container-tools/check/velkverify"
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ]; then
  echo "   (no FUSE mounts here: needs root and /dev/fuse)"
  exit 0
fi
root="$(mktemp -d)"
cleanup() {
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  [ -e "$root/vol.img" ] && flock "$root/vol.img" true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/mnt" "$root/host/photos"
export ORVANE_ROOT="$root"
unmount() { umount "$root/mnt" && flock "$root/vol.img" true; }

head -c 3000000 /dev/urandom >"$root/host/photos/big.raw"
printf 'shopping list\n' >"$root/host/notes.txt"
for i in $(seq 1 50); do echo "note $i" >"$root/host/photos/n$i.txt"; done
ln -s photos/big.raw "$root/host/latest"
setfattr -n user.tag -v holiday "$root/host/photos/big.raw"
echo "-- a 256 MiB container with one volume"
"$velkdev" newfs /vol.img 256m - 2>/dev/null | sed 's/^/   /'
echo "\$ velkattach /vol.img /mnt"
"$velkattach" /vol.img /mnt 2>/dev/null && echo "   exit status 0"
grep " $root/mnt " /proc/self/mounts | sed "s|$root||; s/^/   /"
echo "\$ cp -a host/. mnt; ls -lia mnt    (the root directory is inode 2)"
cp -a "$root/host/." "$root/mnt"
ls -lia "$root/mnt" | sed "s|$root||; s/^/   /"
echo "\$ getfattr -n user.tag mnt/photos/big.raw"
getfattr --absolute-names -n user.tag "$root/mnt/photos/big.raw" | sed "s|$root||; s/^/   /"
echo "\$ echo 'and milk' >>mnt/notes.txt; ln mnt/notes.txt mnt/notes.link; rm -r mnt/photos/n1*.txt"
echo 'and milk' >>"$root/mnt/notes.txt"; echo 'and milk' >>"$root/host/notes.txt"
ln "$root/mnt/notes.txt" "$root/mnt/notes.link"; ln "$root/host/notes.txt" "$root/host/notes.link"
rm -r "$root"/mnt/photos/n1*.txt "$root"/host/photos/n1*.txt
cat "$root/mnt/notes.txt" | sed 's/^/   /'
df -h "$root/mnt" | sed "s|$root||; s/^/   /"
echo "\$ umount mnt; velkattach /vol.img /mnt; diff -r host mnt"
unmount && "$velkattach" /vol.img /mnt 2>/dev/null && diff -r --no-dereference "$root/host" "$root/mnt" && echo "   no difference"
unmount
echo "\$ velkverify -fdn /vol.img"
"$velkverify" -fdn /vol.img 2>&1 | tail -2 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
exit 0
