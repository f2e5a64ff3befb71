#!/usr/bin/env bash
# osseltool and imgattach: the restore daemon's two tools on a simulated device. A signed
# co-processor firmware (openssl keys) passes its preflight against the ART and boots the
# simulated co-processor; a RAM disk appears as a real loop device and is ejected again.
# $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
fw="$(mktemp -d)"
trap 'rm -rf "$root" "$fw"' EXIT
export PYTHONPATH="$src/tests/support:$src/tests/support/vessa" ORVANE_BUILD_DIR="$build"
python3 - "$root" "$fw" <<'PY' || { echo "could not lay out the device"; exit 1; }
import plistlib, sys
import plistxml
import ossel_firmware as of
from devdir import DeviceDir, ossel_arm_io, ossel_manager
root, fw = sys.argv[1], sys.argv[2]
of.build(fw)
dev = DeviceDir(root, keep=True)
dev.add_device_tree_entry(ossel_arm_io())
dev.add_entry(ossel_manager())
dev.install_file(fw + "/root.der", "/usr/share/ossel/root-ca.der")
dev.install_file(fw + "/fw.vessa", "/usr/standalone/firmware/ossel-firmware.vessa")
dev.write()
mh = bytes.fromhex(open(fw + "/fw.sha1").read())
with open(dev.host("/ossel-state.plist"), "wb") as f:
    plistxml.dump({"art": of.art(manifest_hash=mh, nonce=of.ROSL_NONCE, subcounters=[(1, 4)])}, f)
PY
ossel="$root/usr/libexec/osseltool"
export ORVANE_ROOT="$root"
# `show N PHRASE CMD...`: the command line, its output and status (N), PHRASE in the output.
show() { local n="$1" p="$2"; shift 2; echo "\$ $*"; expect_says "$n" "$p" "$@"; }
echo "-- the co-processor's OS is not up yet"
show 5 "ping failed" "$ossel" --ping
echo "-- the daemon's preflight and load of the signed firmware"
show 0 "Ossel preflight OK (with ART)" "$ossel" --preflight --load /usr/standalone/firmware/ossel-firmware.vessa
echo "\$ $ossel --ping"
expect_ok "$ossel" --ping
show 0 "Successfully parsed ART" "$ossel" --art get
echo "-- a firmware with one flipped signature byte is refused before anything is loaded"
cp "$fw/bad-signature-byte.vessa" "$root/bad.vessa"
show 5 "preflight failed (with ART)" "$ossel" --preflight --restore+art /bad.vessa
if [ -w /dev/loop-control ]; then
  echo "-- the daemon's RAM disk: imgattach -nomount ram://5120"
  out="$("$root/usr/sbin/imgattach" -nomount ram://5120)"
  check_status 0 $?
  echo "   $out"
  disk="$(echo "$out" | awk '{print $1}')"
  loop="$(readlink "$root$disk" 2>/dev/null)"
  size="$( [ -b "$loop" ] && blockdev --getsize64 "$loop")"
  echo "   $disk -> $loop, $size bytes"
  [ "$size" = $((5120 * 512)) ] || demo_fail "no RAM disk of 5120 sectors appeared"
  show 0 "ejected successfully" "$root/usr/sbin/imgattach" -e "$disk"
else
  echo "-- (loop devices unavailable here: the RAM disk step is skipped)"
fi
demo_end
