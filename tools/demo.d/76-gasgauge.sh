#!/usr/bin/env bash
# The battery monitor on a simulated gauge: one full update published on the power source
# (temperature in hundredths of a degree, capacities masked after an unexpected power-off,
# the hourly battery data), then the gauge's line held low and the failures logged once per
# six cycles. $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export PYTHONPATH="$src/tests/support" ORVANE_BUILD_DIR="$build"
harness="$build/tests/gasgauge/gasgauge_battery_harness"
[ -x "$harness" ] || { echo "gasgauge_battery_harness not built"; exit 1; }
layout() {
python3 - "$root" "$1" <<'PY' || { echo "could not lay out the device"; exit 1; }
import json, plistlib, sys
import plistxml
from devdir import DeviceDir, gas_gauge_entries
root, line = sys.argv[1], json.loads(sys.argv[2])
dev = DeviceDir(root, keep=True)
for e in gas_gauge_entries(adapter=1):
    dev.add_entry(e)
for e in dev.registry["entries"]:
    if e["class"] == "RgPMU":
        e["properties"]["RgPMUBootUPOState"] = 1
dev.write()
open(dev.host("dev/cu.gas-gauge"), "w").close()
regs = {0x06: 2982, 0x14: -250, 0x08: 3800, 0x32: 200, 0x12: 245, 0x72: 240, 0x1C: 4096,
        0x2A: 12, 0x22: 250, 0x2C: 80, 0x0A: 0x80, 0x16: 300, 0x3C: 260}
with open(dev.host("gasgauge.plist"), "wb") as f:
    plistxml.dump({"line": line, "registers": {str(k): v for k, v in regs.items()},
                   "control": {"2": 0x600, "8": 0x1234},
                   "blocks": {"-1/2": b"C0ABCDEFGHIJKLMNOP" + bytes(14)},
                   "config": {"log-capacity": 16}}, f)
with open(dev.host("preferences.plist"), "wb") as f:
    plistxml.dump({"com.tavix.gasgauge": {"ResetEnabled": False}}, f)
PY
}
echo "-- one update: the gauge reads 2982 (0.1 K) and a full charge capacity of 245 mAh"
layout '[1, -2]'
ORVANE_ROOT="$root" ORVANE_TIME_SCALE=1000 "$harness" 2>&1 | sed 's/^/   /'
echo "-- what the power source now shows (registry.plist, read with plistlib)"
python3 - "$root" <<'PY'
import plistlib, sys
reg = plistlib.load(open(sys.argv[1] + "/registry.plist", "rb"))
p = [e for e in reg["entries"] if e["class"] == "RgPMPowerSource"][0]["properties"]
for k in ("Temperature", "Voltage", "Amperage", "MaxCapacity", "CurrentCapacity",
          "AbsoluteCapacity", "AtCriticalLevel", "CycleCount"):
    print("   %-18s %s" % (k, p[k]))
bd = p["BatteryData"]
print("   BatteryData        serial %s, chemistry %#x, %d entries" %
      (bd["BatterySerialNumber"], bd["ChemID"], len(bd)))
PY
echo "-- the line held low for thirteen cycles with the reset disabled: logged once per six"
rm -rf "$root"/*
layout '[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2]'
ORVANE_ROOT="$root" ORVANE_TIME_SCALE=1000 "$harness" 2>&1 | grep -E "SWI|failure" | sed 's/^/   /'
