#!/usr/bin/env bash
# velkattach: velkmake makes a container and a volume "Data" on dev/disk1, velkprobe names
# it, velkattach mounts it through FUSE; a tree goes in with cp -a, ordinary tools work on
# it, a remount compares it again, and velkverify checks the disk. Needs /dev/fuse and root; says so and stops otherwise. $1 is the build directory.
set -uo pipefail
build="$1"
velkattach="$build/container-tools/attach/velkattach"
velkverify="$build/container-tools/check/velkverify"
velkmake="$build/container-tools/make/velkmake"
velkprobe="$build/container-tools/probe/velkprobe"
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ]; then
  echo "   (no FUSE mounts here: needs root and /dev/fuse)"
  exit 0
fi
root="$(mktemp -d)"
cleanup() {
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  [ -e "$root/dev/disk1" ] && flock "$root/dev/disk1" true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/mnt" "$root/host/photos" "$root/dev"
truncate -s 512M "$root/dev/disk1" && ln -s disk1 "$root/dev/rdisk1"
export ORVANE_ROOT="$root"
unmount() { "$velkattach" --unmount /mnt; }

head -c 3000000 /dev/urandom >"$root/host/photos/big.raw"
printf 'shopping list\n' >"$root/host/notes.txt"
for i in $(seq 1 50); do echo "note $i" >"$root/host/photos/n$i.txt"; done
ln -s photos/big.raw "$root/host/latest"
setfattr -n user.tag -v holiday "$root/host/photos/big.raw"
echo "\$ velkmake -v Data /dev/disk1    (a 512 MiB disk)"
"$velkmake" -v Data /dev/disk1 </dev/null 2>/dev/null; echo "   exit status $?"
echo "\$ velkprobe -p /dev/disk1s1"
echo "   $("$velkprobe" -p /dev/disk1s1 2>/dev/null)  (exit status $?)"
echo "\$ velkattach disk1s1 /mnt"
"$velkattach" disk1s1 /mnt 2>/dev/null && echo "   exit status 0"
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
echo "\$ umount mnt; velkattach disk1s1 /mnt; diff -r host mnt"
unmount && "$velkattach" disk1s1 /mnt 2>/dev/null && diff -r --no-dereference "$root/host" "$root/mnt" && echo "   no difference"
unmount
echo "\$ velkverify -fdn /dev/disk1"
"$velkverify" -fdn /dev/disk1 2>&1 | tail -2 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
exit 0
