#!/usr/bin/env bash
# An encrypted volume beside a plain one through velkattach, in one container, in the same
# run: a sequential write of a large file (one fsync at the end) and its read back with the
# page cache dropped, and a copy of /usr/include (synced). Where the machine has device
# mapper and loop devices, the same rows on ext4 in a dm-crypt (aes-xts-plain64) mapping
# mounted with fuse2fs; skipped otherwise. Then libcrypto's own AES-256-XTS rate on the same
# data (velk_crypto_bench: our transform beside one bare EVP context), the bound of what the
# cipher costs. Outputs are compared first (the file and the tree land equal on every
# mount); the timed rows run in interleaved pairs (plain first in odd pairs, encrypted first
# in even ones), PAIRS of them, and the medians are printed with the ratio encrypted / plain
# (time; below 1.3 is the aim). The machine's load is printed before and after.
# Needs root and /dev/fuse. Usage: bench/velkattach_crypto_vs_plain.sh [build dir] [file MiB]
# [pairs] (defaults build/release, 1024, 5).
set -uo pipefail
build="${1:-build/release}"
mib="${2:-1024}"
pairs="${3:-5}"
velkmake="$build/container-tools/make/velkmake"
velkattach="$build/container-tools/attach/velkattach"
xtsbench="$build/container/core/velk_crypto_bench"
[ -x "$velkattach" ] && [ -x "$velkmake" ] || { echo "missing velkattach or velkmake in $build"; exit 1; }
[ "$(id -u)" -eq 0 ] && [ -w /dev/fuse ] || { echo "needs root and /dev/fuse"; exit 1; }
root="$(mktemp -d)"
loop="" dmname="velkbench$$"
cleanup() {
  for m in "$root/plain" "$root/enc" "$root/dm"; do mountpoint -q "$m" && umount -l "$m"; done
  [ -e "/dev/mapper/$dmname" ] && dmsetup remove "$dmname" >/dev/null 2>&1
  [ -n "$loop" ] && losetup -d "$loop" >/dev/null 2>&1
  [ -e "$root/dev/disk1" ] && flock "$root/dev/disk1" true
  rm -rf "$root"
}
trap cleanup EXIT
echo "load before: $(uptime)"
mkdir -p "$root/var/log" "$root/dev" "$root/plain" "$root/enc" "$root/dm"
truncate -s $(( mib * 4 + 4096 ))M "$root/dev/disk1" && ln -s disk1 "$root/dev/rdisk1"
export ORVANE_ROOT="$root"
"$velkmake" -v Plain /dev/disk1 </dev/null >/dev/null 2>&1 || { echo "velkmake failed"; exit 1; }
"$velkmake" -A -P -v Secret disk1 </dev/null >/dev/null 2>&1 || { echo "velkmake -P failed"; exit 1; }
mount_all() { "$velkattach" disk1s1 /plain 2>/dev/null && "$velkattach" disk1s2 /enc 2>/dev/null; }
unmount_all() { "$velkattach" --unmount /enc >/dev/null 2>&1; "$velkattach" --unmount /plain >/dev/null 2>&1; }
mount_all || { echo "velkattach failed"; exit 1; }

# dm-crypt with ext4 through fuse2fs, where device mapper and loop devices are usable.
dm=""
if command -v dmsetup >/dev/null && command -v fuse2fs >/dev/null && command -v mke2fs >/dev/null &&
  [ -e /dev/mapper/control ]; then
  truncate -s $(( mib * 2 + 1024 ))M "$root/dm.img"
  if loop=$(losetup -f --show "$root/dm.img" 2>/dev/null); then
    sectors=$(blockdev --getsz "$loop")
    key=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')
    if dmsetup create "$dmname" --table "0 $sectors crypt aes-xts-plain64 $key 0 $loop 0" 2>/dev/null &&
      mke2fs -q -F -t ext4 "/dev/mapper/$dmname" &&
      fuse2fs -o rw,fakeroot "/dev/mapper/$dmname" "$root/dm" >/dev/null 2>&1; then
      dm="$root/dm"
    fi
    unset key
  fi
fi
[ -n "$dm" ] || echo "dm-crypt row: skipped (no usable device mapper, loop device or fuse2fs here)"

secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || { echo fail; return; }; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
settle() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
write_big() { dd if="$root/data" of="$1/big" bs=1M conv=fsync; }
read_big() { dd if="$1/big" of=/dev/null bs=1M; }
copy_tree() { cp -a /usr/include "$1/inc" && sync -f "$1/inc"; }

head -c $(( mib * 1024 * 1024 )) /dev/urandom >"$root/data"
targets=("$root/plain" "$root/enc")
[ -n "$dm" ] && targets+=("$dm")
# Outputs first.
for t in "${targets[@]}"; do
  write_big "$t" >/dev/null 2>&1 && cmp -s "$t/big" "$root/data" || { echo "file differs on $t"; exit 1; }
  copy_tree "$t" && diff -r --no-dereference /usr/include "$t/inc" >/dev/null 2>&1 ||
    { echo "tree differs on $t"; exit 1; }
  rm -rf "$t/big" "$t/inc"
done
unmount_all; mount_all || { echo "remount failed"; exit 1; }

declare -A W R C
for p in $(seq 1 "$pairs"); do
  order=("${targets[@]}")
  if [ $(( p % 2 )) -eq 0 ]; then order=("$root/enc" "$root/plain"); [ -n "$dm" ] && order+=("$dm"); fi
  for t in "${order[@]}"; do
    settle; W[$t]+="$(secs write_big "$t") "
    settle; R[$t]+="$(secs read_big "$t") "
    settle; C[$t]+="$(secs copy_tree "$t") "
    rm -rf "$t/big" "$t/inc"
  done
  # Space freed on the volumes comes back at the next mount (outside the timed part).
  unmount_all; mount_all || { echo "remount failed"; exit 1; }
done
med() { printf '%s\n' $1 | median; }
mbs() { awk -v n="$mib" -v t="$1" 'BEGIN { if (t == "fail" || t <= 0) print "fail"; else printf "%.1f", n * 1.048576 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "fail" || b == "fail" || b <= 0) print "-"; else printf "%.2f", a / b }'; }
printf "%-34s %12s %12s %12s %10s\n" "median of $pairs pairs (s)" plain encrypted dm-crypt "enc/plain"
for row in W R C; do
  case $row in W) name="write $mib MiB + fsync";; R) name="read $mib MiB";; C) name="copy /usr/include + sync";; esac
  declare -n arr=$row
  po=$(med "${arr[$root/plain]}"); eo=$(med "${arr[$root/enc]}"); do_="-"
  [ -n "$dm" ] && do_=$(med "${arr[$dm]}")
  printf "%-34s %12s %12s %12s %10s\n" "$name" "$po" "$eo" "$do_" "$(ratio "$eo" "$po")"
  if [ "$row" != C ]; then
    printf "%-34s %12s %12s %12s\n" "  (MB/s)" "$(mbs "$po")" "$(mbs "$eo")" "$( [ -n "$dm" ] && mbs "$do_" || echo -)"
  fi
  unset -n arr
done
echo "aim: the encrypted volume within 1.3x of the plain one (enc/plain <= 1.3)"
if [ -x "$xtsbench" ]; then
  echo "the cipher's bound on the same data (bytes per second; Ours is the transform, Libcrypto one bare EVP context):"
  XTS_BENCH_DATA="$root/data" "$xtsbench" --benchmark_min_time=0.5 2>/dev/null | grep -E "^(Ours|Libcrypto)"
fi
echo "load after: $(uptime)"
