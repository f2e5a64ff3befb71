#!/usr/bin/env bash
# velkpoint: a volume made by velkmake is mounted through FUSE, velkpoint takes snapshots,
# lists, renames and deletes them, shows one read-only beside the volume, and asks for a
# revert, which takes place at the next mount; velkverify checks the disk. Needs /dev/fuse
# and root; says so and stops otherwise. A command that fails unexpectedly fails the step.
# $1 is the build directory.
set -uo pipefail
source "$(dirname "$0")/expect.inc"
build="$1"
velkattach="$build/container-tools/attach/velkattach"
velkverify="$build/container-tools/check/velkverify"
velkmake="$build/container-tools/make/velkmake"
velkpoint="$build/container-tools/point/velkpoint"
demo_needs_fuse
root="$(mktemp -d)"
cleanup() {
  mountpoint -q "$root/snap" && umount -l "$root/snap"
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  [ -e "$root/dev/disk1" ] && flock "$root/dev/disk1" true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/mnt" "$root/dev"
truncate -s 256M "$root/dev/disk1" && ln -s disk1 "$root/dev/rdisk1"
export ORVANE_ROOT="$root"
unmount() { "$velkattach" --unmount /mnt; }
point() { expect_ok "$velkpoint" "$@"; }

"$velkmake" -v Data /dev/disk1 </dev/null >/dev/null 2>&1 || demo_fail "velkmake -v Data /dev/disk1"
"$velkattach" disk1s1 /mnt 2>/dev/null || { demo_fail "velkattach disk1s1 /mnt"; demo_end; }
echo "\$ echo 'draft one' >mnt/report.txt; velkpoint -c monday /mnt"
echo 'draft one' >"$root/mnt/report.txt"
point -c monday /mnt
echo "\$ echo 'draft two' >mnt/report.txt; touch mnt/scratch; velkpoint -c tuesday /mnt"
echo 'draft two' >"$root/mnt/report.txt"; touch "$root/mnt/scratch"
point -c tuesday /mnt
echo "\$ velkpoint -r tuesday -n before-review /mnt; velkpoint -l /mnt"
point -r tuesday -n before-review /mnt
point -l /mnt
echo "\$ velkattach -s monday /mnt /snap; cat snap/report.txt; touch snap/x; umount snap"
mkdir -p "$root/snap"
expect_ok "$velkattach" -s monday /mnt /snap
sed 's/^/   /' "$root/snap/report.txt"
echo "\$ touch snap/x    (a snapshot is read-only)"
expect_status 1 touch "$root/snap/x"
umount "$root/snap" || demo_fail "umount snap"
echo "\$ velkpoint -c monday /mnt    (the name is taken: 255)"
expect_status 255 "$velkpoint" -c monday /mnt
echo "\$ velkpoint -b monday /mnt"
point -b monday /mnt
echo "\$ umount mnt; velkattach disk1s1 /mnt; ls mnt; cat mnt/report.txt; velkpoint -l /mnt"
unmount || demo_fail "umount mnt"
expect_ok "$velkattach" disk1s1 /mnt
ls "$root/mnt" | sed 's/^/   /'
sed 's/^/   /' "$root/mnt/report.txt"
point -l /mnt
echo "\$ velkpoint -d monday /mnt; velkpoint -l /mnt    (nothing left to list)"
point -d monday /mnt
point -l /mnt
unmount || demo_fail "umount mnt"
echo "\$ velkverify -fdn /dev/disk1"
expect_ok "$velkverify" -fdn /dev/disk1
demo_end
