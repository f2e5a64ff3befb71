#!/usr/bin/env bash
# The progress display and the boot ticket: the display program draws the logo and the
# progress ring into a simulated 312 x 390 panel (frames land as PNG files), then a signed
# manifest is checked by openssl and the decoder's own reading of it is shown.
# $1 is the release build directory.
set -uo pipefail
build="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
demo="$build/restore/daemon/display/tolvarscreen_demo"

echo "-- artwork drawn by the project, a 312 x 390 built-in panel at scale 2"
/usr/bin/python3 "$src/tests/support/images/artwork.py" "$root/usr/share/progressui"
cat >"$root/framebuffer.plist" <<'PLIST'
<plist version="1.0"><dict><key>displays</key><array><dict>
<key>name</key><string>internal</string><key>type</key><integer>0</integer>
<key>width</key><integer>312</integer><key>height</key><integer>390</integer>
</dict></array></dict></plist>
PLIST
cat >"$root/capabilities.plist" <<'PLIST'
<plist version="1.0"><dict><key>main-screen-scale</key><real>2</real></dict></plist>
PLIST
echo "<plist version=\"1.0\"><dict/></plist>" >"$root/registry.plist"
ls "$root/usr/share/progressui" | sed 's/^/   /'

echo "\$ tolvarscreen_demo progress 37 blink 0 waitframe 4   (time scale 10)"
ORVANE_ROOT="$root" ORVANE_TIME_SCALE=10 "$demo" progress 37 blink 0 waitframe 4 2>&1 |
  grep -E 'display|tavixlogo|progress' | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
frames=("$root"/framebuffer/internal/frame-*.png)
[ -e "${frames[0]}" ] || demo_fail "no frame was presented"
echo "-- frames presented (the tick after 37 blinks once a second)"
for f in "$root"/framebuffer/internal/frame-*.png; do
  /usr/bin/python3 - "$f" <<'PY'
import math
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
w, h = im.size
lit = 0
for i in range(100):
    a = i * 2 * math.pi / 100
    x, y = round(w / 2 + 144 * math.sin(a)), round(h / 2 - 144 * math.cos(a))
    red = max(im.getpixel((x + dx, y + dy))[0] for dx in (-1, 0, 1) for dy in (-1, 0, 1))
    lit += red > 100
print("   %s: %d x %d, %d of 100 ticks lit" % (sys.argv[1].rsplit("/", 1)[1], w, h, lit))
# 37 % lit, or 38 while the next tick blinks on; the panel's size as configured.
sys.exit(0 if (w, h) == (312, 390) and lit in (37, 38) else 1)
PY
  [ $? -eq 0 ] || demo_fail "$(basename "$f") does not show the 312 x 390 panel at 37 %"
done
echo "   latest frame: $root/framebuffer/internal/latest.png (removed at the end)"

echo "-- a signed manifest (root -> intermediate -> leaf, SHA-384, made with openssl)"
fx="$root/fixtures"
quietly /usr/bin/python3 "$src/tests/support/vessa/vessa_builder.py" "$fx"
openssl asn1parse -inform DER -in "$fx/manifest.der" >"$root/asn1" 2>&1
check_status 0 $?
head -8 "$root/asn1" | sed 's/^/   /'
echo "   ... $(stat -c %s "$fx/manifest.der") bytes; SHA-384 $(cut -c1-32 "$fx/manifest.sha384")..."
demo_end
