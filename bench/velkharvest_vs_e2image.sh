#!/usr/bin/env bash
# velkharvest beside e2image -Q: the metadata of a container on a loop device of the given
# size, holding a tree of small files (metadata a few percent of the used space), harvested
# into a sparse bundle; and e2image's metadata image of an ext4 image of the same size made
# from the same tree (mke2fs -d). "meta %" is the harvested metadata's share of the container. Times in seconds, ratio ours / theirs (below 1 is faster).
# Needs root, /dev/fuse and loop devices.
# Usage: bench/velkharvest_vs_e2image.sh [build dir] [sizes in GiB] [files per GiB]
# (defaults build/release, "4 16", 20000).
set -uo pipefail
build="${1:-build/release}"
sizes="${2:-4 16}"
per_gib="${3:-20000}"
velkmake="$build/container-tools/make/velkmake"
velkattach="$build/container-tools/attach/velkattach"
velkharvest="$build/container-tools/harvest/velkharvest"
[ -x "$velkharvest" ] || { echo "missing $velkharvest (build the release preset first)"; exit 1; }
command -v e2image >/dev/null && command -v mke2fs >/dev/null || { echo "e2fsprogs missing"; exit 1; }
[ "$(id -u)" -eq 0 ] && [ -w /dev/fuse ] && command -v losetup >/dev/null || { echo "needs root, /dev/fuse and losetup"; exit 1; }
root="$(mktemp -d)"
loop=""
cleanup() {
  mountpoint -q "$root/mnt" && umount -l "$root/mnt"
  [ -n "$loop" ] && { flock "$loop" true; losetup -d "$loop"; }
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/var/tmp" "$root/dev" "$root/tmp" "$root/sbin" "$root/mnt" "$root/out"
ln -s "$(cd "$build" && pwd)/container-tools/attach/velkattach" "$root/sbin/velkattach"
export ORVANE_ROOT="$root"
secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || { echo fail; return; }; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
row() { awk -v w="$1" -v o="$2" -v t="$3" -v m="$4" 'BEGIN { r = (o != "fail" && t != "fail" && t > 0) ? sprintf("%.2f", o / t) : "-"; printf "%-14s %8s %12s %12s %8s\n", w, m, o, t, r }'; }
printf "%-14s %8s %12s %12s %8s\n" "container" "meta %" velkharvest "e2image -Q" ratio
for g in $sizes; do
  n=$(( g * per_gib ))
  tree="$root/tree"
  rm -rf "$tree"
  # n small files, a thousand to a directory (a shell loop takes minutes for this many).
  python3 - "$tree" "$n" <<'PY' || { echo "making the tree failed"; exit 1; }
import os, sys
tree, n = sys.argv[1], int(sys.argv[2])
os.mkdir(tree)
for k in range(n):
    d, i = divmod(k, 1000)
    if i == 0:
        os.mkdir(os.path.join(tree, "d%d" % d))
    with open(os.path.join(tree, "d%d" % d, "f%d" % (i + 1)), "w") as f:
        f.write("f%d\n" % (i + 1))
PY
  truncate -s "${g}G" "$root/disk.img"
  loop="$(losetup --find --show "$root/disk.img")" || { echo "no loop device"; exit 1; }
  ln -sf "$loop" "$root/dev/disk1"; ln -sf "$loop" "$root/dev/rdisk1"
  "$velkmake" -v Data /dev/disk1 </dev/null >/dev/null 2>&1 || { echo "velkmake failed"; exit 1; }
  "$velkattach" disk1s1 /mnt 2>/dev/null || { echo "velkattach failed"; exit 1; }
  echo "${g} GiB: copying ${n} files onto the container" >&2
  cp -a "$tree/." "$root/mnt/"
  umount "$root/mnt" && flock "$loop" true
  sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
  ours=$(secs "$velkharvest" -d disk1 -o /out)
  # The bundle's allocated size is the metadata harvested; its share of the container.
  meta=$(du -sk "$root/out" | awk '{print $1}')
  pct=$(awk -v m="$meta" -v t=$(( g * 1048576 )) 'BEGIN { printf "%.2f", 100 * m / t }')
  rm -rf "$root/out"/*
  flock "$loop" true; losetup -d "$loop"; loop=""
  rm -f "$root/disk.img" "$root/e.img" "$root/e.qcow2"
  truncate -s "${g}G" "$root/e.img"
  mke2fs -q -F -t ext4 -d "$tree" "$root/e.img" >/dev/null 2>&1 || { echo "mke2fs failed"; exit 1; }
  sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
  theirs=$(secs e2image -Q "$root/e.img" "$root/e.qcow2")
  rm -f "$root/e.img" "$root/e.qcow2"
  row "${g} GiB, ${n} files" "$ours" "$theirs" "$pct"
done
echo "aim: velkharvest within 2x of e2image -Q (ratio <= 2)"
