#!/usr/bin/env bash
# velkmigrate: an HFS Plus volume (made by the test fixture builder, listed by sleuthkit) is
# converted in place into a Velk container, checked, read back, and left alone on a second run.
# Then a Vomo medium (the volume's chunks scattered by the chunk map) on a loop device with
# 4096-byte sectors becomes a GPT with one "Container" partition (needs root and /dev/fuse).
# $1 is the release build directory.
set -uo pipefail
source "$(dirname "$0")/expect.inc"
build="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
loop=""
trap '[ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"' EXIT

python3 - "$src" "$work/disk.img" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/tests/support/hfsfixture")
import hfsfixture as hf
v = hf.Volume(block_size=4096, size=64 << 20, name="Macintosh HD", journal=True)
docs = v.mkdir(v.root, "Documents")
v.file(docs, "report.txt", b"quarterly figures\n" * 100, xattrs={"user.tag": (b"blue", "inline")})
v.file(docs, "photo.raw", bytes(range(256)) * 20000, fragments=12)
v.symlink(v.root, "latest", b"Documents/report.txt")
v.hardlinks([(v.root, "notes"), (docs, "notes (link)")], data=b"shared notes\n")
v.write(sys.argv[2])
PY
echo "-- the HFS Plus volume as sleuthkit lists it"
echo "\$ fls -r -p disk.img"
fls -r -p -f hfs "$work/disk.img" 2>&1 | grep -v '\$' | sed 's/^/   /'
echo "\$ velkmigrate -v -S - disk.img"
ORVANE_ROOT="$work" "$build/container-tools/convert/velkmigrate" -v -S - /disk.img 2>/dev/null |
  grep -E "Converting|Creating|catalog|files|folders|symlinks|hard link|Writing|Done|preV|postV" | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
echo "\$ velkverify -fdn disk.img"
ORVANE_ROOT="$work" "$build/container-tools/check/velkverify" -fdn /disk.img >/dev/null 2>&1
check_status 0 $?
echo "\$ velkdev disk.img ls -l /Documents"
"$build/tests/support/velkdev/velkdev" "$work/disk.img" ls -l /Documents 2>/dev/null | sed 's/^/   /'
echo "\$ velkdev disk.img cat /notes"
"$build/tests/support/velkdev/velkdev" "$work/disk.img" cat /notes 2>/dev/null | sed 's/^/   /'
echo "\$ velkmigrate disk.img   (again: a Velk container is skipped, status 0)"
ORVANE_ROOT="$work" "$build/container-tools/convert/velkmigrate" /disk.img 2>/dev/null | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
"$build/tests/support/velkdev/velkdev" "$work/disk.img" cat /notes 2>/dev/null | grep -qx "shared notes" ||
  demo_fail "the converted volume does not hold the notes"

if [ "$(id -u)" != 0 ] || [ ! -e /dev/fuse ] || ! command -v sgdisk >/dev/null; then
  echo "-- (the Vomo conversion needs root, loop devices and /dev/fuse: skipped)"
  demo_end
fi
root="$work/root"
mkdir -p "$root/dev" "$root/tmp" "$root/sbin"
ln -s "$(cd "$build" && pwd)/container-tools/attach/velkattach" "$root/sbin/velkattach"
python3 - "$src" "$work/vomo.img" "$root" <<'PY'
import plistlib, sys
sys.path.insert(0, sys.argv[1] + "/tests/support/hfsfixture")
sys.path.insert(0, sys.argv[1] + "/tests/support")
import plistxml
# The device's effaceable storage with its two key lockers.
with open(sys.argv[3] + "/registry.plist", "wb") as f:
    plistxml.dump({"entries": [{"class": "TavixEffaceableStorage"}]}, f)
with open(sys.argv[3] + "/effaceable-lockers.plist", "wb") as f:
    plistxml.dump({"lockers": {"velk": b"1", "Vomo": b"2"}}, f)
import hfsfixture as hf
m = hf.VomoMedium(64 << 20)
v = hf.Volume(block_size=4096, size=m.partition_room(1), name="Data", journal=True)
d = v.mkdir(v.root, "mobile")
v.file(d, "notes.txt", b"kept where it was\n" * 50)
v.file(d, "video.mov", bytes(range(256)) * 12000, fragments=6)
part = sys.argv[2] + ".part"
v.write(part)
m.add(open(part, "rb").read())
placed = m.write(sys.argv[2])
runs = sorted(placed.items())
print("   %d chunks of %d KiB; logical chunks 0-5 lie at physical %s" %
      (len(runs), m.cs >> 10, [p for _, p in runs[:6]]))
PY
echo "-- a Vomo medium"
loop="$(losetup -f --show --sector-size 4096 "$work/vomo.img")" || { loop=""; demo_fail "losetup"; demo_end; }
ln -s "$loop" "$root/dev/disk4"
echo "\$ velkmigrate -v --no-warning /dev/disk4   (a loop device, 4096-byte sectors)"
ORVANE_ROOT="$root" "$build/container-tools/convert/velkmigrate" -v --no-warning /dev/disk4 2>/dev/null |
  grep -E "Overwriting|Creating Velk|Converting slice|Writing|keylocker|Unmounting Velk conv|Done$" | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
echo "\$ sgdisk -p /dev/disk4"
sgdisk -p "$loop" 2>/dev/null | grep -E "Sector size|Number|^ +1 " | sed 's/^/   /'
start=$(sfdisk --json "$loop" | python3 -c 'import json,sys; p=json.load(sys.stdin)["partitiontable"]["partitions"][0]; print(p["start"], p["size"])')
set -- $start
dd if="$loop" of="$work/container.img" bs=4096 skip="$1" count="$2" status=none
echo "\$ velkverify -fdn disk4s1"
ORVANE_ROOT="$work" "$build/container-tools/check/velkverify" -fdn /container.img >/dev/null 2>&1
check_status 0 $?
echo "\$ velkdev disk4s1 cat /mobile/notes.txt | head -2"
"$build/tests/support/velkdev/velkdev" "$work/container.img" cat /mobile/notes.txt 2>/dev/null | head -2 | sed 's/^/   /'
demo_end
