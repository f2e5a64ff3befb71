#!/usr/bin/env bash
# nandview: the NAND configuration report of a simulated PPN device and of a raw NAND
# device, then "format", which asks the partition-scheme driver to copy its table.
# $1 is the release build directory.
set -uo pipefail
build="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
make_device() {
  rm -rf "$root"/*
  PYTHONPATH="$src/tests/support" /usr/bin/python3 - "$root" "$1" <<'PY'
import sys
from devdir import DeviceDir
import nand_fixture as nf
dev = DeviceDir(path=sys.argv[1], keep=True)
for e in nf.flash(nf.PPN_DISK if sys.argv[2] == "ppn" else nf.RAW_DISK):
    dev.add_entry(e)
dev.write()
PY
}
for kind in ppn raw; do
  make_device $kind || { echo "could not lay out the device"; exit 1; }
  echo "-- a $kind device"
  echo "\$ nandview"
  if [ $kind = ppn ]; then want="PPN Device:       	Yes"; else want="PPN Device:       	No"; fi
  ORVANE_ROOT="$root" expect_says 0 "$want" "$build/hardware/nand/nandview"
done
echo "\$ nandview format r9m4620x"
ORVANE_ROOT="$root" expect_says 0 "successfully copied partition table" \
  "$build/hardware/nand/nandview" format r9m4620x
echo "   the partition-scheme driver recorded: $(cat "$root/flash-partition.log" 2>/dev/null)"
grep -q copy "$root/flash-partition.log" 2>/dev/null || demo_fail "the driver was not asked to copy"
demo_end
