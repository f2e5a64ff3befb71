"""devdir.DeviceDir against the built platform programs."""
import os
import subprocess
import sys

from devdir import DeviceDir, disk, entry, media, partition_scheme

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


with DeviceDir() as dev:
    for p in ("registry.plist", "nvram.plist", "sysctl.plist", "capabilities.plist"):
        check(os.path.isfile(dev.host(p)), p + " written")
    for p in ("/usr/sbin/nvram", "/sbin/reboot", "/sbin/halt"):
        check(os.access(dev.host(p), os.X_OK), p + " linked and executable")
    dev.nvram["boot-args"] = "x"
    dev.add_entry(disk("disk0", partition_scheme("GUID", [media("System", "disk0s1")])))
    dev.add_entry(entry("RgWatchDogTimer", set_result=0xE00002E2))
    dev.write()
    r = subprocess.run([dev.host("/usr/sbin/nvram"), "ota-result=crash"], env=dev.env())
    check(r.returncode == 0, "nvram runs in the device directory")
    check(dev.read_nvram() == {"boot-args": "x", "ota-result": "crash"}, "nvram read back")
    subprocess.run([dev.host("/sbin/reboot")], env=dev.env())
    subprocess.run([dev.host("/sbin/halt"), "-q"], env=dev.env())
    check(dev.power_requests() == ["reboot", "halt -q"], "power requests recorded")
    reg = dev.read_registry()
    check(reg["entries"][0]["children"][0]["properties"]["chip-id"] == b"\x01\x83\0\0",
          "chosen written")
    check(reg["entries"][-1]["set-result"] == 0xE00002E2, "extra entry written")
    d0 = reg["entries"][-2]
    check(d0["properties"] == {"BSD Name": "disk0", "Leaf": False, "Whole": True} and
          d0["children"][0]["class"] == "RgGUIDPartitionScheme" and
          d0["children"][0]["children"][0]["properties"]["BSD Name"] == "disk0s1",
          "disk layout written")
    root = dev.root
check(not os.path.exists(root), "temporary directory removed")


def loop_backings():
    r = subprocess.run(["losetup", "-l", "-n", "-O", "NAME,BACK-FILE"], capture_output=True,
                       text=True)
    return r.stdout


# A RAM disk the daemon made and no one ejected is gone with the device directory.
if DeviceDir.loop_devices_available() and os.environ.get("ORVANE_BUILD_DIR"):
    with DeviceDir() as dev:
        r = subprocess.run([dev.host("/usr/sbin/imgattach"), "-nomount", "ram://64"],
                           env=dev.env(), capture_output=True, text=True)
        check(r.returncode == 0, "imgattach made a RAM disk: " + r.stderr)
        loop = os.path.realpath(dev.host("dev/" + r.stdout.split()[0][len("/dev/"):])) \
            if r.returncode == 0 else ""
        check(loop.startswith("/dev/loop") and loop in loop_backings(), "RAM disk on " + loop)
    check(loop and loop + " " not in loop_backings() + " ", "RAM disk detached at close")
    # One whose registry entry is gone (a run cut while the disk was being attached, before
    # the registry named it) is still told as this directory's by its memory's name.
    with DeviceDir() as dev:
        r = subprocess.run([dev.host("/usr/sbin/imgattach"), "-nomount", "ram://64"],
                           env=dev.env(), capture_output=True, text=True)
        check(r.returncode == 0, "imgattach made a RAM disk: " + r.stderr)
        lost = os.path.realpath(dev.host("dev/" + r.stdout.split()[0][len("/dev/"):])) \
            if r.returncode == 0 else ""
        reg = dev._load("registry.plist")
        reg["entries"] = [e for e in reg.get("entries", [])
                          if e.get("class") != "KDIRAMBackingStore"]
        dev._dump("registry.plist", reg)
        check(lost.startswith("/dev/loop") and lost in dev.controller_loops(),
              "RAM disk without a registry entry found: " + lost)
    check(lost and lost + " " not in loop_backings() + " ",
          "RAM disk without a registry entry detached at close")
else:
    print("skipped: the RAM disk left attached (no loop devices here)")
print("failures:", len(failures))
sys.exit(1 if failures else 0)
