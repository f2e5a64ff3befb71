#!/usr/bin/env bash
# archive: a directory archived as KEZ entries, compressed with "pbz", listed and extracted
# onto a simulated device; a GNU cpio archive extracted beside `cpio -idm`; an archive that
# tries to climb out of its destination refused. $1 is the release build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
dev="$build/tests/support/suveldev/suvel-dev"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$dev" ] || { echo "suvel-dev is not built"; exit 1; }

src="$work/tree"
mkdir -p "$src/bin" "$src/etc/conf.d" "$src/links"
find "$build/update/archive" -maxdepth 2 -type f -name '*.a' | head -4 | xargs -I{} cp {} "$src/bin/"
echo "name=demo" > "$src/etc/conf.d/demo.conf"
ln -s ../etc/conf.d/demo.conf "$src/links/conf"
ln "$src/etc/conf.d/demo.conf" "$src/links/hard"
mkfifo "$src/links/fifo"
python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.demo.tag", b"hello")' "$src/etc/conf.d/demo.conf"

echo "-- suvel-dev archive create -t 4 (KEZ entries, digests on) | suvel-dev pbz -c -a lzfse"
"$dev" archive create -t 4 "$src" > "$work/tree.kez" || demo_fail "archive create failed"
"$dev" pbz -c -a lzfse -t 4 < "$work/tree.kez" > "$work/tree.pbz" || demo_fail "pbz -c failed"
[ -s "$work/tree.kez" ] && [ -s "$work/tree.pbz" ] || demo_fail "the archive or its pbz is empty"
printf "   %d bytes raw, %d bytes compressed\n" "$(stat -c %s "$work/tree.kez")" "$(stat -c %s "$work/tree.pbz")"
echo "-- suvel-dev archive list (type, mode, owner, size, time, path, digests)"
"$dev" archive list "$work/tree.pbz" | cut -c1-110 | sed 's/^/   /'
sh2="$("$dev" archive list "$work/tree.pbz" | grep ' etc/conf.d/demo.conf ' | tr ' ' '\n' | sed -n 's/^sh2=//p')"
want="$(sha256sum "$src/etc/conf.d/demo.conf" | cut -c1-64)"
echo "   SH2 of the config file in its header: $sh2"
echo "   sha256sum of the config file:         $want"
[ -n "$sh2" ] && [ "$sh2" = "$want" ] || demo_fail "the header's SH2 is not the file's SHA-256"

root="$work/device"
mkdir -p "$root/mnt1"
echo "-- extracted into /mnt1 of the simulated device"
ORVANE_ROOT="$root" "$dev" archive extract -t 4 /mnt1 "$work/tree.pbz"
check_status 0 $?
if diff -r --no-dereference -x fifo "$src" "$root/mnt1"; then echo "   diff -r: identical"
else demo_fail "the extracted tree differs from the source"; fi
[ "$(stat -c %i "$root/mnt1/etc/conf.d/demo.conf" 2>/dev/null)" = \
  "$(stat -c %i "$root/mnt1/links/hard" 2>/dev/null)" ] || demo_fail "the hard link was not kept"
echo "   hard links share an inode: $(stat -c %i "$root/mnt1/etc/conf.d/demo.conf") $(stat -c %i "$root/mnt1/links/hard")"
echo "   extended attribute user.demo.tag: $(python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], "user.demo.tag").decode())' "$root/mnt1/etc/conf.d/demo.conf")"

echo "-- GNU cpio newc, gzip-compressed: our extraction beside cpio -idm"
(cd "$src" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) > "$work/tree.cpio.gz"
mkdir -p "$work/ours" "$work/cpio"
"$dev" archive extract "$work/ours" "$work/tree.cpio.gz" || demo_fail "the cpio extraction failed"
(cd "$work/cpio" && gzip -dc "$work/tree.cpio.gz" | cpio -idm --quiet)
if diff -r --no-dereference -x fifo -x links -x demo.conf "$work/cpio" "$work/ours"; then
  echo "   diff -r: identical"
else demo_fail "our extraction differs from cpio's"; fi
echo "   cpio hard links are separate entries (GNU cpio keeps the data under the last name):"
echo "   sizes of etc/conf.d/demo.conf and links/hard: $(stat -c %s "$work/ours/etc/conf.d/demo.conf" "$work/ours/links/hard" | tr '\n' ' ')"

echo "-- the same cpio archive sorted by path (suvel-dev cpio-sort), listed by cpio -t"
gzip -dc "$work/tree.cpio.gz" > "$work/tree.cpio"
"$dev" cpio-sort "$work/tree.cpio" > "$work/sorted.cpio" || demo_fail "cpio-sort failed"
cpio -t --quiet < "$work/sorted.cpio" | LC_ALL=C sort -c 2>/dev/null || demo_fail "the entries are not sorted"
[ "$(cpio -t --quiet < "$work/sorted.cpio" | wc -l)" -eq "$(cpio -t --quiet < "$work/tree.cpio" | wc -l)" ] ||
  demo_fail "cpio-sort lost entries"
printf "   %s bytes in, %s bytes out:" "$(stat -c %s "$work/tree.cpio")" "$(stat -c %s "$work/sorted.cpio")"
cpio -t --quiet < "$work/sorted.cpio" | tr '\n' ' ' | sed 's/^/ /'; echo
echo "-- its index (suvel-dev index): where each entry and its data lie in the archive"
"$dev" index "$work/sorted.cpio" > "$work/sorted.idx" && [ -s "$work/sorted.idx" ] ||
  demo_fail "no index was written"
"$dev" archive list "$work/sorted.idx" | sed -n '2,5p' | cut -c1-110 | sed 's/^/   /'
echo "-- a Qit file of the KEZ archive (suvel-dev qit gen), read back and checked against /mnt1"
"$dev" qit gen "$work/tree.qit" < "$work/tree.kez" && [ -s "$work/tree.qit" ] || demo_fail "qit gen failed"
"$dev" qit ls "$work/tree.qit" | sed -n '1,6p' | sed 's/^/   /'
if "$dev" qit check "$work/tree.qit" "$root/mnt1"; then echo "   qit check: every object matches"
else demo_fail "qit check found a difference"; fi
echo "changed" >> "$root/mnt1/etc/conf.d/demo.conf"
"$dev" qit check "$work/tree.qit" "$root/mnt1" >/dev/null 2>&1 &&
  demo_fail "qit check passed a changed file"

echo "-- a mount map over an archive of /mnt1/etc, compressed as pbz inside a larger file at an offset"
"$dev" archive create "$root/mnt1/etc" | "$dev" pbz -c -a lzfse -b 65536 > "$work/etc.pbz"
{ head -c 4096 /dev/zero; cat "$work/etc.pbz"; } > "$work/container.bin"
printf 'file="%s", path="/System/Payload", offset=4096  # the archive inside the container\n' \
  "$work/container.bin" > "$work/payloads.list"
"$dev" mountmap build -v 1 "$work/payloads.list" "$work/tree.pbmmap" 2>&1 \
  | grep -E 'payloads|entries|regular files|compressed blocks|total bytes' | sed 's/^/   /'
"$dev" mountmap ls "$work/tree.pbmmap" | sed -n '1,8p' | sed 's/^/   /'
first=$("$dev" mountmap ls "$work/tree.pbmmap" | awk '$1 ~ /^100/ && $2 > 0 {print $4; exit}')
a="$("$dev" mountmap cat "$work/tree.pbmmap" "$first" | sha1sum | cut -c1-16)"
b="$(sha1sum < "$root/mnt1/etc${first#/System/Payload}" | cut -c1-16)"
echo "   $first through the view: sha1 $a, on /mnt1: $b"
[ -n "$first" ] && [ "$a" = "$b" ] || demo_fail "the mount map's view differs from the file"

echo "-- a hostile archive: entries ../escaped and d -> / then d/x"
python3 - "$work/evil.cpio" <<'PY'
import sys
def newc(name, mode, data=b""):
    nb = name.encode()
    h = b"070701" + b"".join(b"%08X" % v for v in (1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb) + 1, 0))
    s = h + nb + b"\0"; s += b"\0" * (-len(s) % 4); s += data; s += b"\0" * (-len(s) % 4)
    return s
open(sys.argv[1], "wb").write(newc("../escaped", 0o100644, b"x") + newc("d", 0o120777, b"/") +
    newc("d/x", 0o100644, b"x") + newc("kept", 0o100644, b"ok") + newc("TRAILER!!!", 0))
PY
mkdir -p "$work/evil/target"
"$dev" archive extract "$work/evil/target" "$work/evil.cpio" 2>&1 | sed 's/^/   /'
st=${PIPESTATUS[0]}
echo "   exit status $st; beside the target: $(ls "$work/evil")"
echo "   in the target: $(cd "$work/evil/target" && ls | tr '\n' ' ')"
[ "$st" -ne 0 ] || demo_fail "the hostile archive was extracted with status 0"
[ ! -e "$work/evil/escaped" ] && [ ! -e /x ] || demo_fail "an entry climbed out of its destination"
[ "$(cat "$work/evil/target/kept" 2>/dev/null)" = "ok" ] || demo_fail "the harmless entry was not kept"
demo_end
