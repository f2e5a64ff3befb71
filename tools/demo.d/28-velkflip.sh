#!/usr/bin/env bash
# velkflip: a container image, made by velkmake and filled through FUSE, is copied into the
# volume of another container; velkflip turns that volume into the image's volume in place,
# and the outer disk then shows the image's files and checks clean. Needs /dev/fuse and root;
# says so and stops otherwise. $1 is the build directory.
set -uo pipefail
source "$(dirname "$0")/expect.inc"
build="$1"
velkattach="$build/container-tools/attach/velkattach"
velkverify="$build/container-tools/check/velkverify"
velkmake="$build/container-tools/make/velkmake"
velkflip="$build/container-tools/flip/velkflip"
demo_needs_fuse
root="$(mktemp -d)"
cleanup() {
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  for d in disk1 disk2; do [ -e "$root/dev/$d" ] && flock "$root/dev/$d" true; done
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/mnt" "$root/dev"
truncate -s 64M "$root/dev/disk1" && ln -s disk1 "$root/dev/rdisk1"
truncate -s 16M "$root/dev/disk2" && ln -s disk2 "$root/dev/rdisk2"
export ORVANE_ROOT="$root"
unmount() { quietly "$velkattach" --unmount /mnt; }

quietly "$velkmake" -v Inner /dev/disk2 </dev/null
quietly "$velkmake" -v Outer /dev/disk1 </dev/null
"$velkattach" disk2s1 /mnt 2>/dev/null || { demo_fail "the inner volume did not mount"; demo_end; }
mountpoint -q "$root/mnt" || { demo_fail "nothing is mounted on /mnt"; demo_end; }
mkdir -p "$root/mnt/photos" && echo 'inside the image' >"$root/mnt/readme.txt"
head -c 200000 /dev/urandom >"$root/mnt/photos/one.raw"
cp -a "$root/mnt/." "$root/expected"
unmount disk2
echo "\$ velkattach disk1s1 /mnt; cp --sparse=never dev/disk2 mnt/inner.img; ls -l mnt"
quietly "$velkattach" disk1s1 /mnt
cp --sparse=never "$root/dev/disk2" "$root/mnt/inner.img"
echo 'outer only' >"$root/mnt/outer.txt"
ls -l "$root/mnt" | tail -n +2 | sed 's/^/   /'
unmount disk1
echo "\$ velkflip -d /dev/disk1 -s 1 -n inner.img"
"$velkflip" -d /dev/disk1 -s 1 -n inner.img 2>&1 | grep -E '^\*\*\*|^    ' | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
echo "\$ velkverify -fdn /dev/disk1"
out="$("$velkverify" -fdn /dev/disk1 2>&1)"
check_status 0 $?
printf '%s\n' "$out" | tail -1 | sed 's/^/   /'
echo "\$ velkattach disk1s1 /mnt; ls -R mnt; diff -r <image's files> mnt"
quietly "$velkattach" disk1s1 /mnt
(cd "$root/mnt" && ls -R) | sed 's/^/   /'
if diff -r "$root/expected" "$root/mnt" >/dev/null; then
  echo "   (the same files)"
else
  demo_fail "the flipped volume does not hold the image's files"
fi
unmount disk1
demo_end
