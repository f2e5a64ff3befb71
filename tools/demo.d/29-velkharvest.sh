#!/usr/bin/env bash
# velkharvest: a container on a loop device, filled through FUSE, has its metadata harvested
# into a sparse bundle (the property list, the bands that received data) and as a framed
# stream; the bands hold the container's metadata blocks and none of its file data. Needs
# root, /dev/fuse and loop devices; says so and stops otherwise. $1 is the build directory.
set -uo pipefail
build="$1"
velkattach="$build/container-tools/attach/velkattach"
velkmake="$build/container-tools/make/velkmake"
velkharvest="$build/container-tools/harvest/velkharvest"
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ] || ! command -v losetup >/dev/null; then
  echo "   (no FUSE mounts or loop devices here: needs root, /dev/fuse and losetup)"
  exit 0
fi
root="$(mktemp -d)"
loop=""
cleanup() {
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  [ -n "$loop" ] && { flock "$loop" true; losetup -d "$loop"; }
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/var/tmp" "$root/mnt" "$root/dev" "$root/tmp" "$root/sbin" "$root/out"
truncate -s 64M "$root/disk1.img"
loop="$(losetup --find --show "$root/disk1.img" 2>/dev/null)" || { loop=""; echo "   (no loop device)"; exit 0; }
ln -s "$loop" "$root/dev/disk1" && ln -s "$loop" "$root/dev/rdisk1"
ln -s "$(cd "$build" && pwd)/container-tools/attach/velkattach" "$root/sbin/velkattach"
export ORVANE_ROOT="$root"

"$velkmake" -v Data /dev/disk1 </dev/null >/dev/null 2>&1
"$velkattach" disk1s1 /mnt 2>/dev/null || { echo "   (mount failed)"; exit 0; }
for i in $(seq 1 20); do yes "private file data $i" | head -c 100000 >"$root/mnt/file$i"; done
"$velkattach" --unmount /mnt
echo "\$ velkharvest -d disk1 -o /out; ls out/*; cat out/*/Info.plist"
"$velkharvest" -d disk1 -o /out 2>/dev/null
echo "   exit status $?"
bundle="$(ls -d "$root"/out/*.sparsebundle)"
(cd "$bundle" && ls -l . bands) | sed 's/^/   /'
sed 's/^/   /' "$bundle/Info.plist"
echo "\$ grep -c 'private file data' out/*/bands/*    (file data is left out)"
grep -c 'private file data' "$bundle"/bands/* | sed 's/^/   /'
echo "\$ velkharvest -d disk1 -s    (the frames; their raw bytes left out)"
"$velkharvest" -d disk1 -s 2>/dev/null | grep -aoE '> (create_sparse_bundle|write_band|data binary) [ -~]*' | sed 's/^/   /'
