#!/usr/bin/env bash
# Our codecs and "pbz" side by side with their peers on real data, in one run:
#   LZ4 encode and decode beside liblz4, inflate beside libdeflate and zlib (update_codec_bench,
#   one core, thread CPU time), and "pbz" zlib5 beside `pigz -5`, lzma6 beside
#   `xz -6 --block-size=1MiB`, lz4 beside `zstd -1` (reference only) at 1, 2, 4 and 8 threads,
#   all with 1 MiB blocks (wall time).
# Every figure is measured in interleaved pairs (ours, the peer's, ours, the peer's, ...; at
# least 5 pairs) after the outputs were checked equal (each side's output decodes back to the
# input), and the median of the pairs' time ratios is printed: ratio = our time / the peer's
# time (below 1: ours is faster). The machine's load is printed before and after.
# Corpus, made at run time in a temporary directory: a tar of /usr/include (37 MB), a tar of
# /usr/share/doc (17 MB), a tar of shared libraries (20 MB) and a .deb (from the apt cache,
# else one built with dpkg-deb from shared libraries).
# Trees (wall time, interleaved pairs): archiving with digests (suvel-dev archive create, every
# field, at 1 and 4 threads) beside `bsdtar -c --format newc` (which computes none),
# extraction with one thread of that newc archive and of our own archive of the tree beside
# `bsdtar -x` of the newc archive and of a tar of the tree (the removal of the previous tree
# is part of each timed command, on both sides), and a
# volume built from a host tree (velkdev newfs + put) beside `mke2fs -t ext4 -d`, on
# /usr/include and on 10,000 small files. Before timing, each archive is extracted and each
# image read back (velkdev get; debugfs rdump) and compared with the tree, and our volume
# passes velkverify -fdn.
# With --all the other peer comparisons of bench/ (patch apply, archives, volume build) run
# after the table; --only codecs|pbz|trees runs one section, --only create the archive creation
# rows of the trees alone.
# Usage: bench/peers.sh [release build dir] [--pairs N] [--all] [--only SECTION]
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/release
pairs=5
all=0
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs="$2"; shift ;;
    --all) all=1 ;;
    --only) only="$2"; shift ;;
    *) build="$1" ;;
  esac
  shift
done
[ "$pairs" -ge 5 ] 2>/dev/null || pairs=5
bench="$build/update/archive/codec/update_codec_bench"
dev="$build/tests/support/suveldev/suvel-dev"
velkdev="$build/tests/support/velkdev/velkdev"
velkverify="$build/container-tools/check/velkverify"
for b in "$bench" "$dev" "$velkdev" "$velkverify"; do
  [ -x "$b" ] || { echo "missing $b: cmake --build --preset release --target update_codec_bench suvel-dev velkdev velkverify"; exit 1; }
done
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load at start: $(uptime | sed 's/.*load average/load average/')"

# Corpus.
(cd / && tar cf - usr/include 2>/dev/null) | head -c $((37 * 1024 * 1024)) > "$work/include.tar"
(cd / && tar cf - usr/share/doc 2>/dev/null) | head -c $((17 * 1024 * 1024)) > "$work/doc.tar"
libs=$(find /usr/lib/x86_64-linux-gnu /usr/lib -maxdepth 1 -name '*.so*' -type f -size +100k 2>/dev/null | sort | head -200)
# shellcheck disable=SC2086
tar cf - $libs 2>/dev/null | head -c $((20 * 1024 * 1024)) > "$work/so.tar"
deb=$(find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -size +6M -size -12M 2>/dev/null | sort | head -1)
if [ -n "$deb" ]; then
  cp "$deb" "$work/pkg.deb"
else
  mkdir -p "$work/debroot/DEBIAN" "$work/debroot/usr/lib/bench"
  printf 'Package: bench-corpus\nVersion: 1\nArchitecture: all\nMaintainer: bench\nDescription: corpus\n' \
    > "$work/debroot/DEBIAN/control"
  # shellcheck disable=SC2086
  head -c $((24 * 1024 * 1024)) <(cat $libs) > "$work/debroot/usr/lib/bench/data"
  dpkg-deb -Zxz --build "$work/debroot" "$work/pkg.deb" >/dev/null
fi
for f in include.tar doc.tar so.tar pkg.deb; do
  printf "  %-12s %10d bytes\n" "$f" "$(stat -c %s "$work/$f")"
done

if want codecs; then
  echo
  echo "== codecs, one core (update_codec_bench: interleaved pairs of thread CPU time)"
  "$bench" --pairs "$pairs" "$work/include.tar" "$work/doc.tar" "$work/so.tar" "$work/pkg.deb"
fi

# median of the numbers on standard input
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# secs CMD...: wall seconds of one run with the input on stdin and the output discarded.
secs() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" < "$in" > /dev/null 2>&1
  t1=$(date +%s%N)
  echo "($t1 - $t0) / 1000000000" | bc -l
}
# pair NAME "OUR ENCODE" "OUR DECODE" "PEER ENCODE" "PEER DECODE": checks that each side's
# output decodes back to the input, then times the two encoders in interleaved pairs.
pair() {
  local name="$1" ours="$2" ours_d="$3" peer="$4" peer_d="$5"
  bash -c "$ours" < "$in" > "$work/o.c" 2>/dev/null && bash -c "$ours_d" < "$work/o.c" > "$work/o.d" 2>/dev/null
  if ! cmp -s "$in" "$work/o.d"; then printf "%-34s OUR OUTPUT DOES NOT DECODE TO THE INPUT: not timed\n" "$name"; return; fi
  bash -c "$peer" < "$in" > "$work/p.c" 2>/dev/null && bash -c "$peer_d" < "$work/p.c" > "$work/p.d" 2>/dev/null
  if ! cmp -s "$in" "$work/p.d"; then printf "%-34s PEER OUTPUT DOES NOT DECODE: not timed\n" "$name"; return; fi
  local ratios=() a b best_a=999 best_b=999
  for _ in $(seq "$pairs"); do
    a=$(secs bash -c "$ours")
    b=$(secs bash -c "$peer")
    ratios+=("$(echo "$a / $b" | bc -l)")
    best_a=$(echo "if ($a < $best_a) $a else $best_a" | bc -l)
    best_b=$(echo "if ($b < $best_b) $b else $best_b" | bc -l)
  done
  local size r
  size=$(stat -c %s "$in")
  r=$(printf "%s\n" "${ratios[@]}" | median)
  printf "%-34s %9.1f %9.1f %7.2f %8.3f %8.3f\n" "$name" "$(echo "$size / $best_a / 1000000" | bc -l)" \
    "$(echo "$size / $best_b / 1000000" | bc -l)" "$r" \
    "$(echo "$(stat -c %s "$work/o.c") / $size" | bc -l)" "$(echo "$(stat -c %s "$work/p.c") / $size" | bc -l)"
}

if want pbz; then
echo
echo "== pbz beside parallel compressors, 1 MiB blocks (wall time, interleaved pairs)"
printf "%-34s %9s %9s %7s %8s %8s\n" "figure" "ours MB/s" "peer MB/s" "ratio" "our size" "peer size"
for f in include.tar doc.tar; do
  in="$work/$f"
  for t in 1 2 4 8; do
    pair "zlib5 vs pigz -5, $f, t$t" "'$dev' pbz -c -a zlib5 -b 1048576 -t $t" "'$dev' pbz -d -t $t" \
      "pigz -5 -b 1024 -p $t -c" "pigz -d -c"
  done
done
# The slower coders on the smaller tar only.
in="$work/doc.tar"
for t in 1 2 4 8; do
  pair "lzma6 vs xz -6, doc.tar, t$t" "'$dev' pbz -c -a lzma6 -b 1048576 -t $t" "'$dev' pbz -d -t $t" \
    "xz -6 --block-size=1MiB -T$t -c" "xz -d -c"
done
if command -v zstd >/dev/null; then
  for t in 1 2 4 8; do
    pair "lz4 vs zstd -1 (ref), doc.tar, t$t" "'$dev' pbz -c -a lz4 -b 1048576 -t $t" "'$dev' pbz -d -t $t" \
      "zstd -1 -q -B1048576 -T$t -c" "zstd -d -q -c"
  done
fi
fi

# tpair NAME "OURS" "PEER": wall seconds of the two in interleaved pairs (each command starts
# from a clean state it makes itself); prints the median ratio and its range.
tpair() {
  local name="$1" ours="$2" peer="$3" ratios=() a b t0 t1
  for _ in $(seq "$pairs"); do
    t0=$(date +%s%N); bash -c "$ours" > /dev/null 2>&1; t1=$(date +%s%N); a=$((t1 - t0))
    t0=$(date +%s%N); bash -c "$peer" > /dev/null 2>&1; t1=$(date +%s%N); b=$((t1 - t0))
    ratios+=("$(echo "$a / $b" | bc -l)")
  done
  printf "%s\n" "${ratios[@]}" | sort -g | awk -v n="$name" '{v[NR] = $1}
    END {printf "%-40s ratio %5.2f  (range %.2f-%.2f, %d pairs)\n", n, v[int((NR + 1) / 2)], v[1], v[NR], NR}'
}
# same A B: the two trees hold the same names, types, modes, link targets and bytes.
same() { diff -r --no-dereference "$1" "$2" > /dev/null 2>&1; }
# meta DIR: type, permission bits, owner, size, modification time (to the microsecond, what
# our archives keep) and link target of every entry (directories: no size), for two
# extractions to match before they are timed.
meta() {
  (cd "$1" && find . -mindepth 1 ! -type d -printf '%P %y %m %U %G %s %T@ %l\n' | LC_ALL=C sort &&
    find . -mindepth 1 -type d -printf '%P %y %m %U %G %T@\n' | LC_ALL=C sort) |
    sed -E 's/([0-9]\.[0-9]{6})[0-9]+/\1/g'
}

if want trees || [ "$only" = create ]; then
  echo
  echo "== trees: archiving with digests beside bsdtar, a volume built beside mke2fs -d (wall time)"
  /usr/bin/python3 - "$work/small" <<'PY2'
import os, random, sys
rng = random.Random(1)
for d in range(50):
    os.makedirs(os.path.join(sys.argv[1], "d%02d" % d))
    for f in range(200):
        with open(os.path.join(sys.argv[1], "d%02d" % d, "f%03d" % f), "wb") as fh:
            fh.write(os.urandom(rng.randrange(100, 4000)))
PY2
  for src in /usr/include "$work/small"; do
    label=$([ "$src" = /usr/include ] && echo include || echo "10k small files")
    # Archives: ours extracted by ours, bsdtar's by bsdtar, both equal to the tree.
    "$dev" archive create -t 4 "$src" > "$work/t.kez"
    (cd "$src" && bsdtar -cf - --format newc .) > "$work/t.cpio"
    rm -rf "$work/xo" "$work/xp" && mkdir "$work/xo" "$work/xp"
    "$dev" archive extract -t 4 "$work/xo" "$work/t.kez" > /dev/null 2>&1
    (cd "$work/xp" && bsdtar -xf "$work/t.cpio" 2>/dev/null)
    if same "$src" "$work/xo" && same "$src" "$work/xp"; then
      for t in 1 4; do
        tpair "archive create, digests, $label, t$t" \
          "'$dev' archive create -t $t '$src' > '$work/t.kez'" \
          "cd '$src' && bsdtar -cf - --format newc . > '$work/t.cpio'"
      done
    else
      echo "archive create, $label: AN EXTRACTED TREE DIFFERS: not timed"
    fi
    [ "$only" = create ] && { rm -f "$work/t.kez" "$work/t.cpio"; rm -rf "$work/xo" "$work/xp"; continue; }
    # Extraction, one thread: a newc archive by ours and by bsdtar, and our own archive of
    # the tree beside bsdtar extracting a tar of it. The trees must match the source (diff -r)
    # and each other (metadata walk) before they are timed.
    (cd "$src" && bsdtar -cf - --format pax .) > "$work/t.tar"  # pax: sub-second times kept
    adev=$(realpath "$dev")  # the commands run inside the destination
    for kind in newc kez; do
      ours_in="$work/t.cpio"; peer_in="$work/t.cpio"; what="newc"
      [ "$kind" = kez ] && { ours_in="$work/t.kez"; peer_in="$work/t.tar"; what="own archive vs tar"; }
      rm -rf "$work/xo" "$work/xp" && mkdir "$work/xo" "$work/xp"
      (cd "$work/xo" && "$adev" archive extract -t 1 . "$ours_in" > /dev/null 2>&1)
      (cd "$work/xp" && bsdtar -xf "$peer_in" 2>/dev/null)
      if same "$src" "$work/xo" && same "$work/xo" "$work/xp" &&
        [ "$(meta "$work/xo" | md5sum)" = "$(meta "$work/xp" | md5sum)" ]; then
        tpair "archive extract, $what, $label, t1" \
          "rm -rf '$work/xo' && mkdir '$work/xo' && cd '$work/xo' && '$adev' archive extract -t 1 . '$ours_in'" \
          "rm -rf '$work/xp' && mkdir '$work/xp' && cd '$work/xp' && bsdtar -xf '$peer_in'"
      else
        echo "archive extract, $what, $label: THE EXTRACTED TREES DIFFER: not timed"
      fi
    done
    rm -rf "$work/xo" "$work/xp" "$work/t.tar"
    # Volumes: ours read back with velkdev get and checked with velkverify, mke2fs's with
    # debugfs rdump.
    "$velkdev" newfs "$work/v.img" 2g - > /dev/null 2>&1 && "$velkdev" "$work/v.img" put "$src" /t > /dev/null 2>&1
    rm -rf "$work/xo" "$work/xp" && mkdir "$work/xo" "$work/xp"
    "$velkdev" "$work/v.img" get /t "$work/xo" > /dev/null 2>&1
    mke2fs -q -F -t ext4 -d "$src" "$work/e.img" 2G > /dev/null 2>&1
    debugfs -R "rdump / $work/xp" "$work/e.img" > /dev/null 2>&1
    rm -rf "$work/xp/lost+found"
    if "$velkverify" -fdn "$work/v.img" > /dev/null 2>&1 && same "$src" "$work/xo" && same "$src" "$work/xp"; then
      tpair "volume from a tree, $label" \
        "rm -f '$work/v.img' && '$velkdev' newfs '$work/v.img' 2g - && '$velkdev' '$work/v.img' put '$src' /t" \
        "rm -f '$work/e.img' && mke2fs -q -F -t ext4 -d '$src' '$work/e.img' 2G"
    else
      echo "volume from a tree, $label: A VOLUME DOES NOT READ BACK AS THE TREE: not timed"
    fi
    rm -f "$work/v.img" "$work/e.img" "$work/t.kez" "$work/t.cpio"
    rm -rf "$work/xo" "$work/xp"
  done
fi

echo
echo "load at end: $(uptime | sed 's/.*load average/load average/')"

if [ "$all" = 1 ]; then
  for s in patch_vs_bspatch archive_vs_peers volume_vs_mke2fs; do
    echo
    echo "== $s"
    bash "bench/$s.sh" "$build" || echo "($s exited with $?)"
  done
fi
