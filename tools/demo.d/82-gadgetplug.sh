#!/usr/bin/env bash
# gadgetplug: a USB device function loads the device-interface plug-in, configures a serial
# interface on the simulated device-interface service and moves one buffer each way.
# $1 is the release build directory.
set -uo pipefail
build="$1"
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
ORVANE_ROOT="$root" "$bin/gadget-host" "$bin/gadgetplug.so" 2>&1 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
