#!/usr/bin/env bash
# velkmigrate: an HFS Plus volume (made by the test fixture builder, listed by sleuthkit) is
# converted in place into a Velk container, checked, read back, and left alone on a second run.
# $1 is the release build directory.
set -uo pipefail
build="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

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
"$build/container-tools/convert/velkmigrate" -v -S - "$work/disk.img" 2>/dev/null |
  grep -E "Converting|Creating|catalog|files|folders|symlinks|hard link|Writing|Done|preV|postV" | sed 's/^/   /'
echo "\$ velkverify -fdn disk.img"
"$build/container-tools/check/velkverify" -fdn "$work/disk.img" >/dev/null 2>&1
echo "   exit status $?"
echo "\$ velkdev disk.img ls -l /Documents"
"$build/tests/support/velkdev/velkdev" "$work/disk.img" ls -l /Documents 2>/dev/null | sed 's/^/   /'
echo "\$ velkdev disk.img cat /notes"
"$build/tests/support/velkdev/velkdev" "$work/disk.img" cat /notes 2>/dev/null | sed 's/^/   /'
echo "\$ velkmigrate disk.img   (again)"
"$build/container-tools/convert/velkmigrate" "$work/disk.img" 2>/dev/null | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
exit 0
