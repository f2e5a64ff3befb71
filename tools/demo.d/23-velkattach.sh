#!/usr/bin/env bash
# velkattach: velkmake makes a container and a volume "Data" on dev/disk1, velkprobe names
# it, velkattach mounts it through FUSE; a small tree and a copy of /usr/share/doc (a few
# thousand files) go in with cp -a, ordinary tools work on it, a remount compares both again,
# and velkverify checks the disk. A second volume of the same container, "Notes", is then
# mounted beside the first: one server serves both. Needs /dev/fuse and root; says so and
# stops otherwise.
# A command that fails unexpectedly fails the step. $1 is the build directory.
set -uo pipefail
source "$(dirname "$0")/expect.inc"
build="$1"
velkattach="$build/container-tools/attach/velkattach"
velkverify="$build/container-tools/check/velkverify"
velkmake="$build/container-tools/make/velkmake"
velkprobe="$build/container-tools/probe/velkprobe"
demo_needs_fuse
root="$(mktemp -d)"
cleanup() {
  mountpoint -q "$root/mnt2" && umount -l "$root/mnt2"
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  [ -e "$root/dev/disk1" ] && flock "$root/dev/disk1" true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/mnt" "$root/mnt2" "$root/host/photos" "$root/dev"
truncate -s 1G "$root/dev/disk1" && ln -s disk1 "$root/dev/rdisk1"
export ORVANE_ROOT="$root"
unmount() { "$velkattach" --unmount /mnt; }

head -c 3000000 /dev/urandom >"$root/host/photos/big.raw"
printf 'shopping list\n' >"$root/host/notes.txt"
for i in $(seq 1 50); do echo "note $i" >"$root/host/photos/n$i.txt"; done
ln -s photos/big.raw "$root/host/latest"
setfattr -n user.tag -v holiday "$root/host/photos/big.raw"
echo "\$ velkmake -v Data /dev/disk1    (a 1 GiB disk: room for two volumes)"
expect_ok "$velkmake" -v Data /dev/disk1 </dev/null
echo "\$ velkprobe -p /dev/disk1s1    (a recognised volume: its name and status 255)"
expect_status 255 "$velkprobe" -p /dev/disk1s1
echo "\$ velkattach disk1s1 /mnt"
expect_ok "$velkattach" disk1s1 /mnt
grep " $root/mnt " /proc/self/mounts | sed "s|$root||; s/^/   /"
echo "\$ velkattach disk1s1 /mnt    (again: the disk is in use)"
expect_status 73 "$velkattach" disk1s1 /mnt
echo "\$ cp -a host/. mnt; ls -lia mnt    (the root directory is inode 2)"
cp -a "$root/host/." "$root/mnt" || demo_fail "cp -a host/. mnt"
ls -lia "$root/mnt" | sed "s|$root||; s/^/   /"
docs=$(find /usr/share/doc | wc -l)
echo "\$ cp -a /usr/share/doc mnt/doc    ($docs files and folders, $(du -sh /usr/share/doc | cut -f1))"
t0=$SECONDS
cp -a /usr/share/doc "$root/mnt/doc" || demo_fail "cp -a /usr/share/doc mnt/doc"
echo "   copied in $((SECONDS - t0)) s; $(find "$root/mnt/doc" | wc -l) entries on the volume"
echo "\$ getfattr -n user.tag mnt/photos/big.raw"
getfattr --absolute-names -n user.tag "$root/mnt/photos/big.raw" | sed "s|$root||; s/^/   /"
echo "\$ echo 'and milk' >>mnt/notes.txt; ln mnt/notes.txt mnt/notes.link; rm -r mnt/photos/n1*.txt"
echo 'and milk' >>"$root/mnt/notes.txt"; echo 'and milk' >>"$root/host/notes.txt"
ln "$root/mnt/notes.txt" "$root/mnt/notes.link"; ln "$root/host/notes.txt" "$root/host/notes.link"
rm -r "$root"/mnt/photos/n1*.txt "$root"/host/photos/n1*.txt
sed 's/^/   /' "$root/mnt/notes.txt"
df -h "$root/mnt" | sed "s|$root||; s/^/   /"
echo "\$ velkattach --unmount /mnt; velkattach disk1s1 /mnt; diff -r host mnt; diff -r /usr/share/doc mnt/doc"
unmount || demo_fail "umount"
expect_ok "$velkattach" disk1s1 /mnt
if diff -r --no-dereference -x doc "$root/host" "$root/mnt" >/dev/null &&
   diff -r --no-dereference /usr/share/doc "$root/mnt/doc" >/dev/null; then
  echo "   no difference"
else
  demo_fail "the volume differs from what was copied in"
fi
unmount || demo_fail "umount"
echo "\$ velkverify -fdn /dev/disk1"
expect_ok "$velkverify" -fdn /dev/disk1
echo "\$ velkmake -A -v Notes /dev/disk1; velkattach disk1s1 /mnt; velkattach disk1s2 /mnt2"
expect_ok "$velkmake" -A -v Notes /dev/disk1 </dev/null
expect_ok "$velkattach" disk1s1 /mnt
expect_ok "$velkattach" disk1s2 /mnt2
grep -E " $root/mnt2? " /proc/self/mounts | sed "s|$root||; s/^/   /"
echo "   servers of dev/disk1: $(pgrep -f -c "velkattach disk1s" || true)"
echo "\$ echo 'call the garage' >mnt2/todo.txt; sync; du -sh mnt/doc; cat mnt2/todo.txt"
echo 'call the garage' >"$root/mnt2/todo.txt" || demo_fail "write on the second volume"
sync "$root/mnt2/todo.txt"
du -sh "$root/mnt/doc" | sed "s|$root||; s/^/   /"
sed 's/^/   /' "$root/mnt2/todo.txt"
echo "\$ velkattach --unmount /mnt2; velkattach --unmount /mnt; velkverify -fdn /dev/disk1"
"$velkattach" --unmount /mnt2 || demo_fail "umount /mnt2"
unmount || demo_fail "umount"
expect_ok "$velkverify" -fdn /dev/disk1
demo_end
