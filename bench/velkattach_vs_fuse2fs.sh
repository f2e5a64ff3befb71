#!/usr/bin/env bash
# velkattach's FUSE server beside fuse2fs on an ext4 image of the same size, in the same
# run: a large file written and read back through the mount (MB/s, page cache dropped
# between, direct I/O off so both go through the kernel's FUSE path the same way) and many
# small files created (files per second). Ratios are ours / theirs (above 1 is faster).
# Then the durable rows, run turn about (ours, theirs) for PAIRS pairs with the median ratio:
# 1000 files of 4 KiB each fsync'd after it is written, and a 1 GiB sequential write with one
# fsync at the end (outputs compared first); and velkattach's checkpoints per fsync request,
# from its log line at unmount.
# Needs root and /dev/fuse. Usage: bench/velkattach_vs_fuse2fs.sh [build dir] [file MiB]
# [small files] [pairs] [durable write MiB] (defaults build/release, 512, 5000, 5, 1024).
set -uo pipefail
build="${1:-build/release}"
mib="${2:-512}"
nfiles="${3:-5000}"
pairs="${4:-5}"
dmib="${5:-1024}"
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
size=$(( mib * 3 + dmib * 2 + 512 ))M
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

# ---- durable writes: turn about, median of the ratios ----
rm -rf "$root/ours/big" "$root/theirs/big" "$root/ours/small" "$root/theirs/small"
head -c $(( dmib * 1024 * 1024 )) /dev/urandom >"$root/ddata"
fsync_files() {
  python3 - "$1" <<'PY'
import os, sys
d = sys.argv[1]
os.makedirs(d)
block = b"\x5a" * 4096
for i in range(1000):
    fd = os.open(os.path.join(d, "f%d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, block)
    os.fsync(fd)
    os.close(fd)
PY
}
write_durable() { dd if="$root/ddata" of="$1/dbig" bs=1M conv=fsync; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Outputs first: the same bytes land on both.
write_durable "$root/ours" >/dev/null 2>&1; write_durable "$root/theirs" >/dev/null 2>&1
cmp -s "$root/ours/dbig" "$root/ddata" && cmp -s "$root/theirs/dbig" "$root/ddata" || { echo "durable write outputs differ"; exit 1; }
fsync_files "$root/ours/sync" && fsync_files "$root/theirs/sync" || { echo "fsync files failed"; exit 1; }
diff -r "$root/ours/sync" "$root/theirs/sync" >/dev/null || { echo "fsync file outputs differ"; exit 1; }
rm -rf "$root/ours/sync" "$root/theirs/sync" "$root/ours/dbig" "$root/theirs/dbig"
# Space freed on our volume comes back at the next mount: it is remounted between pairs
# (outside the timed part).
remount_ours() { ORVANE_ROOT="$root" "$velkattach" --unmount /ours && ORVANE_ROOT="$root" "$velkattach" disk1s1 /ours 2>/dev/null; }
remount_ours || { echo "remount failed"; exit 1; }
f_ratios=() b_ratios=() f_o_all=() f_t_all=() b_o_all=() b_t_all=()
for p in $(seq 1 "$pairs"); do
  settle; fo=$(secs fsync_files "$root/ours/sync"); settle; ft=$(secs fsync_files "$root/theirs/sync")
  rm -rf "$root/ours/sync" "$root/theirs/sync"
  settle; bo=$(secs write_durable "$root/ours"); settle; bt=$(secs write_durable "$root/theirs")
  rm -f "$root/ours/dbig" "$root/theirs/dbig"
  remount_ours || { echo "remount failed"; exit 1; }
  f_o_all+=("$fo") f_t_all+=("$ft") b_o_all+=("$bo") b_t_all+=("$bt")
  f_ratios+=("$(awk -v o="$fo" -v t="$ft" 'BEGIN { printf "%.3f", t / o }')")
  b_ratios+=("$(awk -v o="$bo" -v t="$bt" 'BEGIN { printf "%.3f", t / o }')")
  echo "pair $p: 1000 fsync'd files ${fo}s / ${ft}s, ${dmib} MiB + fsync ${bo}s / ${bt}s"
done
f_med=$(printf '%s\n' "${f_ratios[@]}" | median); b_med=$(printf '%s\n' "${b_ratios[@]}" | median)
fo_med=$(printf '%s\n' "${f_o_all[@]}" | median); ft_med=$(printf '%s\n' "${f_t_all[@]}" | median)
bo_med=$(printf '%s\n' "${b_o_all[@]}" | median); bt_med=$(printf '%s\n' "${b_t_all[@]}" | median)
row "1000 x 4 KiB + fsync (files/s)" "$(rate 1000 "$fo_med")" "$(rate 1000 "$ft_med")"
row "${dmib} MiB + one fsync (MB/s)" "$(rate $(( dmib * 1048576 / 1000000 )) "$bo_med")" "$(rate $(( dmib * 1048576 / 1000000 )) "$bt_med")"
echo "median ratio of $pairs pairs: fsync'd small files $f_med, durable large write $b_med (above 1 is faster)"
echo "aim: fsync'd small files within 2x of fuse2fs (>= 0.5), the large write within 1.2x (>= 0.83)"
# Checkpoints per fsync: the server counts both and logs them when it unmounts.
ORVANE_ROOT="$root" "$velkattach" --unmount /ours >/dev/null 2>&1
grep "checkpoints written for" "$root/var/log/velkattach.log" | awk '{ for (i = 2; i <= NF; i++) { if ($i == "checkpoints") c += $(i - 1); if ($i == "fsync") f += $(i - 1) } } END { if (f > 0) printf "velkattach: %d checkpoints written for %d fsync requests: %.3f per fsync (periodic commits included)\n", c, f, c / f }'
