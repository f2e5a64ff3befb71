#!/usr/bin/env bash
# velkattach's FUSE server beside fuse2fs on an ext4 image of the same size, in the same
# run: a large file written and read back through the mount (MB/s, page cache dropped
# between, direct I/O off so both go through the kernel's FUSE path the same way) and many
# small files created (files per second). Ratios are ours / theirs (above 1 is faster).
# Needs root and /dev/fuse. Usage: bench/velkattach_vs_fuse2fs.sh [build dir] [file MiB]
# [small files] (defaults build/release, 512, 5000).
set -uo pipefail
build="${1:-build/release}"
mib="${2:-512}"
nfiles="${3:-5000}"
velkmake="$build/container-tools/make/velkmake"
velkattach="$build/container-tools/attach/velkattach"
[ -x "$velkattach" ] || { echo "missing $velkattach (build the release preset first)"; exit 1; }
command -v fuse2fs >/dev/null && command -v mke2fs >/dev/null || { echo "fuse2fs or e2fsprogs missing"; exit 1; }
[ "$(id -u)" -eq 0 ] && [ -w /dev/fuse ] || { echo "needs root and /dev/fuse"; exit 1; }
root="$(mktemp -d)"
cleanup() {
  for m in "$root/ours" "$root/theirs"; do mountpoint -q "$m" && umount -l "$m"; done
  [ -e "$root/dev/disk1" ] && flock "$root/dev/disk1" true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/log" "$root/dev" "$root/ours" "$root/theirs"
size=$(( mib * 3 + 512 ))M
truncate -s "$size" "$root/dev/disk1" && ln -s disk1 "$root/dev/rdisk1"
truncate -s "$size" "$root/e.img" && mke2fs -q -F -t ext4 "$root/e.img"
ORVANE_ROOT="$root" "$velkmake" /dev/disk1 </dev/null >/dev/null 2>&1 || { echo "velkmake failed"; exit 1; }
ORVANE_ROOT="$root" "$velkattach" disk1s1 /ours 2>/dev/null || { echo "velkattach failed"; exit 1; }
fuse2fs -o rw,fakeroot "$root/e.img" "$root/theirs" >/dev/null 2>&1 || { echo "fuse2fs failed"; exit 1; }

secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || { echo fail; return; }; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN { if (t == "fail" || t <= 0) print "fail"; else printf "%.1f", n / t }'; }
row() { awk -v w="$1" -v o="$2" -v t="$3" 'BEGIN { r = (o != "fail" && t != "fail" && t > 0) ? sprintf("%.2f", o / t) : "-"; printf "%-30s %12s %12s %8s\n", w, o, t, r }'; }
mkfiles() { local d="$1"; mkdir -p "$d"; for i in $(seq 1 "$nfiles"); do printf 'file %d\n' "$i" >"$d/f$i"; done; }
write_big() { dd if="$root/data" of="$1/big" bs=1M conv=fsync; }
read_big() { dd if="$1/big" of=/dev/null bs=1M; }
# Outside the timed part: dirty data goes out and the page cache is emptied.
settle() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; }

head -c $(( mib * 1024 * 1024 )) /dev/urandom >"$root/data"
printf "%-30s %12s %12s %8s\n" "work" velkattach fuse2fs ratio
settle; w_o=$(secs write_big "$root/ours"); settle; w_t=$(secs write_big "$root/theirs")
row "write ${mib} MiB (MB/s)" "$(rate $(( mib * 1048576 / 1000000 )) "$w_o")" "$(rate $(( mib * 1048576 / 1000000 )) "$w_t")"
settle; r_o=$(secs read_big "$root/ours"); settle; r_t=$(secs read_big "$root/theirs")
row "read ${mib} MiB (MB/s)" "$(rate $(( mib * 1048576 / 1000000 )) "$r_o")" "$(rate $(( mib * 1048576 / 1000000 )) "$r_t")"
settle; c_o=$(secs mkfiles "$root/ours/small"); settle; c_t=$(secs mkfiles "$root/theirs/small")
row "create $nfiles files (files/s)" "$(rate "$nfiles" "$c_o")" "$(rate "$nfiles" "$c_t")"
echo "aim: large files at least fuse2fs's rate (ratio >= 1), creates at least half (>= 0.5)"
