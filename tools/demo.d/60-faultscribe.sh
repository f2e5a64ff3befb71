#!/usr/bin/env bash
# faultscribe: a program with four named threads crashes in the third one under the
# exception supervisor; the crash service writes the report and posts its notification.
# Then haltscribe turns a panic left in NVRAM into a panic report. $1 is the build directory.
set -uo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log"
cat > "$root/preferences.plist" <<'PL'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>com.tavix.Faultlogs</key><dict>
<key>SymbolicateCrashes</key><true/></dict></dict></plist>
PL
export ORVANE_ROOT="$root" ORVANE_TIME_SCALE=100
echo "\$ faultscribe -r /reports &"
"$build/reporting/crash/faultscribe" -r /reports &
fs=$!
for _ in $(seq 100); do [ -S "$root/var/run/services/com.tavix.faultscribe" ] && break; sleep 0.02; done
echo "\$ exception_supervisor crasher thread3"
# (through sh -c, so that the shell's own "Segmentation fault" line stays out of the way)
sh -c '"$0" "$@"' "$build/platform/exception/exception_supervisor" "$build/tests/crash/crasher" thread3 2>/dev/null
echo "   crasher ended with status $? (128 + SIGSEGV)"
wait $fs
report=$(ls "$root"/reports/*.ips | head -1)
echo "-- the report ${report#$root} (excerpt)"
grep -E "^(Process|Exception|Triggered)" "$report" | sed 's/^/   /'
awk '/ Crashed:$/,/^$/' "$report" | sed 's/^/   /'
awk '/^Binary Images:/,/^$/' "$report" | head -3 | sed 's/^/   /'
echo "-- the notification (/var/log/notifications.log)"
sed 's/^/   /' "$root/var/log/notifications.log"

echo "-- a panic left in NVRAM (7-bit packed text)"
python3 - "$root" "$(cd "$(dirname "$0")/../.." && pwd)" <<'PY'
import plistlib, sys
sys.path.insert(0, sys.argv[2] + "/tests/support")
import plistxml
text = "panic(cpu 0 caller 0xfffffff0): demo watchdog timeout"
bits = 0
for i, ch in enumerate(text.encode()):
    bits |= (ch & 0x7F) << (7 * i)
packed = bits.to_bytes((len(text) * 7 + 7) // 8, "little")
plistxml.dump({"qmrt,panic-info": packed}, open(sys.argv[1] + "/nvram.plist", "wb"))
plistxml.dump({"entries": [{"class": "RgPlatformExpertDevice", "name": "device-tree",
               "children": [{"class": "RgDTNVRAM", "name": "options"}]}]},
              open(sys.argv[1] + "/registry.plist", "wb"))
PY
echo "\$ haltscribe -r/panics"
"$build/reporting/panic/haltscribe" -r/panics
echo "   exit status $?"
tail -n 3 "$root"/panics/panic-*.ips | sed 's/^/   /'
echo
