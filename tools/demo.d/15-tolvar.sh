#!/usr/bin/env bash
# tolvar: lays out a device directory, starts the restore daemon in it on 127.0.0.1, holds a
# host session (QueryType, QueryValue, Reboot) and shows what the daemon left behind: the
# system log's records it polled into its log, the exit record in NVRAM and the recorded
# power request. $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
pid=""
cleanup() {
  # The monitor ends once the reboot is recorded; a run that went wrong is ended here.
  if [ -n "$pid" ]; then kill -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$root"
}
trap cleanup EXIT

echo "-- a device directory with the demo plug-in, and an exit status left by an earlier run"
echo "\$ tests/support/mkdevdir.py DIR --tolvar --plugin tolvar_demo_plugin.tolvar --nvram tolvar-exit-status=256"
/usr/bin/python3 "$src/tests/support/mkdevdir.py" "$root" --build "$build" --tolvar \
  --plugin "$build/tests/daemon/tolvar_demo_plugin.tolvar" \
  --nvram tolvar-exit-status=256 >/dev/null || { echo "could not lay out the directory"; exit 1; }
(cd "$root" && find . -maxdepth 5 \( -type f -o -type l \) | sort | sed 's|^\./|   /|')

echo "-- two records already in the device's system log (/var/log/system.log)"
mkdir -p "$root/var/log"
now="$(date +%s)"
printf '%s.000001 pairtestd[211] notice: link: paired phone in reach\n%s.000002 faultscribe[212] error: crash: no report for pid 9\n' \
  "$now" "$now" >>"$root/var/log/system.log"
sed 's/^/   /' "$root/var/log/system.log"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
echo "-- tolvar started in it, listening on 127.0.0.1:$port (device waits compressed 100 times)"
ORVANE_ROOT="$root" ORVANE_TOLVAR_PORT="$port" ORVANE_TIME_SCALE=100 ORVANE_DEVICE_WAIT_LIMIT=30 \
  setsid "$build/restore/daemon/tolvar" >"$root/tolvar.out" 2>&1 &
pid=$!

echo "-- a host session in Python's plistlib: 4-byte big-endian length, then an XML plist"
/usr/bin/python3 - "$port" "$src/tools/demo.d" <<'PY'
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
from tolvar_host import Session

request = Session(int(sys.argv[1]), wait=20, timeout=10).request

request({"Request": "QueryType"})
request({"Request": "QueryValue", "QueryKey": "SerialNumber"})
request({"Request": "QueryValue", "QueryKey": "HardwareModel"})
request({"Request": "Reboot"}, answer=False)
PY
check_status 0 $? "the host session"

for _ in $(seq 1 600); do
  grep -q "simulated device went down" "$root/tolvar.out" 2>/dev/null && break
  sleep 0.05
done
echo "-- the monitor's account of the run"
grep -E "requesting reboot|exited with status|reboot in progress|went down" "$root/tolvar.out" | sed 's/^/   /'
grep -q "simulated device went down (reboot requested)" "$root/tolvar.out" ||
  demo_fail "the monitor did not end with the reboot it asked for"
echo "-- the system log as the daemon polled it: each record once, in order (SYSLOG: lines)"
grep "^SYSLOG: " "$root/tolvar.out" | sed 's/^/   /'
[ "$(grep -c "^SYSLOG: .*pairtestd\[211\].*paired phone in reach" "$root/tolvar.out")" -eq 1 ] &&
  [ "$(grep -c "^SYSLOG: .*faultscribe\[212\].*no report for pid 9" "$root/tolvar.out")" -eq 1 ] ||
  demo_fail "the system log's records did not reach the restore log once each"
echo "-- the power request, recorded instead of rebooting the machine (/power-requests.log)"
sed 's/^/   /' "$root/power-requests.log" 2>/dev/null || echo "   (none)"
grep -qx "reboot" "$root/power-requests.log" 2>/dev/null || demo_fail "no reboot was requested"
echo "-- the exit records in NVRAM afterwards (/nvram.plist): the clean exit deleted"
echo "   tolvar-exit-status; the checkpoint engine left its outcome and step records"
/usr/bin/python3 - "$root/nvram.plist" <<'PY'
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
print("   tolvar-exit-status: %s" % d.get("tolvar-exit-status", "(deleted)"))
for k in ("ota-outcome", "ota-step-monitor", "ota-step-names"):
    if k in d:
        v = d[k]
        print("   %s: %s" % (k, v if len(str(v)) < 90 else str(v)[:87] + "..."))
PY
[ "$?" -eq 0 ] || demo_fail "NVRAM could not be read"
grep -q "tolvar-exit-status" "$root/nvram.plist" && demo_fail "the clean exit left tolvar-exit-status"
demo_end
