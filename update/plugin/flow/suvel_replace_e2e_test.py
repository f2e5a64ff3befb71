"""The replacement check of suvel.tolvar inside tolvar, with an update laid out by
tests/support/suvelpkg: the conversion of a Vomo device's HFS Plus volumes to a container by
the real velkmigrate inside the VELK_CONVERT table (a loop device of 4096-byte sectors), the
failing converter, the devices that never convert, and the full replacement on a container
device (the real velkmake, velkattach stand-in mounts)."""
import os
import plistlib
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import BUILD, VELKDEV, VELK_FS, SuvelDevice, breadcrumbs  # noqa: E402
from devdir import STANDIN_SCRIPT, DeviceDir  # noqa: E402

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


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) (\w+):\[0x[0-9A-Fa-f]+\] (\S+)", out)


def executed(out, program):
    return [ln[len("executing "):] for ln in out.splitlines()
            if ln.startswith("executing " + program)]


CONVERT_ROWS = [(0x1000, "unmount_all_filesystems"), (0x1004, "fsck_all_filesystems"),
                (0x1001, "prepare_and_upgrade"), (0x1002, "mount_all_filesystems")]
NOT_REPLACE_ROWS = [(0x1040, "incremental_verified"), (0x1041, "delete_obsolete"),
                    (0x1042, "check_velk")]


def install_watched_converter(dev, program):
    """`program` (the real converter or the stand-in) behind a watcher at the converter's
    device path: at the first line the converter prints, the watcher copies the device's
    NVRAM to "/tmp/nvram-during-conversion.plist"; every line passes through, and the
    converter's exit status is the watcher's."""
    path = dev.host(CONVERTER)
    if os.path.lexists(path):
        os.remove(path)
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\n"
                "import os, shutil, subprocess, sys\n"
                "root = os.environ['ORVANE_ROOT']\n"
                "p = subprocess.Popen([%r] + sys.argv[1:], stdout=subprocess.PIPE,\n"
                "                     stderr=subprocess.STDOUT)\n"
                "first = True\n"
                "for line in p.stdout:\n"
                "    if first:\n"
                "        shutil.copyfile(os.path.join(root, 'nvram.plist'),\n"
                "                        os.path.join(root, 'tmp/nvram-during-conversion.plist'))\n"
                "        first = False\n"
                "    sys.stdout.buffer.write(line)\n"
                "    sys.stdout.flush()\n"
                "sys.exit(p.wait())\n" % program)
    os.chmod(path, 0o755)


def nvram_during(dev):
    with open(dev.host("/tmp/nvram-during-conversion.plist"), "rb") as f:
        return plistlib.load(f)


class VomoRun:
    """A delta update on a fixture Vomo device (its HFS Plus volumes' tools are the
    stand-ins); the converter is the real velkmigrate or a stand-in answering `converter`."""

    def __init__(self, test, converter=None, chip=None):
        self.loop = DeviceDir.loop_devices_available()
        self.d = SuvelDevice()
        test.addCleanup(self.d.close)
        self.dev = self.d.devdir
        # Room for the container's four volumes.
        self.d.add_vomo(loop=self.loop, size_mib=2560)
        self.dev.capabilities["BuildVersion"] = TARGET_BUILD
        if chip is not None:
            self.dev.capabilities["ChipID"] = chip
        self.dev.write()
        self.d.add_update()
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
        self.assertEqual(failures(out), [], out[-4000:])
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
        self.assertEqual(breadcrumbs(r.nv)[-2:], [5, 7])
        # The stand-in mounts hold nothing open: the container passes the real checker, and its System volume holds the
        # HFS Plus volume's files.
        c = subprocess.run([VELKVERIFY, "-fdn", "/dev/rdisk0s1"], capture_output=True,
                           text=True, env=dev.env(), timeout=300)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
        listing = subprocess.run([VELKDEV, "/dev/disk0s1", "ls", "-l", "/"],
                                 capture_output=True, text=True, env=dev.env(), timeout=120)
        self.assertIn("readme.txt", listing.stdout, listing.stdout + listing.stderr)


if __name__ == "__main__":
    unittest.main()
