#!/usr/bin/env bash
# gadgetplug: a USB device function loads the device-interface plug-in, configures a serial
# interface on the simulated device-interface service and moves one buffer each way.
# $1 is the release build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
bin="$build/services/usb-interface"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
cat > "$root/registry.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
 <dict><key>class</key><string>RgUSBDeviceInterface</string><key>name</key><string>usb-function0</string></dict>
</array></dict></plist>
PLIST
echo "\$ gadget-host gadgetplug.so"
ORVANE_ROOT="$root" expect_says 0 "read: result 0x0, 64 bytes" "$bin/gadget-host" "$bin/gadgetplug.so"
grep -qF "write completed on the run loop: result 0x0, 128 bytes" <<<"$demo_out" ||
  demo_fail "the buffer written did not complete"
demo_end
