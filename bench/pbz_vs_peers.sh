#!/usr/bin/env bash
# pbz against peer parallel compressors on the same data in one run: suvel-dev pbz with every
# codec (1 MiB blocks) beside pigz -5, xz -6 -T and zstd -3 -T, all with 1 MiB blocks, at 1,
# 2, 4 and 8 threads; encode and decode MB/s, ratio and peak RSS of one run each. Then the
# ratios the project aims at: 8 threads against 1 (aim: 6x for every codec but copy), and
# zlib5 against pigz -5 and lzma6 against xz -6 at equal threads and equal blocks (aim: 1.0
# or better), each the median of interleaved pairs of wall times (ours, the peer's, ours,
# ...; --pairs N, at least 5) after both outputs were checked to decode to the input; and
# peak RSS against 2 x block x workers. The machine's load is printed before and after:
# the figures of a loaded machine move with it.
# Usage: bench/pbz_vs_peers.sh [release build dir] [corpus MiB] [--pairs N]
set -uo pipefail
cd "$(dirname "$0")/.."
pairs=5
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs="$2"; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
[ "$pairs" -ge 5 ] 2>/dev/null || pairs=5
build="${args[0]:-build/release}"
mib="${args[1]:-64}"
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
echo "machine: $(nproc) CPUs; load at start: $(uptime | sed 's/.*load average/load average/')"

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
  command -v pigz >/dev/null && measure "pigz-5-p$t" "pigz -5 -b 1024 -p $t -c" "pigz -d -p $t -c"
  measure "xz-6-T$t" "xz -6 --block-size=1MiB -T$t -c" "xz -d -T$t -c"
  command -v zstd >/dev/null && measure "zstd-3-T$t" "zstd -3 -B1048576 -T$t -q -c" "zstd -d -q -c"
done

echo
echo "ratios (encode MB/s):"
for codec in zlib5 lzma6 lzvn lz4 lzfse; do
  printf "  %-6s 8 threads / 1 thread: %5.2f (aim 6)\n" "$codec" \
    "$(echo "${enc_rate[pbz-$codec-t8]} / ${enc_rate[pbz-$codec-t1]}" | bc -l)"
done
# pair NAME "OUR ENCODE" "OUR DECODE" "PEER ENCODE" "PEER DECODE": both outputs must decode
# to the input; then the encoders run in interleaved pairs and the median time ratio (ours /
# the peer's; below 1 ours is faster) is printed with its range.
pair() {
  local name="$1" ours="$2" ours_d="$3" peer="$4" peer_d="$5" ratios=() a b t0 t1
  bash -c "$ours" < "$work/in" > "$work/o.c" 2>/dev/null && bash -c "$ours_d" < "$work/o.c" > "$work/o.d" 2>/dev/null
  cmp -s "$work/in" "$work/o.d" || { printf "  %-28s our output does not decode to the input: not timed\n" "$name"; return; }
  bash -c "$peer" < "$work/in" > "$work/p.c" 2>/dev/null && bash -c "$peer_d" < "$work/p.c" > "$work/p.d" 2>/dev/null
  cmp -s "$work/in" "$work/p.d" || { printf "  %-28s the peer's output does not decode: not timed\n" "$name"; return; }
  for _ in $(seq "$pairs"); do
    t0=$(date +%s%N); bash -c "$ours" < "$work/in" > /dev/null 2>&1; t1=$(date +%s%N); a=$((t1 - t0))
    t0=$(date +%s%N); bash -c "$peer" < "$work/in" > /dev/null 2>&1; t1=$(date +%s%N); b=$((t1 - t0))
    ratios+=("$(echo "$a / $b" | bc -l)")
  done
  printf "%s\n" "${ratios[@]}" | sort -g | awk -v n="$name" '{v[NR] = $1}
    END {printf "  %-28s %5.2f (aim 1.0; range %.2f-%.2f, %d pairs)\n", n, v[int((NR + 1) / 2)], v[1], v[NR], NR}'
}
echo "interleaved time ratios, 1 MiB blocks on both sides (ours / the peer's):"
for t in 1 2 4 8; do
  command -v pigz >/dev/null && pair "zlib5 / pigz -5, t$t" \
    "'$dev' pbz -c -a zlib5 -b 1048576 -t $t" "'$dev' pbz -d -t $t" \
    "pigz -5 -b 1024 -p $t -c" "pigz -d -c"
done
for t in 1 2 4 8; do
  pair "lzma6 / xz -6, t$t" "'$dev' pbz -c -a lzma6 -b 1048576 -t $t" "'$dev' pbz -d -t $t" \
    "xz -6 --block-size=1MiB -T$t -c" "xz -d -c"
done
echo "  peak RSS aim: about 2 x 1 MiB x workers plus codec state (lzma6 about 94 MiB per worker)"
echo "load at end: $(uptime | sed 's/.*load average/load average/')"
