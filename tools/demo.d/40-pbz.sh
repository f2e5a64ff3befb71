#!/usr/bin/env bash
# pbz: the parallel block compressor on the system's own programs: every codec, a decode
# checked with sha256sum, random reads from a "pbz" file, the single-thread decoder on xz
# output, and a damaged stream refused. $1 is the release build directory.
set -uo pipefail
build="$1"
dev="$build/tests/support/suveldev/suvel-dev"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$dev" ] || { echo "suvel-dev is not built"; exit 1; }

# Up to 16 MiB of the system's own programs and libraries.
find "$build" -type f \( -perm -u+x -o -name '*.a' \) -size +50k 2>/dev/null | sort | head -60 \
  | xargs cat 2>/dev/null | head -c $((16 * 1024 * 1024)) > "$work/input"
size=$(stat -c %s "$work/input")
echo "-- input: $size bytes of the system's own programs; sha256 $(sha256sum < "$work/input" | cut -c1-16)"
echo "-- suvel-dev pbz -c -a CODEC -b 1048576 -t 4"
for codec in zlib5 lzma6 lzvn lz4 lzfse copy; do
  start=$(date +%s.%N)
  "$dev" pbz -c -a "$codec" -b 1048576 -t 4 < "$work/input" > "$work/out.$codec" || echo "   $codec failed"
  end=$(date +%s.%N)
  out=$(stat -c %s "$work/out.$codec")
  back=$("$dev" pbz -d -t 4 < "$work/out.$codec" | sha256sum | cut -c1-16)
  printf "   %-6s %10d bytes  ratio %5.2f  %6.2f s  decoded sha256 %s\n" "$codec" "$out" \
    "$(echo "$size / $out" | bc -l)" "$(echo "$end - $start" | bc -l)" "$back"
done

root="$work/device"
mkdir -p "$root/var/tmp"
at=$((size / 2))
echo "-- on the simulated device: /var/tmp/file.pbz (256 KiB blocks) read at an offset: 32 bytes"
echo "   from $at, cache of one block"
ORVANE_ROOT="$root" "$dev" pbzfile "w,a=lzfse,b=256k" /var/tmp/file.pbz < "$work/input"
ORVANE_ROOT="$root" "$dev" pbzfile "r,c=1" /var/tmp/file.pbz --seek "$at" --len 32 2>"$work/err" \
  | od -A n -t x1 | sed 's/^/   /'
sed 's/^/   /' "$work/err"
echo "   the same bytes from the input:"
tail -c +$((at + 1)) "$work/input" | head -c 32 | od -A n -t x1 | sed 's/^/   /'

echo "-- decode-any on the output of xz -T4 (identified by its first bytes)"
xz -T4 -c < "$work/input" | "$dev" decode-any | cmp - "$work/input" && echo "   identical to the input"

echo "-- a stream whose header claims 1 TiB blocks is refused before anything is allocated"
printf 'pbz-\0\0\1\0\0\0\0\0' | ORVANE_ROOT="$root" "$dev" pbz -d -v 2>&1 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[1]}; the device's system log (/var/log/system.log):"
sed 's/^/   /' "$root/var/log/system.log" 2>/dev/null
