#!/usr/bin/env bash
# Archive extraction and archiving beside bsdtar(1), cpio(1) and pigz(1) on the same data:
#   extraction of a 'newc' archive of many small files and of one of few large files (one
#   extraction thread) beside `bsdtar -xf` and `cpio -idm`; the same archive "pbz"-compressed
#   beside `pigz -dc | bsdtar -x` of its gzip form; archiving a directory with digests off
#   and on beside `bsdtar -c --format newc` and `find | cpio -o -H newc`; whole-file random
#   reads through a mount map of the small files beside cat of the extracted files.
# Prints seconds and the peer/ours ratio (above 1: we are faster). Aims: extraction at least
# 0.8x bsdtar on large files and 0.5x on small; archiving without digests at least 1.0x.
# Extraction and archiving rows are checked first (the two extracted trees equal; each
# archive extracts to its tree), then timed in interleaved pairs (PAIRS, default 5), the
# median printed.
# Usage: bench/archive_vs_peers.sh [BUILD_DIR]   (default build/release)
set -uo pipefail
build="${1:-build/release}"
dev="$build/tests/support/suveldev/suvel-dev"
[ -x "$dev" ] || { echo "suvel-dev is not built in $build"; exit 1; }
dev="$(realpath "$dev")"  # the extraction rows run inside the destination
for t in bsdtar cpio pigz; do command -v "$t" >/dev/null || { echo "$t missing"; exit 1; }; done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

secs() {  # secs COMMAND... : wall seconds of one run
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
row() {  # row LABEL OURS PEER PEERNAME
  printf "%-44s ours %7.3f s   %-22s %7.3f s   ratio %5.2f\n" "$1" "$2" "$4" "$3" \
    "$(echo "$3 / $2" | bc -l)"
}

small="$work/small"; large="$work/large"
mkdir -p "$small" "$large"
python3 - "$small" "$large" <<'PY'
import os, random, sys
rng = random.Random(1)
small, large = sys.argv[1], sys.argv[2]
for d in range(50):
    os.makedirs(os.path.join(small, "d%02d" % d))
    for f in range(200):
        with open(os.path.join(small, "d%02d" % d, "f%03d" % f), "wb") as fh:
            fh.write(os.urandom(rng.randrange(100, 4000)))
block = os.urandom(1 << 20)
for i in range(4):
    with open(os.path.join(large, "big%d" % i), "wb") as fh:
        for _ in range(96):
            fh.write(block)
PY

pairs="${PAIRS:-5}"
# tree DIR: a listing of the tree that two extractions must share (type, mode, size, mtime,
# link target, content digest).
tree() {
  (cd "$1" && find . -mindepth 1 ! -type d -printf '%P %y %m %s %T@ %l\n' | LC_ALL=C sort &&
    find . -mindepth 1 -type d -printf '%P %y %m\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
}
# xpair LABEL PEERNAME "OURS" "PEER": both commands extract into the current directory, a
# fresh $work/x; the trees must be equal before anything is timed, then the two run in
# interleaved pairs and the median of the pairs' peer/ours ratios is printed.
xpair() {
  local label="$1" peername="$2" ours="$3" peer="$4" a b r=() sa=() sb=()
  rm -rf "$work/x"; mkdir "$work/x"; (cd "$work/x" && sh -c "$ours" >/dev/null 2>&1)
  tree "$work/x" > "$work/t.ours"
  rm -rf "$work/x"; mkdir "$work/x"; (cd "$work/x" && sh -c "$peer" >/dev/null 2>&1)
  tree "$work/x" > "$work/t.peer"
  if ! cmp -s "$work/t.ours" "$work/t.peer"; then
    printf "%-44s TREES DIFFER from %s: not timed\n" "$label" "$peername"
    return
  fi
  for _ in $(seq "$pairs"); do
    rm -rf "$work/x"; mkdir "$work/x"; a=$(cd "$work/x" && secs sh -c "$ours")
    rm -rf "$work/x"; mkdir "$work/x"; b=$(cd "$work/x" && secs sh -c "$peer")
    sa+=("$a"); sb+=("$b"); r+=("$(echo "$b / $a" | bc -l)")
  done
  pairline "$label" "$peername"
}
med() { printf "%s\n" "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# pairline LABEL PEERNAME: the medians of the caller's sa (ours), sb (peer) and r (ratios).
pairline() {
  printf "%-44s ours %7.3f s   %-22s %7.3f s   ratio %5.2f (median of %d pairs)\n" "$1" \
    "$(med "${sa[@]}")" "$2" "$(med "${sb[@]}")" "$(med "${r[@]}")" "$pairs"
}
# cpair LABEL PEERNAME "OURS" "PEER": archiving, whose outputs the caller has checked; the
# two run in interleaved pairs and the median of the pairs' peer/ours ratios is printed.
cpair() {
  local label="$1" peername="$2" ours="$3" peer="$4" a b r=() sa=() sb=()
  for _ in $(seq "$pairs"); do
    a=$(secs sh -c "$ours"); b=$(secs sh -c "$peer")
    sa+=("$a"); sb+=("$b"); r+=("$(echo "$b / $a" | bc -l)")
  done
  pairline "$label" "$peername"
}
# extracts_to ARCHIVE DIR: ARCHIVE, extracted by whoever wrote it, holds the tree DIR.
extracts_to() {
  rm -rf "$work/x"; mkdir "$work/x"
  case "$1" in
    *.kez) "$dev" archive extract -t 4 "$work/x" "$1" > /dev/null 2>&1 ;;
    *) (cd "$work/x" && bsdtar -xf "$1" 2> /dev/null) ;;
  esac
  diff -r --no-dereference "$2" "$work/x" > /dev/null 2>&1
}
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

for set in small large; do
  (cd "$work/$set" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$work/$set.cpio"
  "$dev" pbz -c -a lzfse -t 4 < "$work/$set.cpio" > "$work/$set.pbz"
  pigz -1 -c < "$work/$set.cpio" > "$work/$set.cpio.gz"
  x() { rm -rf "$work/x"; mkdir "$work/x"; }
  xpair "extract newc, $set files" "bsdtar -xf" "'$dev' archive extract -t 1 . '$work/$set.cpio'" \
    "bsdtar -xf '$work/$set.cpio'"
  xpair "extract newc, $set files" "cpio -idm" "'$dev' archive extract -t 1 . '$work/$set.cpio'" \
    "cpio -idm --quiet < '$work/$set.cpio'"
  xpair "extract pbz, $set files" "pigz -dc | bsdtar -x" \
    "'$dev' archive extract -t 4 . '$work/$set.pbz'" "pigz -dc '$work/$set.cpio.gz' | bsdtar -xf -"
  nodig="'$dev' archive create -t 4 -f nodigest '$work/$set' > '$work/out.kez'"
  dig="'$dev' archive create -t 4 '$work/$set' > '$work/out.kez'"
  bc_="cd '$work/$set' && bsdtar -cf - --format newc . > '$work/out.cpio'"
  fc="cd '$work/$set' && find . | cpio -o -H newc --quiet > '$work/out.cpio'"
  ok=1
  for c in "$nodig" "$dig"; do sh -c "$c" 2> /dev/null; extracts_to "$work/out.kez" "$work/$set" || ok=0; done
  for c in "$bc_" "$fc"; do sh -c "$c" 2> /dev/null; extracts_to "$work/out.cpio" "$work/$set" || ok=0; done
  if [ "$ok" = 1 ]; then
    cpair "archive $set files, no digests" "bsdtar -c newc" "$nodig" "$bc_"
    cpair "archive $set files, no digests" "find | cpio -o" "$nodig" "$fc"
    cpair "archive $set files, digests" "bsdtar -c newc" "$dig" "$bc_"
  else
    printf "%-44s AN ARCHIVE DOES NOT EXTRACT TO ITS TREE: not timed\n" "archive $set files"
  fi
done

# Mount map random reads: 2000 whole-file reads of random small files through the view (one
# process, the block cache warm after the first touches) beside reading the extracted files
# with cat in one process (xargs).
"$dev" archive create -t 4 -f nodigest "$small" | "$dev" pbz -c -a lzfse -t 4 > "$work/small.kez.pbz"
echo "file=\"$work/small.kez.pbz\", path=\"/m\"" > "$work/list"
"$dev" mountmap build -t 4 "$work/list" "$work/small.map"
rm -rf "$work/x"; mkdir "$work/x"; "$dev" archive extract -t 4 "$work/x" "$work/small.kez.pbz"
(cd "$work/x" && find . -type f | sed 's|^\./||' | shuf -n 2000 --random-source=<(yes)) > "$work/pick"
mm=$(secs sh -c "sed 's|^|/m/|' '$work/pick' | xargs '$dev' mountmap cat '$work/small.map'")
plain=$(secs sh -c "cd '$work/x' && xargs cat < '$work/pick'")
row "mount map: 2000 random small files" "$mm" "$plain" "cat of extracted files"
