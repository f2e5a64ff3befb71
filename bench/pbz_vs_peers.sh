#!/usr/bin/env bash
# pbz against peer parallel compressors on the same data in one run: suvel-dev pbz with every
# codec (1 MiB blocks) beside pigz -5, xz -6 -T and pzstd -3, at 1, 2, 4 and 8 threads; encode
# and decode MB/s, ratio and peak RSS. Then the ratios the project aims at: 8 threads against 1
# (aim: 6x for every codec but copy), zlib5 against pigz and lzma6 against xz at equal threads
# (aim: 0.9x or better), and peak RSS against 2 x block x workers.
# Usage: bench/pbz_vs_peers.sh [release build dir] [corpus MiB]
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
mib="${2:-64}"
dev="$build/tests/support/suveldev/suvel-dev"
[ -x "$dev" ] || { echo "build the release preset first (suvel-dev missing)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Corpus: the system's own binaries and documents, no downloads.
{ find "$build" -type f \( -perm -u+x -o -name '*.a' \) -size +50k | sort | xargs cat
  find . -path ./build -prune -o -type f \( -name '*.md' -o -name '*.cc' -o -name '*.h' \
    -o -name '*.py' -o -name '*.sh' \) -print | sort | xargs cat; } 2>/dev/null \
  | head -c $((mib * 1024 * 1024)) > "$work/in"
size=$(stat -c %s "$work/in")
echo "corpus: $size bytes of this build's binaries and the tree's sources and documents"

# measure NAME ENCODE-CMD DECODE-CMD: prints one row and records MB/s for the ratios.
declare -A enc_rate dec_rate
measure() {
  local name="$1" ecmd="$2" dcmd="$3"
  local t0 t1 t2 rss_e rss_d out
  t0=$(date +%s.%N)
  rss_e=$( { /usr/bin/time -f %M bash -c "$ecmd < '$work/in' > '$work/c'" ; } 2>&1 | tail -1)
  t1=$(date +%s.%N)
  rss_d=$( { /usr/bin/time -f %M bash -c "$dcmd < '$work/c' > '$work/d'" ; } 2>&1 | tail -1)
  t2=$(date +%s.%N)
  out=$(stat -c %s "$work/c")
  cmp -s "$work/in" "$work/d" || echo "  ($name: decoded output differs!)"
  local er dr
  er=$(echo "$size / 1048576 / ($t1 - $t0)" | bc -l)
  dr=$(echo "$size / 1048576 / ($t2 - $t1)" | bc -l)
  enc_rate[$name]=$er
  dec_rate[$name]=$dr
  printf "%-16s %9.1f %9.1f %7.3f %9d %9d\n" "$name" "$er" "$dr" "$(echo "$size / $out" | bc -l)" \
    "$((rss_e / 1024))" "$((rss_d / 1024))"
}

printf "%-16s %9s %9s %7s %9s %9s\n" "run" "enc MB/s" "dec MB/s" "ratio" "encRSS MB" "decRSS MB"
for t in 1 2 4 8; do
  for codec in zlib5 lzma6 lzvn lz4 lzfse copy; do
    measure "pbz-$codec-t$t" "'$dev' pbz -c -a $codec -b 1048576 -t $t" "'$dev' pbz -d -t $t"
  done
  command -v pigz >/dev/null && measure "pigz-5-p$t" "pigz -5 -p $t -c" "pigz -d -p $t -c"
  measure "xz-6-T$t" "xz -6 -T$t -c" "xz -d -T$t -c"
  command -v pzstd >/dev/null && measure "pzstd-3-p$t" "pzstd -3 -p $t -q -c" "pzstd -d -p $t -q -c"
done

echo
echo "ratios (encode MB/s):"
for codec in zlib5 lzma6 lzvn lz4 lzfse; do
  printf "  %-6s 8 threads / 1 thread: %5.2f (aim 6)\n" "$codec" \
    "$(echo "${enc_rate[pbz-$codec-t8]} / ${enc_rate[pbz-$codec-t1]}" | bc -l)"
done
for t in 1 2 4 8; do
  [ -n "${enc_rate[pigz-5-p$t]:-}" ] && printf "  zlib5 / pigz -5 at %d threads: %5.2f (aim 0.9)\n" "$t" \
    "$(echo "${enc_rate[pbz-zlib5-t$t]} / ${enc_rate[pigz-5-p$t]}" | bc -l)"
  printf "  lzma6 / xz -6 at %d threads:   %5.2f (aim 0.9)\n" "$t" \
    "$(echo "${enc_rate[pbz-lzma6-t$t]} / ${enc_rate[xz-6-T$t]}" | bc -l)"
done
echo "  peak RSS aim: about 2 x 1 MiB x workers plus codec state (lzma6 about 94 MiB per worker)"
