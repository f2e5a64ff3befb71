#!/usr/bin/env bash
# Patches: a Debian bsdiff patch of one of the system's programs applied by suvel-dev and by
# bspatch, the same patch re-encoded as "BXDIFF50" and applied in place, and a hostile patch
# (an add range past the input's end) refused with the file untouched, then an update's assets
# directory (a patch, a payload, a removal and a link list) applied to /mnt1. $1 is the release
# build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
dev="$build/tests/support/suveldev/suvel-dev"
fix="$(dirname "$0")/../../tests/support/patchfix/patchfix.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -x "$dev" ] || { echo "suvel-dev is not built"; exit 1; }
command -v bsdiff >/dev/null || { echo "bsdiff is not installed (tools/deps.sh)"; exit 0; }

cp "$dev" "$work/old"
python3 -c "
import sys; d = bytearray(open(sys.argv[1], 'rb').read())
d[1000:1000] = b'a run inserted into the program' * 20; del d[50000:51000]
open(sys.argv[2], 'wb').write(d)" "$work/old" "$work/new"
root="$work/device"
mkdir -p "$root/mnt1/usr/bin" "$root/mnt2"
cp "$work/old" "$root/mnt1/usr/bin/tool"
bsdiff "$work/old" "$work/new" "$root/mnt2/tool.bsdiff"
echo "-- suvel-dev (/mnt1/usr/bin/tool, $(stat -c %s "$work/old") bytes) and a changed copy; bsdiff patch: $(stat -c %s "$root/mnt2/tool.bsdiff") bytes"
ORVANE_ROOT="$root" "$dev" patch apply /mnt1/usr/bin/tool /mnt1/usr/bin/tool.new /mnt2/tool.bsdiff
check_status 0 $?
bspatch "$work/old" "$work/ref" "$root/mnt2/tool.bsdiff"
ours="$(sha1sum < "$root/mnt1/usr/bin/tool.new" 2>/dev/null | cut -c1-16)"
ref="$(sha1sum < "$work/ref" | cut -c1-16)"
echo "   suvel-dev patch apply: sha1 $ours"
echo "   bspatch:               sha1 $ref"
[ "$ours" = "$ref" ] || demo_fail "our patched file differs from bspatch's"
python3 "$fix" BXDIFF50 "$work/old" "$work/new" "$root/mnt2/tool.bsdiff" "$root/mnt2/tool.bx50"
echo "-- the same patch as BXDIFF50 ($(stat -c %s "$root/mnt2/tool.bx50") bytes), applied in place with -v 2"
ORVANE_ROOT="$root" "$dev" patch apply --in-place -v 2 /mnt1/usr/bin/tool /mnt2/tool.bx50 2>&1 \
  | grep -E 'matching|controls|Opening|Closing' | sed 's/^/   /'
inplace="$(sha1sum < "$root/mnt1/usr/bin/tool" | cut -c1-16)"
echo "   in place:              sha1 $inplace"
[ "$inplace" = "$ref" ] || demo_fail "the file patched in place is not the new file"
echo "-- a hostile patch (add range past the end of the input):"
PYTHONPATH="$(dirname "$fix")" python3 -c "
import patchfix as pf, sys
open(sys.argv[1], 'wb').write(pf.bsdiff40([(10, 0, 10**9), (10, 0, 0)], bytes(20), b'', 20))" "$root/mnt2/bad.bsdiff"
before=$(sha1sum < "$root/mnt1/usr/bin/tool" | cut -c1-16)
ORVANE_ROOT="$root" "$dev" patch apply /mnt1/usr/bin/tool /mnt1/usr/bin/tool.bad /mnt2/bad.bsdiff 2>&1 | sed 's/^/   /'
st=${PIPESTATUS[0]}
now="$(sha1sum < "$root/mnt1/usr/bin/tool" | cut -c1-16)"
echo "   exit status $st; the input still has sha1 $now (was $before)"
[ "$st" -eq 1 ] || demo_fail "the hostile patch was not refused with status 1"
[ "$now" = "$before" ] && [ ! -e "$root/mnt1/usr/bin/tool.bad" ] || demo_fail "the refused patch changed a file"

echo "-- an update's assets directory applied to /mnt1: patches, payload, removals and links"
mkdir -p "$root/mnt1/etc" "$work/newfiles/usr/share"
printf 'version 1\n' > "$root/mnt1/etc/release"
printf 'old file\n' > "$root/mnt1/etc/obsolete"
printf 'version 2\n' > "$work/release.new"
printf 'brand-new file\n' > "$work/newfiles/usr/share/notes"
A="$root/mnt2/assets"
mkdir -p "$A/patches/etc" "$A/prepare_patches"
bsdiff "$root/mnt1/etc/release" "$work/release.new" "$A/patches/etc/release"
: > "$A/prepare_payload"
"$dev" archive create "$work/newfiles" > "$A/payload"
printf 'etc/obsolete\n' > "$A/removed.txt"
printf '=usr/share/notes\n+usr/share/notes.link\n' > "$A/links.txt"
kind="$(ORVANE_ROOT="$root" "$dev" assets identify /mnt2/assets)"
echo "   assets kind: $kind"
[ -n "$kind" ] || demo_fail "the assets directory was not identified"
ORVANE_ROOT="$root" "$dev" assets apply /mnt1 /mnt2/assets | sed 's/^/   apply: /'
check_status 0 "${PIPESTATUS[0]}"
ORVANE_ROOT="$root" "$dev" assets extract -t 2 /mnt1 /mnt2/assets | tail -2 | sed 's/^/   extract: /'
check_status 0 "${PIPESTATUS[0]}"
ORVANE_ROOT="$root" "$dev" assets remove -v 2 /mnt1 /mnt2/assets 2>&1 | grep unlink | sed 's/^/   remove: /'
check_status 0 "${PIPESTATUS[0]}"
ORVANE_ROOT="$root" "$dev" assets link -v 2 /mnt1 /mnt2/assets 2>&1 | grep '^Link:' | sed 's/^/   link: /'
check_status 0 "${PIPESTATUS[0]}"
echo "   /mnt1/etc/release now says: $(cat "$root/mnt1/etc/release")"
[ "$(cat "$root/mnt1/etc/release")" = "version 2" ] || demo_fail "the patch was not applied"
[ ! -e "$root/mnt1/etc/obsolete" ] || demo_fail "the removed file is still there"
[ "$(cat "$root/mnt1/usr/share/notes" 2>/dev/null)" = "brand-new file" ] ||
  demo_fail "the payload's file was not extracted"
[ "$(stat -c %i "$root/mnt1/usr/share/notes" 2>/dev/null)" = \
  "$(stat -c %i "$root/mnt1/usr/share/notes.link" 2>/dev/null)" ] || demo_fail "the link was not made"
(cd "$root/mnt1" && find etc usr -type f | sort | xargs ls -li | awk '{print "   " $1, $3, $NF}')
echo "   what is left of the assets: $(ls "$A" | tr '\n' ' ')"
demo_end
