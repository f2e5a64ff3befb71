#!/usr/bin/env bash
# The case-sensitive catalog rebuild (plusverify -y -r, as a restore with --format HFSX runs
# it: the rebuild and the check after it) of an HFS Plus volume holding N files, beside a
# plain read of the same volume's catalog file by sleuthkit (icat of $CatalogFile), in
# interleaved pairs. The volume comes from xorriso (N empty files, 1000 a folder, names whose
# case order and binary order differ), is grown so the new tree fits beside the old one and
# marked HFSX as ChangeVolumeSignature does. Before any timing the outputs are compared: the
# rebuilt catalog holds the same file and folder keys as the original, sorted binary, and
# plusverify -n passes it. Prints each pair, the median ratio and the machine's load.
# Usage: bench/hfsx_rebuild_vs_catalog_read.sh [build dir]   (default build/release)
#   HFSX_FILES=100000 (the default), HFSX_PAIRS=5.
set -uo pipefail
build="${1:-build/release}"
pv="$build/imaging/hfsplus/plusverify"
fx="$build/hfsplus_fixture"
[ -x "$fx" ] || fx="$build/imaging/hfsplus/hfsplus_fixture"
for p in "$pv" "$fx"; do
  [ -x "$p" ] || { echo "missing $p (build plusverify and hfsplus_fixture first)"; exit 1; }
done
for t in xorriso icat fls; do
  command -v "$t" >/dev/null || { echo "$t is needed"; exit 1; }
done
n="${HFSX_FILES:-100000}"
pairs="${HFSX_PAIRS:-5}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

echo "-- $n files through xorriso"
/usr/bin/python3 - "$root/tree" "$n" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
os.makedirs(top)
for i in range(n):
    d = os.path.join(top, "Dir%03d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    name = ("a%06d" if i % 2 else "B%06d") % i
    os.close(os.open(os.path.join(d, name), os.O_CREAT | os.O_WRONLY, 0o644))
PY
xorriso -outdev "$root/hfs.iso" -hfsplus on -map "$root/tree" / >/dev/null 2>&1 ||
  { echo "xorriso failed"; exit 1; }
rm -rf "$root/tree"
/usr/bin/python3 - "$root/hfs.iso" "$root/base.raw" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    b = f.read()
for off in range(0, len(b) - 1536, 2048):
    h = b[off + 1024:off + 1536]
    if h[:2] == b"H+" and struct.unpack(">H", h[2:4])[0] == 4:
        bs, total = struct.unpack(">II", h[40:48])
        cat = struct.unpack(">Q", h[272:280])[0]
        with open(sys.argv[2], "wb") as o:
            o.write(b[off:off + bs * total])
            # Room for a second catalog and some more.
            o.truncate(bs * total + 3 * cat + (64 << 20))
        break
else:
    sys.exit("no HFS Plus volume in xorriso's output")
PY
rm -f "$root/hfs.iso"
size=$(stat -c %s "$root/base.raw")
"$fx" resize "$root/base.raw" $((size / 512)) || { echo "resize failed"; exit 1; }
# xorriso marks a block no record claims: repaired while the volume is still HFS Plus.
"$pv" -y "$root/base.raw" >/dev/null
/usr/bin/python3 - "$root/base.raw" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(1024)
    h = bytearray(f.read(512))
    bs = struct.unpack(">I", h[40:44])[0]
    first = struct.unpack(">I", h[288:292])[0]
    h[0:4] = b"HX\x00\x05"
    f.seek(1024)
    f.write(h)
    f.seek(first * bs + 14 + 37)
    f.write(b"\xbc")
PY

# The catalog's file and folder keys, and whether they are in binary order.
keys() {
  icat "$1" 4 | /usr/bin/python3 -c '
import hashlib, struct, sys
d = sys.stdin.buffer.read()
ns = struct.unpack(">H", d[32:34])[0]
n = struct.unpack(">I", d[24:28])[0]
keys, ordered, prev = [], True, None
while n:
    node = d[n * ns:(n + 1) * ns]
    cnt = struct.unpack(">H", node[10:12])[0]
    for k in range(cnt):
        off = struct.unpack(">H", node[ns - 2 * (k + 1):ns - 2 * k])[0]
        kl, parent, nl = struct.unpack(">HIH", node[off:off + 8])
        key = (parent, node[off + 8:off + 8 + 2 * nl])
        if prev is not None and key <= prev:
            ordered = False
        prev = key
        if struct.unpack(">H", node[off + 2 + kl:off + 4 + kl])[0] in (1, 2):
            keys.append(key)
    n = struct.unpack(">I", node[0:4])[0]
digest = hashlib.sha256(repr(sorted(keys)).encode()).hexdigest()[:16]
print(len(keys), "ordered" if ordered else "unordered", digest)'
}

echo "-- outputs compared first"
before=$(keys "$root/base.raw")
cp --sparse=always "$root/base.raw" "$root/work.raw"
"$pv" -y -r "$root/work.raw" >"$root/out.txt" 2>&1 || { cat "$root/out.txt"; exit 1; }
after=$(keys "$root/work.raw")
echo "   before: $before"
echo "   after:  $after"
read -r bc bo bh <<<"$before"
read -r ac ao ah <<<"$after"
[ "$bc" = "$ac" ] && [ "$bh" = "$ah" ] && [ "$ao" = ordered ] ||
  { echo "the rebuilt catalog differs from the original"; exit 1; }
[ "$bo" = unordered ] || { echo "the original was already in binary order"; exit 1; }
"$pv" -n "$root/work.raw" | tail -1 | sed 's/^/   /'
"$pv" -n "$root/work.raw" >/dev/null || { echo "plusverify -n fails the rebuilt volume"; exit 1; }
listed=$(fls -r -o 0 "$root/work.raw" | grep -c $'^ *+* *r/r .*\t[aB][0-9]')
echo "   fls -r lists $listed of $n files"
[ "$listed" = "$n" ] || { echo "fls misses files"; exit 1; }
cat_bytes=$(icat "$root/work.raw" 4 | wc -c)
echo "   catalog file: $cat_bytes bytes"

now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }
echo "-- $pairs interleaved pairs (rebuild = plusverify -y -r, read = icat \$CatalogFile;"
echo "   alone = the rebuild without plusverify's check, hfsplus_fixture rebuild, for reference)"
printf "%-5s %10s %10s %7s %10s %7s\n" pair rebuild_s read_s ratio alone_s ratio
ratios=() alones=()
for i in $(seq 1 "$pairs"); do
  cp --sparse=always "$root/base.raw" "$root/work.raw"
  sync
  run_ours() {
    local t0 t1
    t0=$(now)
    "$pv" -y -r "$root/work.raw" >/dev/null 2>&1 || echo "   (plusverify failed)" >&2
    t1=$(now)
    ours=$(secs "$t0" "$t1")
  }
  run_peer() {
    local t0 t1
    t0=$(now)
    icat "$root/base.raw" 4 >/dev/null
    t1=$(now)
    peer=$(secs "$t0" "$t1")
  }
  if [ $((i % 2)) -eq 1 ]; then run_ours; run_peer; else run_peer; run_ours; fi
  cp --sparse=always "$root/base.raw" "$root/work.raw"
  sync
  t0=$(now)
  "$fx" rebuild "$root/work.raw" >/dev/null || echo "   (the rebuild failed)" >&2
  alone=$(secs "$t0" "$(now)")
  r=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
  ra=$(awk -v a="$alone" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$r")
  alones+=("$ra")
  printf "%-5s %10s %10s %7s %10s %7s\n" "$i" "$ours" "$peer" "$r" "$alone" "$ra"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
median_alone=$(printf '%s\n' "${alones[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "median ratio (rebuild / read): $median   (aim: within 5); the rebuild alone: $median_alone"
echo "load: $(uptime)"
