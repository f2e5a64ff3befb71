#!/usr/bin/env bash
# suvel's storage rows: the restore daemon runs the update plug-in on a device whose disk0 is
# a GPT disk holding a container with System, Data, Baseband Data and Update (the real
# velkverify; the mounts through the recording stand-in, since the real velkattach holds a
# container for one volume at a time), then on a Vomo medium whose partitions are HFS Plus
# volumes (the HFS Plus tools are stand-ins: Linux has none). Each run reaches its mounts:
# Update at /mnt2 with the dirty marker and the live log, the checks, every volume mounted
# again, trace point 1 (each device carries a small base update, for the rows after the
# mounts). $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
. "$(dirname "$0")/expect.inc"

show_run() {  # $1: "container" or "vomo"
  ORVANE_BUILD_DIR="$build" ORVANE_SOURCE_DIR="$src" /usr/bin/python3 - "$1" "$src" <<'PY'
import os, re, sys
sys.path.insert(0, os.path.join(sys.argv[2], "update/plugin/flow"))
from suvel_devices import SuvelDevice, breadcrumbs
# The run stops where the update starts to change the system volume (the daemon's fault
# simulator fails "check_replacement_package"): what the storage rows left stays to be seen.
d = SuvelDevice(nvram={"ota-sim-command": "_ERROR", "ota-sim-step": "check_replacement_package"})
try:
    if sys.argv[1] == "container":
        d.add_container(real_attach=False)
    else:
        d.add_vomo()
    d.add_update()  # the rows after the mounts verify an update
    rc, out = d.run()
    print("tolvar exit status %d (the handler's result 2: the run was stopped)" % rc)
    keep = re.compile(r"^suvel: .*device is (Velk|HFS) formatted|^executing (/System/Library/"
                      r"Filesystems/velk.fs/velk|/sbin/(plus|mount))|Recording trace point 1|"
                      r"CHECKPOINT FAILURE")
    for line in out.splitlines():
        if keep.search(line) and "/dev/disk1" not in line:  # the RAM disk's own tools
            print(re.sub(r"^suvel: \w+\(\d+\): ", "", line))
    dev = d.devdir
    print("mounts:")
    for m in dev.read_mounts():
        print("  %-15s on %s (%s)" % (m["device"], m["path"], m["type"]))
    live = sorted(n for n in os.listdir(dev.host("/mnt2")) if n.startswith(("suvel-", ".suvel")))
    print("/mnt2 holds: %s" % ", ".join(live))
    nv = d.nvram()
    print("ota-breadcrumbs: %s" % nv.get("ota-breadcrumbs"))
    print("tolvar-nvram-shadow-path: %s" % nv.get("tolvar-nvram-shadow-path"))
    # Every storage row passed; the clean-up removed the dirty marker it made.
    ok = ("CHECKPOINT FAILURE" not in out.split("SUVEL:[0x0531]")[0] and
          len(dev.read_mounts()) == 5 and "Creating dirty exit file" in out and
          ".suvel-dirty" not in live and 1 in breadcrumbs(nv))
    sys.exit(0 if ok else 1)
finally:
    d.close()
PY
}

echo "-- a container device: GPT disk0, one partition holding the container and its four volumes"
echo "   \$ ORVANE_ROOT=DIR tolvar -server   (suvel.tolvar in /usr/libexec/tolvar/plugins/)"
expect_ok show_run container
echo "-- a Vomo device: the fixture medium's partitions System, Data, Baseband Data, Update"
echo "   \$ ORVANE_ROOT=DIR tolvar -server"
expect_ok show_run vomo
demo_end
