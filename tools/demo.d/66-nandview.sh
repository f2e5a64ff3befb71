#!/usr/bin/env bash
# nandview: the NAND configuration report of a simulated PPN device and of a raw NAND
# device, then "format", which asks the partition-scheme driver to copy its table.
# $1 is the release build directory.
set -uo pipefail
build="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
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
  ORVANE_ROOT="$root" "$build/hardware/nand/nandview" 2>&1 | sed 's/^/   /'
  echo "   exit status ${PIPESTATUS[0]}"
done
echo "\$ nandview format r9m4620x"
ORVANE_ROOT="$root" "$build/hardware/nand/nandview" format r9m4620x 2>&1 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}; the partition-scheme driver recorded: $(cat "$root/flash-partition.log")"
