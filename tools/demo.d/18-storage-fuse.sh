#!/usr/bin/env bash
# tolvar's storage services on real mounts: a device whose container (12 snapshots taken by
# velkdev) sits in a GPT partition; a host session asks the storage test plug-in to mount its
# volume with the real velkverify and velkattach (a FUSE mount that ls lists), to delete every
# snapshot through the mount and to unmount everything. Then a Vomo medium: the data
# partition's media key is rolled through the simulated Vomo driver. Needs root and
# /dev/fuse for the first part. $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
ORVANE_BUILD_DIR="$build" ORVANE_SOURCE_DIR="$src" /usr/bin/python3 -W ignore - "$src" <<'PY'
import os, subprocess, sys
src = sys.argv[1]
for d in ("tests/storage", "tests/daemon", "tests/support"):
    sys.path.insert(0, os.path.join(src, d))
import storage_e2e_test as st

if st.fuse_mounts_possible():
    d, image, snapshot_list = st.velk_fuse_device(snapshots=12)
    mnt = d.devdir.host("/mnt2")
    try:
        print("-- a container with one volume and %d snapshots (velkdev snap list)" % len(snapshot_list()))
        d.start()
        c = d.connect()
        print("   > StorageProbe: Velk %s" % c.request({"Request": "StorageProbe"})["Velk"])
        r = c.request({"Request": "StorageMount", "Device": "/dev/disk0s1s1",
                       "MountPoint": "/mnt2", "ReadOnly": False})
        print("   > StorageMount /dev/disk0s1s1 on /mnt2: %s" % r)
        print("$ findmnt -n -o SOURCE,FSTYPE mnt2")
        print("   " + subprocess.run(["findmnt", "-n", "-o", "SOURCE,FSTYPE", mnt],
                                     capture_output=True, text=True).stdout.strip())
        print("$ ls -a mnt2")
        print("   " + " ".join(sorted(os.listdir(mnt) + [".", ".."])))
        r = c.request({"Request": "StorageDeleteSnapshots", "Path": "/mnt2"})
        print("   > StorageDeleteSnapshots /mnt2: %s" % r)
        deleted = [l for l in d.output().splitlines() if "Successfully deleted snapshot" in l]
        print("   (%d snapshots deleted, e.g. %s)" % (len(deleted), deleted[0].strip() if deleted else "-"))
        print("   > StorageUnmountAll: %s" % c.request({"Request": "StorageUnmountAll"}))
        print("-- snapshots left after the unmount: %d" % len(snapshot_list()))
    finally:
        if os.path.ismount(mnt):
            subprocess.run(["umount", "-l", mnt])
        d.close()
else:
    print("-- (FUSE mounts are not possible here: the container part is skipped)")

d = st.vomo_device()
try:
    d.start()
    c = d.connect()
    c.request({"Request": "StorageProbe"})
    print("-- a Vomo medium: > StorageRollKeys: %s" % c.request({"Request": "StorageRollKeys"}))
    with open(d.devdir.host("/vomo-driver.log")) as f:
        log = f.read().splitlines()
    print("   the driver saw: %s, %d metadata ranges, %s" % (log[0], len(log) - 2, log[-1]))
    print("   NVRAM enable-rolld-dev1 = %s" % d.nvram().get("enable-rolld-dev1"))
finally:
    d.close()
PY
