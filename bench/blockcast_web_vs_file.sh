#!/usr/bin/env bash
# blockcast restoring from an http source beside the same restore from the image file: a
# 512 MiB FAT32 volume, half filled, as a compressed used-block image ("PLIM --used"),
# served by tests/support/webserve.py (Python's http.server with byte ranges) on
# 127.0.0.1 and an ephemeral port, restored onto a disk file. The two restores run turn
# about (5 pairs by default), their partitions are compared first (sha1sum), and the median
# seconds and their ratio are printed with the machine's load (uptime) before and after.
# Aim: the web restore within 1.2x of the file restore.
# Usage: bench/blockcast_web_vs_file.sh [release build dir] [pairs]   (default build/release 5)
set -uo pipefail
build="${1:-build/release}"
pairs="${2:-5}"
here="$(cd "$(dirname "$0")/.." && pwd)"
bc="$build/imaging/restore/blockcast"
mk="$build/tests/support/imgfixture/img_mkimage"
for x in "$bc" "$mk"; do [ -x "$x" ] || { echo "missing $x (build the release preset first)"; exit 1; }; done
for t in sgdisk mkfs.fat mcopy sha1sum python3; do
  command -v "$t" >/dev/null || { echo "($t not installed: skipped)"; exit 0; }
done
root="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; }
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/dev" "$root/tmp" "$root/www"

vol="$root/tmp/vol.raw"
truncate -s 512M "$vol"
mkfs.fat -F 32 "$vol" >/dev/null
for i in 1 2; do
  head -c $((128 << 20)) /dev/urandom >"$root/tmp/f$i"
  mcopy -i "$vol" "$root/tmp/f$i" "::/f$i"
  rm "$root/tmp/f$i"
done
"$mk" --format PLIM --used "$vol" "$root/www/used.img"
cp "$root/www/used.img" "$root/tmp/used.img"
want=$(sha1sum <"$vol" | cut -d' ' -f1)
rm "$vol"

truncate -s 600M "$root/tmp/disk"
sgdisk -n 1:2048:+512M -t 1:0700 "$root/tmp/disk" >/dev/null
ln -s "$root/tmp/disk" "$root/dev/disk2"
ln -s "$root/tmp/disk" "$root/dev/rdisk2"

# The server tells its port on its first line.
coproc WEB { exec python3 "$here/tests/support/webserve.py" "$root/www"; }
server=$WEB_PID
read -r port <&"${WEB[0]}"
url="http://127.0.0.1:$port/files/used.img"

restore() {
  NO_PROXY=127.0.0.1 ORVANE_ROOT="$root" "$bc" restore --source "$1" --target /dev/disk2s1 \
    --erase --noprompt >"$root/tmp/out" 2>&1
}
partition_sum() { dd if="$root/tmp/disk" bs=1M skip=1 count=512 status=none | sha1sum | cut -d' ' -f1; }
secs() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" || { echo "failed: $*"; cat "$root/tmp/out"; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}'
}

echo "load before: $(uptime)"
# The outputs first: both restores give the volume.
restore /tmp/used.img || { cat "$root/tmp/out"; exit 1; }
[ "$(partition_sum)" = "$want" ] || { echo "file restore differs from the volume"; exit 1; }
restore "$url" || { cat "$root/tmp/out"; exit 1; }
[ "$(partition_sum)" = "$want" ] || { echo "web restore differs from the volume"; exit 1; }

file_times=()
web_times=()
for ((i = 0; i < pairs; i++)); do
  file_times+=("$(secs restore /tmp/used.img)")
  web_times+=("$(secs restore "$url")")
done
echo "load after: $(uptime)"
median() { printf "%s\n" "$@" | sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mf=$(median "${file_times[@]}")
mw=$(median "${web_times[@]}")
printf "%-40s %s\n" "restore from the file (s):" "${file_times[*]}" \
  "restore from http://127.0.0.1 (s):" "${web_times[*]}"
awk -v f="$mf" -v w="$mw" 'BEGIN {
  printf "median: file %.3f s, web %.3f s; web / file = %.2fx (aim <= 1.2)\n", f, w, w / f }'
