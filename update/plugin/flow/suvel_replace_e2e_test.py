"""The replacement check of suvel.tolvar inside tolvar, with an update laid out by
tests/support/suvelpkg: the conversion of a Vomo device's HFS Plus volumes to a container by
the real velkmigrate inside the VELK_CONVERT table (a loop device of 4096-byte sectors), the
failing converter, the devices that never convert, and the full replacement on a container
device (the real velkmake, velkattach stand-in mounts)."""
import os
import plistlib
import plistxml
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import (BUILD, UNINSTALLED_PAYLOAD_FAILURES, VELKDEV,  # noqa: E402
                           VELK_FS, SuvelDevice, breadcrumbs)
from devdir import STANDIN_SCRIPT, DeviceDir, entry  # noqa: E402

VELKVERIFY = os.path.join(BUILD, "container-tools/check/velkverify")
MIGRATE = os.path.join(BUILD, "container-tools/convert/velkmigrate")
VELKMAKE = os.path.join(BUILD, "container-tools/make/velkmake")
TARGET_BUILD = "21R200"
INDICATOR = "ota-conv-panic-indicator"
CONVERTER = VELK_FS + "velkmigrate"
J8X_CHIP = 0x7a10


def events(out, engine):
    """(event, identifier, name) of the engine's records."""
    rec = re.compile(r"CHECKPOINT (BEGIN|END|FAILURE):(?:\(\S+\))? %s:\[0x([0-9A-Fa-f]+)\] (\S+)"
                     % engine)
    return [(m.group(1), int(m.group(2), 16), m.group(3)) for m in rec.finditer(out)]


def before_first_failure(out, lines=80):
    """The log up to the run's first failure record: what led to it (the tail of a run is
    mostly the clean-up's NVRAM dump)."""
    at = out.find("CHECKPOINT FAILURE:")
    if at < 0:
        return out[-3000:]
    head = out[:out.find("\n", at) + 1 or len(out)]
    return "\n".join(head.splitlines()[-lines:])


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) (\w+):\[0x[0-9A-Fa-f]+\] (\S+)", out)


# How a run that gets past these rows ends: the fixture's package has no assets, so the
# payload is not installed and the post-update verification fails.
PAYLOAD_NOT_INSTALLED = [(code, "SUVEL", row) for code, row in UNINSTALLED_PAYLOAD_FAILURES]


def replacement_points(nv):
    """The trace points of the replacement check, from the incremental package's (5) through
    the obsolete files' deletion (8) to the system's being ready (7); the payload rows and
    the rest of the run record theirs after it."""
    crumbs = breadcrumbs(nv)
    if 5 not in crumbs or 7 not in crumbs:
        return crumbs
    return crumbs[crumbs.index(5):crumbs.index(7) + 1]


def executed(out, program):
    return [ln[len("executing "):] for ln in out.splitlines()
            if ln.startswith("executing " + program)]


CONVERT_ROWS = [(0x1000, "unmount_all_filesystems"), (0x1004, "fsck_all_filesystems"),
                (0x1001, "prepare_and_upgrade"), (0x1002, "mount_all_filesystems")]
NOT_REPLACE_ROWS = [(0x1040, "incremental_verified"), (0x1041, "delete_obsolete"),
                    (0x1042, "check_velk")]


def install_script(dev, device_path, body):
    """A Python script at a device path (what stood there is replaced)."""
    path = dev.host(device_path)
    if os.path.lexists(path):
        os.remove(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\nimport os, shutil, subprocess, sys\n"
                "root = os.environ['ORVANE_ROOT']\n" + body)
    os.chmod(path, 0o755)


def install_watched_converter(dev, program):
    """`program` (the real converter or the stand-in) behind a watcher at the converter's
    device path: at the first line the converter prints, the watcher copies the device's
    NVRAM to "/tmp/nvram-during-conversion.plist"; every line passes through, and the
    converter's exit status is the watcher's."""
    install_script(dev, CONVERTER,
                   "p = subprocess.Popen([%r] + sys.argv[1:], stdout=subprocess.PIPE,\n"
                   "                     stderr=subprocess.STDOUT)\n"
                   "first = True\n"
                   "for line in p.stdout:\n"
                   "    if first:\n"
                   "        shutil.copyfile(os.path.join(root, 'nvram.plist'), os.path.join(\n"
                   "            root, 'tmp/nvram-during-conversion.plist'))\n"
                   "        first = False\n"
                   "    sys.stdout.buffer.write(line)\n"
                   "    sys.stdout.flush()\n"
                   "sys.exit(p.wait())\n" % program)


def nvram_during(dev):
    with open(dev.host("/tmp/nvram-during-conversion.plist"), "rb") as f:
        return plistlib.load(f)


class VomoRun:
    """A delta update on a fixture Vomo device (its HFS Plus volumes' tools are the
    stand-ins); the converter is the real velkmigrate or a stand-in answering `converter`."""

    def __init__(self, test, converter=None, chip=None, nvram=None):
        self.loop = DeviceDir.loop_devices_available()
        self.d = SuvelDevice(nvram=nvram)
        test.addCleanup(self.d.close)
        self.dev = self.d.devdir
        if chip is None:
            # Room for the container's four volumes.
            self.d.add_vomo(loop=self.loop, size_mib=2560)
        else:
            # No conversion: the sizing rows then grow System from Data, as on the sizing
            # runs' medium (little free room).
            self.d.add_vomo(loop=self.loop, sizes=(64, 400, 16, 16))
        self.dev.capabilities["BuildVersion"] = TARGET_BUILD
        if chip is not None:
            # The update's bundle is made for the chosen node's chip, which the capability
            # answers then give.
            self.dev.chosen["chip-id"] = chip.to_bytes(4, "little")
            # Without effaceable storage a J8X device rolls no media keys before the update.
            self.dev.add_device_tree_entry(entry("RgDTEntry", name="defaults", properties={
                "no-effaceable-storage": b""}))
        self.dev.write()
        source = self.d.add_update()
        # The minimum size of the system partition and no firmware extras above it, as the
        # sizing runs' packages name them (the sizing rows of a device that stays on HFS Plus
        # read them): the system volume keeps its size.
        with open(os.path.join(source, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        info.update(MinimumSystemPartition=64, SystemFirmwareExtrasSize=0)
        with open(os.path.join(source, "Info.plist"), "wb") as f:
            plistxml.dump(info, f)
        # The container's checker after a conversion is the real one.
        self.dev.install("container-tools/check/velkverify", VELK_FS + "velkverify")
        if converter is None:
            # The converter reaches the medium's encrypted view through velkattach (FUSE).
            self.dev.install("container-tools/attach/velkattach", "/sbin/velkattach")
            install_watched_converter(self.dev, MIGRATE)
        else:
            self.dev.standin_answer("velkmigrate", exit=converter,
                                    stdout="velkmigrate stand-in answering %d\n" % converter)
            stand_in = self.dev.host("/standin-bin/velkmigrate")
            os.makedirs(os.path.dirname(stand_in), exist_ok=True)
            os.symlink(STANDIN_SCRIPT, stand_in)
            install_watched_converter(self.dev, stand_in)

    def go(self):
        self.rc, self.out = self.d.run(timeout=600)
        self.nv = self.d.nvram()
        return self


@unittest.skipUnless(DeviceDir.loop_devices_available(), "needs root and loop devices for the "
                     "Vomo medium of 4096-byte sectors (not counted as passing)")
class Conversion(unittest.TestCase):
    """The real velkmigrate converts the Vomo medium inside the VELK_CONVERT table."""

    def test_vomo_device_converts_to_a_container(self):
        sys.stderr.write("conversion: loop device of 4096-byte sectors, real velkmigrate, "
                         "HFS Plus tools' and velkattach stand-ins\n")
        r = VomoRun(self).go()
        out, dev = r.out, r.dev
        self.assertEqual(failures(out), PAYLOAD_NOT_INSTALLED, out[-4000:])
        self.assertIn((("END", 0x531, "check_replacement_package")), events(out, "SUVEL"))
        self.assertEqual([(i, n) for e, i, n in events(out, "NOT_REPLACE") if e == "END"],
                         NOT_REPLACE_ROWS)
        self.assertEqual([(i, n) for e, i, n in events(out, "VELK_CONVERT") if e == "END"],
                         CONVERT_ROWS)
        # The converter on the whole medium, slice 2 for the baseband data partition.
        # (The daemon's command line shows the first ten words; the converter names its
        # watchdog itself.)
        self.assertEqual(executed(out, CONVERTER), [
            CONVERTER + " -v -e /dev/disk0 -F 2 -M /mnt1 -S /mnt5/conversion_logs"])
        self.assertIn("Limiting conversion to 4500 seconds.", out)
        self.assertIn("/dev/disk0 has been successfully converted to Velk", out)
        # The indicator held the target build while the converter ran, and is gone after.
        self.assertEqual(nvram_during(dev).get(INDICATOR), TARGET_BUILD)
        self.assertNotIn(INDICATOR, r.nv)
        self.assertIn("nvram variable '%s' cleared." % INDICATOR, out)
        # The converter's statistics, copied into NVRAM.
        self.assertIn("OTA-pre-conversion", r.nv)
        self.assertIn("OTA-post-conversion", r.nv)
        # Re-probed: the medium is a container now; checked with the container's checker and
        # the update volume mounted again at /mnt2.
        self.assertIn("device is Velk formatted", out.split("Converting from HFS to VELK.")[1])
        self.assertIn("velkverify -fdn", out.split("successfully converted")[1])
        mounts = [(m["path"], m["type"]) for m in dev.read_mounts()]
        self.assertIn(("/mnt2", "velk"), mounts)
        self.assertIn(("/mnt1", "velk"), mounts)
        self.assertEqual(replacement_points(r.nv), [5, 8, 7])
        # The stand-in mounts hold nothing open: the container passes the real checker, and
        # its System volume holds the HFS Plus volume's files.
        c = subprocess.run([VELKVERIFY, "-fdn", "/dev/rdisk0s1"], capture_output=True,
                           text=True, env=dev.env(), timeout=300)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
        listing = subprocess.run([VELKDEV, "/dev/disk0s1", "ls", "-l", "/"],
                                 capture_output=True, text=True, env=dev.env(), timeout=120)
        self.assertIn("readme.txt", listing.stdout, listing.stdout + listing.stderr)


@unittest.skipUnless(DeviceDir.loop_devices_available(), "needs root and loop devices for the "
                     "Vomo medium of 4096-byte sectors (not counted as passing)")
class ConverterFails(unittest.TestCase):
    """A converter answering 1: 1061, the indicator cleared, the volumes still checked and the
    update partition mounted again at /mnt2."""

    def test_failed_conversion_fails_with_1061(self):
        sys.stderr.write("failing converter: loop device of 4096-byte sectors, velkmigrate "
                         "stand-in answering 1\n")
        r = VomoRun(self, converter=1).go()
        out, dev = r.out, r.dev
        self.assertEqual(failures(out), [("1061", "VELK_CONVERT", "prepare_and_upgrade"),
                                         ("1061", "NOT_REPLACE", "check_velk"),
                                         ("1061", "SUVEL", "check_replacement_package")])
        self.assertIn("failed to convert from HFS to VELK", r.nv.get("ota-failure-reason", ""))
        self.assertIn("Conversion from HFS to VELK failed", r.nv.get("ota-failure-reason", ""))
        self.assertEqual(r.nv.get("ota-result"), "WEX 1061")
        self.assertEqual(nvram_during(dev).get(INDICATOR), TARGET_BUILD)
        self.assertNotIn(INDICATOR, r.nv)
        after = out.split("Conversion failed for /dev/disk0")[1]
        self.assertIn("nvram variable '%s' cleared." % INDICATOR, after)
        # Still HFS Plus: the HFS Plus checker on the update volume first, then the others.
        nodes = ["/dev/disk0s1s%d" % k for k in (4, 1, 2, 3)]
        self.assertEqual([c["argv"] for c in dev.standin_calls("plusverify")][-4:],
                         [["-fdy", n] for n in nodes])
        self.assertNotIn("device is Velk formatted", after)
        # /mnt2 unmounted before the converter and mounted again after it.
        self.assertIn(("/dev/disk0s1s4", "/mnt2", "hfs"),
                      [(m["device"], m["path"], m["type"]) for m in dev.read_mounts()])
        # (Mounted at the start, after the first check and, last, after the conversion.)
        self.assertEqual(dev.standin_calls("plusattach")[-1]["argv"], ["/dev/disk0s1s4", "/mnt2"])
        self.assertEqual([(i, n) for e, i, n in events(out, "VELK_CONVERT") if e == "END"],
                         CONVERT_ROWS[:2])
        self.assertNotIn(7, breadcrumbs(r.nv))
        # The rows after it did not run; the clean-up table did.
        self.assertNotIn("SUVEL:[0x0532]", out)
        self.assertIn("SUVEL:[0x054D] cleanup_unmount_all_filesystems", out)


class NoConversion(unittest.TestCase):
    """Devices of the J8X family and devices on a container never convert."""

    def check_no_conversion(self, out, nv):
        self.assertEqual(failures(out), PAYLOAD_NOT_INSTALLED, before_first_failure(out))
        self.assertEqual([(i, n) for e, i, n in events(out, "NOT_REPLACE") if e == "END"],
                         NOT_REPLACE_ROWS)
        self.assertEqual(events(out, "VELK_CONVERT"), [])
        self.assertNotIn("Converting from HFS to VELK", out)
        self.assertEqual(executed(out, CONVERTER), [])
        self.assertNotIn(INDICATOR, nv)
        self.assertEqual(replacement_points(nv), [5, 8, 7])

    def test_j8x_vomo_device(self):
        sys.stderr.write("J8X Vomo device: %s, stand-in converter\n" % (
            "loop device" if DeviceDir.loop_devices_available() else "image file"))
        r = VomoRun(self, converter=0, chip=J8X_CHIP).go()
        self.check_no_conversion(r.out, r.nv)
        self.assertEqual(r.dev.standin_calls("velkmigrate"), [])

    def test_container_device(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        d = SuvelDevice()
        self.addCleanup(d.close)
        d.add_container(real_attach=False)
        d.add_update()
        rc, out = d.run()
        self.check_no_conversion(out, d.nvram())


def install_volume_standins(dev):
    """The velkattach stand-in's mount points are the device directory's own directories, so
    they hold what the volumes hold: the real velkmake, once it has made the System volume
    again, empties /mnt1 (the new volume) and keeps the data volume's contents
    (/mnt1/private/var) aside until the data volume is mounted again."""
    # (Made again on a retry, the data volume's contents may already be aside.)
    install_script(dev, VELK_FS + "velkmake",
                   "rc = subprocess.call([%r] + sys.argv[1:])\n"
                   "if rc == 0 and 'System' in sys.argv:\n"
                   "    mnt1 = os.path.join(root, 'mnt1')\n"
                   "    data = os.path.join(root, 'tmp/data')\n"
                   "    if not os.path.isdir(data):\n"
                   "        shutil.move(os.path.join(mnt1, 'private/var'), data)\n"
                   "    old = os.path.join(root, 'tmp/old-system')\n"
                   "    shutil.rmtree(old, ignore_errors=True)\n"
                   "    os.rename(mnt1, old)\n"
                   "    os.mkdir(mnt1)\n"
                   "sys.exit(rc)\n" % VELKMAKE)
    os.makedirs(dev.host("/standin-bin"), exist_ok=True)
    os.symlink(STANDIN_SCRIPT, dev.host("/standin-bin/mount"))  # named as the tool it plays
    install_script(dev, "/sbin/mount",
                   "data = os.path.join(root, 'tmp/data')\n"
                   "if sys.argv[-1] == '/mnt1/private/var' and os.path.isdir(data):\n"
                   "    target = os.path.join(root, 'mnt1/private/var')\n"
                   "    for name in os.listdir(data):\n"
                   "        os.rename(os.path.join(data, name), os.path.join(target, name))\n"
                   "    os.rmdir(data)\n"
                   "tool = os.path.join(root, 'standin-bin', 'mount')\n"
                   "os.execv(tool, [tool] + sys.argv[1:])\n")


FULL_REPLACE_ROWS = [
    (0x1080, "unmount_all_filesystems"), (0x108b, "fsck_all_filesystems"),
    (0x1081, "velk_delete_partition"), (0x1082, "format_system_partition"),
    (0x1083, "velk_prepare_upgrade"), (0x1084, "mount_system_partition"),
    (0x1085, "mkdir_private"), (0x1086, "mkdir_data_mount"), (0x1087, "symlink_private_var"),
    (0x1088, "mount_data_partition"), (0x1089, "remove_all_obsolete")]


# The old system of the full replacement: add_update's default old tree and a file that the
# new one does not have.
OLD_SYSTEM = {"System/Library/a.txt": b"old a\n", "System/Library/obsolete.txt": b"old only\n",
              "usr/bin/tool": b"tool\n", "usr/lib/tool-link": ("link", "/usr/bin/tool")}


def system_files(top):
    """{relative path: (kind, mode, link target or contents)} of a system tree, without the
    data volume's mount point and its link, and the ZUK image the firmware rows write."""
    out = {}
    for base, dirs, files in os.walk(top):
        rel_base = os.path.relpath(base, top)
        if rel_base == ".":
            dirs[:] = [n for n in dirs if n != "private"]
        for name in dirs + files:
            p = os.path.join(base, name)
            rel = os.path.normpath(os.path.join(rel_base, name))
            if rel in ("var", "usr/standalone/firmware/ZUK") or rel.startswith(
                    "usr/standalone/firmware/ZUK/"):
                continue
            st = os.lstat(p)
            if os.path.islink(p):
                what = os.readlink(p)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    what = f.read()
            else:
                what = None
            out[rel] = (st.st_mode >> 12, st.st_mode & 0o7777, what)
    return out


def full_replacement_device(test, velkmake_status=None, nvram=None):
    """A container device whose System volume is not in the container's first slot (the
    slot before it is free: a volume made first and deleted), with a full-replacement
    package; velkmake is the real one behind install_volume_standins' wrapper, or a stand-in
    answering `velkmake_status`."""
    d = SuvelDevice(nvram=nvram)
    test.addCleanup(d.close)
    d.add_container(volumes=("Spare",) + tuple(n for n in ("System", "Data", "Baseband Data",
                                                             "Update")),
                    real_attach=False)
    dev = d.devdir
    subprocess.run([VELKDEV, "/dev/disk0s1", "deletefs", "0"], check=True,
                   capture_output=True, env=dev.env(), timeout=120)
    # The package's full payload installs the new tree on the new volume (the rows after
    # the replacement need its fstab and its firmware images).
    # An old-only file shows that nothing of the old system is carried over.
    d.add_update(old=dict(OLD_SYSTEM), base=False, apply={"info_ints": {}})
    if velkmake_status is None:
        install_volume_standins(dev)
    else:
        dev.install_standin("velkmake", VELK_FS + "velkmake")
        dev.standin_answer("velkmake", exit=velkmake_status)
    return d


class FullReplacement(unittest.TestCase):
    """A full-replacement package on a container device whose System volume is not in the
    container's first slot: the slot before it is free (a volume made first and deleted), so
    the System volume made again takes slot 1 instead of its old slot 2."""

    def run_full(self, velkmake_status=None):
        d = full_replacement_device(self, velkmake_status)
        rc, out = d.run()
        return d, d.devdir, out, d.nvram()

    def test_system_volume_made_again_and_looked_up_anew(self):
        sys.stderr.write("full replacement: container image file, real velkmake, velkattach "
                         "stand-in mounts\n")
        d, dev, out, nv = self.run_full()
        self.assertEqual(failures(out), [], out[-3000:])
        self.assertEqual([(i, n) for e, i, n in events(out, "FULL_REPLACE") if e == "END"],
                         FULL_REPLACE_ROWS)
        self.assertEqual(events(out, "NOT_REPLACE"), [])
        self.assertIn(("END", 0x531, "check_replacement_package"), events(out, "SUVEL"))
        self.assertEqual(nv.get("ota-result"), "success")
        crumbs = breadcrumbs(nv)
        self.assertIn(4, crumbs)
        # The full replacement's points, one after the other, and none of the incremental
        # path's (5, and 8 of the obsolete paths' removal).
        at = crumbs.index(6)
        self.assertEqual(crumbs[at:at + 2], [6, 7])
        self.assertNotIn(5, crumbs)
        self.assertNotIn(8, crumbs)
        # The old System volume (slot 2) deleted, the new one made by velkmake in the
        # container, found in slot 1 and mounted from there.
        mounts = [(m["device"], m["path"]) for m in dev.read_mounts()]
        self.assertIn(("/dev/disk0s1s1", "/mnt1"), mounts)
        self.assertNotIn(("/dev/disk0s1s2", "/mnt1"), mounts[mounts.index(("/dev/disk0s1s1",
                                                                            "/mnt1")):])
        self.assertTrue("delete_velk_partition : delete partition succeeded at slice 0" in out)
        self.assertTrue(VELK_FS + "velkmake -A -v System /dev/disk0s1 \n" in out)
        self.assertTrue("system partition is now /dev/disk0s1s1 (was /dev/disk0s1s2)" in out)
        self.assertIn(("/dev/disk0s1s3", "/mnt1/private/var"), mounts)
        self.assertEqual(os.readlink(dev.host("/mnt1/var")), "private/var")
        # Nothing of the old system is left: the new volume holds the new tree (besides the
        # data volume and the ZUK image the firmware rows write), extracted from the payload
        # and not patched.
        self.assertEqual(system_files(dev.host("/mnt1")), system_files(os.path.join(d.dir,
                                                                                    "trees/new")))
        self.assertFalse(os.path.lexists(dev.host("/mnt1/System/Library/obsolete.txt")))
        self.assertNotIn("Applying patches in parallel...", out)
        self.assertTrue(os.path.isdir(dev.host("/mnt1/private/var/Zupkit")))
        # A container: no conversion, /mnt2 left mounted.
        self.assertNotIn("Converting from HFS to VELK", out)
        self.assertNotIn("/mnt2", " ".join(c["argv"][-1] for c in dev.standin_calls("umount")))
        # The container, with its new volume, passes the real checker.
        c = subprocess.run([VELKVERIFY, "-fdn", "/dev/rdisk0s1"], capture_output=True,
                           text=True, env=dev.env(), timeout=300)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)

    def test_refused_format_fails_with_1026(self):
        sys.stderr.write("full replacement, refused format: velkmake stand-in answering 1\n")
        d, dev, out, nv = self.run_full(velkmake_status=1)
        self.assertEqual(failures(out), [("1026", "FULL_REPLACE", "format_system_partition"),
                                         ("1026", "SUVEL", "check_replacement_package")])
        self.assertEqual(nv.get("ota-result"), "WEX 1026")
        self.assertIn("Reformat of system partition failed", nv.get("ota-failure-reason", ""))
        self.assertNotIn(7, breadcrumbs(nv))
        self.assertNotIn("SUVEL:[0x0532]", out)
        self.assertIn("SUVEL:[0x054D] cleanup_unmount_all_filesystems", out)


if __name__ == "__main__":
    import skipmain
    skipmain.main()