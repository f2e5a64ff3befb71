#!/usr/bin/env bash
# Patch application against Debian's bspatch on the same pairs in one run: pairs of 1, 10
# and 100 MiB (the system's own binaries, and a copy with runs inserted, deleted and
# changed), one bsdiff patch each, applied by bspatch and by `suvel-dev patch apply` as
# "BSDIFF40", re-encoded as "BXDIFF40" and "BXDIFF50" (into a new file and in place). Prints
# seconds and peak RSS of each, and the ratios the project aims at: "BSDIFF40" at least
# 1.0x bspatch's speed with no more peak RSS; in place at most 32 MiB RSS. The "BSDIFF40"
# figure is timed interleaved after the outputs were checked equal: ours, bspatch, ours, ...
# ($PAIRS pairs, 5 by default), the median of the per-pair ratios our time / bspatch's.
# With REAL_PAIR="OLD NEW" (two real files, e.g. two versions of a shared library) that pair
# runs too, after the synthetic ones; bsdiff of a 100 MiB library takes minutes, and with
# REAL_PATCH=FILE a bsdiff patch of the pair made before is used instead.
# Usage: [PAIRS=n] [REAL_PAIR="OLD NEW" [REAL_PATCH=FILE]] bench/patch_vs_bspatch.sh
#        [release build dir] [sizes in MiB...]
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1 10 100)
dev="$build/tests/support/suveldev/suvel-dev"
[ -x "$dev" ] || { echo "build the release preset first (suvel-dev missing)"; exit 1; }
command -v bsdiff >/dev/null || { echo "bsdiff/bspatch missing (tools/deps.sh)"; exit 1; }
pairs="${PAIRS:-5}"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fix="tests/support/patchfix/patchfix.py"

# run NAME CMD: seconds and peak RSS (KiB) of one command.
run() {
  local name="$1"; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -o "$work/rss" -f %M "$@" >/dev/null 2>"$work/err.txt" || echo "  ($name failed)"
  t1=$(date +%s.%N)
  secs=$(echo "$t1 - $t0" | bc -l)
  kib=$(tail -1 "$work/rss")
  printf "  %-22s %8.3f s  %8d KiB\n" "$name" "$secs" "$kib"
}

cases=("${sizes[@]}")
[ -n "${REAL_PAIR:-}" ] && cases+=(real)
for mib in "${cases[@]}"; do
  if [ "$mib" = real ]; then
    read -r real_old real_new <<< "$REAL_PAIR"
    cp "$real_old" "$work/old" && cp "$real_new" "$work/new" || exit 1
    echo "== real pair: $real_old -> $real_new"
  else
  find "$build" /usr/bin -type f -size +100k 2>/dev/null | sort | xargs cat 2>/dev/null \
    | head -c $((mib * 1024 * 1024)) > "$work/old"
  python3 - "$work/old" "$work/new" <<'PY'
import random, sys
old = open(sys.argv[1], "rb").read()
r = random.Random(1)
new = bytearray(old)
for _ in range(max(4, len(old) >> 18)):
    at = r.randrange(len(new))
    kind = r.randrange(3)
    if kind == 0:
        new[at:at] = bytes(r.randrange(256) for _ in range(r.randrange(1, 300)))
    elif kind == 1:
        del new[at:at + r.randrange(1, 300)]
    else:
        for i in range(at, min(len(new), at + 2000), 5):
            new[i] ^= 0x41
open(sys.argv[2], "wb").write(new)
PY
  echo "== pair of $mib MiB"
  fi
  if [ "$mib" = real ] && [ -n "${REAL_PATCH:-}" ]; then
    cp "$REAL_PATCH" "$work/p.bsdiff"
  else
    bsdiff "$work/old" "$work/new" "$work/p.bsdiff"
  fi
  python3 "$fix" BXDIFF40 "$work/old" "$work/new" "$work/p.bsdiff" "$work/p.bx40"
  python3 "$fix" BXDIFF50 "$work/old" "$work/new" "$work/p.bsdiff" "$work/p.bx50"
  run bspatch bspatch "$work/old" "$work/o.ref" "$work/p.bsdiff"; ref_s=$secs; ref_k=$kib
  run BSDIFF40 "$dev" patch apply "$work/old" "$work/o.1" "$work/p.bsdiff"; s40=$secs; k40=$kib
  run BXDIFF40 "$dev" patch apply "$work/old" "$work/o.2" "$work/p.bx40"
  run "BXDIFF50 new file" "$dev" patch apply "$work/old" "$work/o.3" "$work/p.bx50"
  cp "$work/old" "$work/o.4"
  run "BXDIFF50 in place" "$dev" patch apply --in-place "$work/o.4" "$work/p.bx50"; kip=$kib
  # The timed pairs need the BSDIFF40 output equal; another row differing (or an in-place
  # apply refused because the patch does not fit the file's pages) is reported alone.
  same=1
  for f in o.1 o.2 o.3 o.4; do
    cmp -s "$work/o.ref" "$work/$f" && continue
    echo "  ($f differs from bspatch!)"
    [ "$f" = o.1 ] && same=0
  done
  if command -v strace >/dev/null; then
    strace -f -c -e trace=write -o "$work/writes" "$dev" patch apply "$work/old" "$work/o.1" \
      "$work/p.bsdiff" >/dev/null 2>&1
    printf "  BSDIFF40 write(2) calls: %s\n" "$(awk '$NF == "write" {print $4}' "$work/writes")"
  fi
  printf "  BSDIFF40 speed vs bspatch: %.2fx (aim >= 1.0)   peak RSS ratio: %.2f (aim <= 1.0)\n" \
    "$(echo "$ref_s / $s40" | bc -l)" "$(echo "$k40 / $ref_k" | bc -l)"
  if [ "$same" = 1 ]; then
    ratios=()
    for ((i = 0; i < pairs; i++)); do
      run "BSDIFF40 #$((i + 1))" "$dev" patch apply "$work/old" "$work/o.1" "$work/p.bsdiff"; ours=$secs
      run "bspatch #$((i + 1))" bspatch "$work/old" "$work/o.ref" "$work/p.bsdiff"; peer=$secs
      ratios+=("$(echo "$ours / $peer" | bc -l)")
    done
    median=$(printf "%s\n" "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
    printf "  BSDIFF40 time / bspatch time, median of %d interleaved pairs: %.2f (aim <= 1.0)\n" \
      "$pairs" "$median"
  fi
  printf "  in place peak RSS: %d KiB (aim <= 32768)\n" "$kip"
done

# 2000 small patches: `suvel-dev assets apply` over an assets tree beside bspatch in a shell
# loop over the same files and patches (aim: at least 5x the loop).
echo "== 2000 small patches"
python3 - "$work/small" <<'PY'
import os, random, subprocess, sys
root = sys.argv[1]
r = random.Random(5)
for i in range(2000):
    rel = "d%02d/f%04d" % (i % 40, i)
    old = bytes(r.randrange(256) for _ in range(r.randrange(200, 4000)))
    new = bytearray(old)
    for _ in range(8):
        new[r.randrange(len(new))] ^= 0x33
    for d, data in (("orig", old), ("new", bytes(new))):
        os.makedirs(os.path.join(root, d, os.path.dirname(rel)), exist_ok=True)
        open(os.path.join(root, d, rel), "wb").write(data)
    os.makedirs(os.path.join(root, "assets/patches", os.path.dirname(rel)), exist_ok=True)
    subprocess.run(["bsdiff", os.path.join(root, "orig", rel), os.path.join(root, "new", rel),
                    os.path.join(root, "assets/patches", rel)], check=True)
for name in ("prepare_patches",):
    os.makedirs(os.path.join(root, "assets", name), exist_ok=True)
PY
cd "$work/small"
find assets/patches -type f | sed 's|^assets/patches/||' | sort > list
t0=$(date +%s.%N)
mkdir -p loop
while read -r rel; do
  mkdir -p "loop/$(dirname "$rel")"
  bspatch "orig/$rel" "loop/$rel" "assets/patches/$rel"
done < list
t1=$(date +%s.%N)
loop_s=$(echo "$t1 - $t0" | bc -l)
mkdir -p target
t0=$(date +%s.%N)
"$OLDPWD/$dev" assets apply --keep --orig orig target assets > apply.out 2>&1 || true
t1=$(date +%s.%N)
ours_s=$(echo "$t1 - $t0" | bc -l)
cd "$OLDPWD"
diff -rq "$work/small/loop" "$work/small/target" >/dev/null || echo "  (assets apply differs from the bspatch loop!)"
printf "  bspatch loop %8.3f s   assets apply %8.3f s   %.1fx (aim >= 5)\n" "$loop_s" "$ours_s" \
  "$(echo "$loop_s / $ours_s" | bc -l)"
