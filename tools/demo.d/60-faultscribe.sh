#!/usr/bin/env bash
# faultscribe: a program with four named threads crashes in the third one under the
# exception supervisor; the crash service writes the report and posts its notification. A
# program that raises an uncaught exception gets a report with its last-exception backtrace.
# Then haltscribe turns a panic left in NVRAM into a panic report. $1 is the build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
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
st=$?
echo "   crasher ended with status $st (128 + SIGSEGV)"
[ "$st" -eq 139 ] || demo_fail "the crasher did not die by SIGSEGV under the supervisor"
wait $fs
check_status 0 $?
report=$(ls "$root"/reports/*.ips 2>/dev/null | head -1)
[ -n "$report" ] || { demo_fail "no crash report was written"; report=/dev/null; }
grep -q "^Triggered by Thread:  3" "$report" || demo_fail "the report does not name the crashed thread 3"
grep -q "crasher_write_null" "$report" || demo_fail "the crashed thread's frames are not symbolicated"
echo "-- the report ${report#$root} (excerpt)"
grep -E "^(Process|Exception|Triggered)" "$report" | sed 's/^/   /'
awk '/ Crashed:$/,/^$/' "$report" | sed 's/^/   /'
awk '/^Binary Images:/,/^$/' "$report" | head -3 | sed 's/^/   /'
echo "-- the notification (/var/log/notifications.log)"
sed 's/^/   /' "$root/var/log/notifications.log"
grep -q "com.tavix.faultscribe.crash" "$root/var/log/notifications.log" 2>/dev/null ||
  demo_fail "no crash notification was posted"

echo "-- an uncaught exception: the report carries the backtrace the raising library kept"
rm -f "$root"/reports/*.ips
echo "\$ faultscribe -r /reports &  exception_supervisor exception_crasher"
"$build/reporting/crash/faultscribe" -r /reports &
fs=$!
for _ in $(seq 100); do [ -S "$root/var/run/services/com.tavix.faultscribe" ] && break; sleep 0.02; done
sh -c '"$0" "$@"' "$build/platform/exception/exception_supervisor" "$build/tests/crash/exception_crasher" \
  >/dev/null 2>&1
st=$?
echo "   exception_crasher ended with status $st (128 + SIGABRT)"
[ "$st" -eq 134 ] || demo_fail "the exception crasher did not die by SIGABRT"
wait $fs
report=$(ls "$root"/reports/*.ips 2>/dev/null | head -1)
[ -n "$report" ] || { demo_fail "no report of the uncaught exception"; report=/dev/null; }
grep -E "^Exception Type" "$report" | sed 's/^/   /'
grep -A1 "^Last Exception Backtrace:" "$report" | cut -c1-100 | sed 's/^/   /'
grep -qE "^\((0x[0-9a-f]+ )+\)$" "$report" || demo_fail "the report has no last-exception backtrace"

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
check_status 0 $?
tail -n 3 "$root"/panics/panic-*.ips 2>/dev/null | sed 's/^/   /'
echo
grep -qs "demo watchdog timeout" "$root"/panics/panic-*.ips ||
  demo_fail "the panic report does not hold the panic text"
demo_end
