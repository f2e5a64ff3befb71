"""velkmake end to end: formats real images in a device directory and checks them.

A fresh device gets a container and a named volume that velkverify passes and that the volume
library reads back; -C makes the container only; an old file system's signature is gone
afterwards. The command line's refusals come with status 64 before the device is touched,
and volumes are added and re-created through the simulated container driver.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

from devdir import DeviceDir
from skipmain import skip_check

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKMAKE = os.path.join(BUILD, "container-tools", "make", "velkmake")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")
USAGE = ("velkmake: [-o options] [-b block-size] [[-s volume-size] | [-r volume-reserve] "
         "[-q volume-quota]] [-v volume-name] [-i] [-E | -P] [-A | -C] [-R role] device\n")


class VelkmakeTest(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.addCleanup(self.dev.close)
        self.dev.add_disk(1, 128, loop=False)
        self.dev.write()

    def make(self, *args):
        return subprocess.run([VELKMAKE, *args], env=self.dev.env(), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=120)

    def image(self):
        with open(self.dev.host("dev/disk1"), "rb") as f:
            return f.read(1 << 20)

    def verify(self):
        shutil.copy(self.dev.host("dev/disk1"), self.dev.host("copy.img"))
        r = subprocess.run([VELKVERIFY, "-fdn", "/copy.img"], env=self.dev.env(),
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def dump(self):
        r = subprocess.run([VELKDEV, "/dev/disk1", "dump"], env=self.dev.env(),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.splitlines()[0]

    def test_container_and_named_volume(self):
        r = self.make("-v", "Data", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.dump().startswith("volume Data index 0 "), self.dump())
        self.verify()

    def test_operand_forms_and_options(self):
        for operand, opts, expect in (("disk1", ["-i", "-v", "Notes"], "case-insensitive"),
                                      ("rdisk1", ["-o", "volname=Other"], "volume Other ")):
            with self.subTest(operand=operand):
                r = self.make(*opts, operand)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(expect, self.dump())
                self.verify()

    def test_container_only(self):
        r = self.make("-C", "-v", "Ignored", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("velkmake: some non-applicable volume options were ignored\n", r.stderr)
        self.assertEqual(self.image()[32:36], b"NXSB")
        r = subprocess.run([VELKDEV, "/dev/disk1", "dump"], env=self.dev.env(),
                           capture_output=True, text=True, timeout=120)
        self.assertNotEqual(r.returncode, 0)  # no volume in it
        self.verify()

    @unittest.skipUnless(shutil.which("mkfs.btrfs") and shutil.which("blkid"), "needs btrfs-progs")
    def test_old_signatures_are_wiped(self):
        subprocess.run(["mkfs.btrfs", "-q", "-f", self.dev.host("dev/disk1")], check=True,
                       capture_output=True)
        kind = lambda: subprocess.run(["blkid", "-p", "-o", "value", "-s", "TYPE",
                                       self.dev.host("dev/disk1")], capture_output=True,
                                      text=True).stdout.strip()
        self.assertEqual(kind(), "btrfs")
        r = self.make("-v", "Data", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(kind(), "btrfs")
        self.verify()

    def test_encrypted_volume_through_the_driver(self):
        # The driver publishes the fresh container, so the encrypted volume is made there.
        r = self.make("-P", "-v", "Secret", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("volume Secret ", self.dump())
        self.verify()

    def test_refusals(self):
        before = self.image()
        cases = [
            ([], "velkmake: missing argument\n"),
            (["disk1", "disk2"], "velkmake: unexpected argument\n"),
            (["-A", "-C", "disk1"], "velkmake: conflicting '-A' and '-C' options\n"),
            (["-E", "-P", "disk1"], "velkmake: incompatible '-E' and '-P' options\n"),
            (["-r", "10m", "-q", "9m", "disk1"], "velkmake: quota must be larger than reserve\n"),
            (["-r", "10485760", "-q", "10485759", "disk1"],
             "velkmake: quota must be larger than reserve\n"),
            (["-R", "Data", "disk1"], "velkmake: invalid value for '-R'\n"),
            (["-b", "lots", "disk1"], "velkmake: invalid value for '-b'\n"),
            (["-s", "big", "disk1"], "velkmake: invalid value for '-s'\n"),
            (["-o", "case=insensitive,bogus,volname=x", "disk1"],
             "velkmake: unrecognized option 'bogus,volname=x'\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.make(*args)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertEqual(r.stderr, message + USAGE)
        self.assertEqual(self.image(), before)

    def test_equal_reserve_and_quota_pass(self):
        r = self.make("-r", "10m", "-q", "10m", "disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.verify()

    def test_add_to_a_disk_without_a_container(self):
        r = self.make("-A", "-b", "4096", "disk1")
        self.assertEqual(r.returncode, 66, r.stderr)
        self.assertEqual(r.stderr, "velkmake: /dev/disk1 is not an Velk container\n")

    def test_trace_lines_go_to_the_log_unless_the_run_fails(self):
        log = self.dev.host("/var/log/velkmake.log")
        r = self.make("/dev/disk1")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        with open(log) as f:
            self.assertRegex(f.read(), r"velk_newfs:\d+: FS will NOT be encrypted\.\n")
        # A volume larger than its container fails after the container is formatted: the
        # held trace comes first, then the message.
        r = self.make("-s", "1g", "/dev/disk1")
        self.assertEqual(r.returncode, 73, r.stderr)
        self.assertIn("nx_mount_dev:683: Container cleanly-unmounted flag set.\n", r.stderr)
        self.assertTrue(r.stderr.endswith(
            "velkmake: unable to format volume inside /dev/disk1: No space left on device\n"),
            r.stderr)
        with open(log) as f:
            self.assertIn("fs creation failed: 28", f.read())

    def test_missing_device(self):
        r = self.make("disk7")
        self.assertEqual(r.returncode, 66, r.stderr)
        self.assertEqual(r.stderr, "velkmake: unable to open /dev/disk7: No such file or directory\n")


VELKPROBE = os.path.join(BUILD, "container-tools", "probe", "velkprobe")


class PublishedContainerTest(unittest.TestCase):
    """The simulated container driver publishes what velkmake made; volumes are added and
    re-created through its user client."""

    def setUp(self):
        self.dev = DeviceDir()
        self.addCleanup(self.dev.close)
        self.dev.add_disk(1, 1024, loop=False)
        self.dev.write()

    def run_tool(self, tool, *args):
        return subprocess.run([tool, *args], env=self.dev.env(), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=300)

    def test_make_add_recreate_probe_and_check(self):
        self.assertEqual(self.run_tool(VELKMAKE, "-v", "Data", "/dev/disk1").returncode, 0)
        r = self.run_tool(VELKPROBE, "-p", "/dev/disk1s1")
        self.assertEqual((r.returncode, r.stdout), (255, "Data"))
        r = self.run_tool(VELKMAKE, "-A", "-v", "Second", "-R", "s", "-b", "4096", "disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("velkmake: some non-applicable container options were ignored\n", r.stderr)
        r = self.run_tool(VELKPROBE, "-p", "/dev/disk1s2")
        self.assertEqual((r.returncode, r.stdout), (255, "Second"))
        uuid = self.run_tool(VELKPROBE, "-k", "/dev/disk1s1")
        self.assertEqual(uuid.returncode, 253)
        self.assertRegex(uuid.stdout, r"^[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}$")
        # An existing volume is re-created at its index.
        r = self.run_tool(VELKMAKE, "-v", "Again", "/dev/disk1s1")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_tool(VELKPROBE, "-p", "/dev/disk1s1")
        self.assertEqual((r.returncode, r.stdout), (255, "Again"))
        self.assertNotEqual(self.run_tool(VELKPROBE, "-k", "/dev/disk1s1").stdout, uuid.stdout)
        r = self.run_tool(VELKMAKE, "-C", "/dev/disk1s1")
        self.assertEqual(r.returncode, 66, r.stderr)
        self.assertTrue(r.stderr.endswith("velkmake: cannot nest Velk containers\n"), r.stderr)
        # New UUIDs on the container: the volume reports a new one and still checks clean.
        before = self.run_tool(VELKPROBE, "-k", "/dev/disk1s2").stdout
        self.assertEqual(self.run_tool(VELKPROBE, "-s", "/dev/disk1").returncode, 253)
        self.assertNotEqual(self.run_tool(VELKPROBE, "-k", "/dev/disk1s2").stdout, before)
        self.assertEqual(self.run_tool(VELKPROBE, "-s", "/dev/disk1s2").returncode, 254)
        r = self.run_tool(VELKVERIFY, "-fdn", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


@unittest.skipUnless(shutil.which("sgdisk") and shutil.which("sfdisk"), "needs gdisk and fdisk")
class PartitionNodeTest(unittest.TestCase):
    """A container made on one GPT partition of a disk, "/dev/disk1s2", reached through the
    partition's window in the disk: the other partitions and the map keep every byte."""

    def format_partition(self, loop):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        disk = dev.add_disk(1, 160, [(16, "0700", "First"), (96, "AF00", "Velk"),
                                     (0, "0700", "Last")], loop=loop)
        dev.write()
        env = dev.env()
        parts = json.loads(subprocess.run(["sfdisk", "--json", disk], capture_output=True,
                                          check=True).stdout)["partitiontable"]["partitions"]
        with open(disk, "r+b") as f:
            for p in parts:
                f.seek(p["start"] * 512)
                f.write(os.urandom(p["size"] * 512))
        with open(disk, "rb") as f:
            before = f.read()
        r = subprocess.run([VELKMAKE, "-v", "Vol", "/dev/disk1s2"], env=env, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = subprocess.run([VELKVERIFY, "-fdn", "/dev/disk1s2"], env=env, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([VELKDEV, "/dev/disk1s2", "dump"], env=env, capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("volume Vol index 0 "), r.stdout)
        with open(disk, "rb") as f:
            after = f.read()
        start, end = parts[1]["start"] * 512, (parts[1]["start"] + parts[1]["size"]) * 512
        self.assertEqual(after[start:start + 36][32:36], b"NXSB")
        self.assertEqual(after[:start], before[:start])
        self.assertEqual(after[end:], before[end:])
        v = subprocess.run(["sgdisk", "-v", disk], capture_output=True, text=True)
        self.assertIn("No problems found", v.stdout)

    def test_partition_of_a_disk_file(self):
        self.format_partition(loop=False)

    @unittest.skipUnless(DeviceDir.loop_devices_available(), "loop devices are not available")
    def test_partition_of_a_loop_disk(self):
        self.format_partition(loop=True)


@unittest.skipUnless(DeviceDir.loop_devices_available(), "loop devices are not available here")
class LoopDeviceTest(unittest.TestCase):
    """dev/disk1 a loop device: made, checked, probed and mounted like a real disk."""

    def test_loop_device(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.add_disk(1, 256, loop=True)
        dev.write()
        env = dev.env()
        run = lambda *a: subprocess.run(list(a), env=env, capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=300)
        r = run(VELKMAKE, "-v", "Data", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(VELKVERIFY, "-fdn", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run(VELKPROBE, "-p", "/dev/disk1s1")
        self.assertEqual((r.returncode, r.stdout), (255, "Data"))
        r = run(VELKPROBE, "-s", "/dev/disk1")
        self.assertEqual(r.returncode, 253, r.stdout)
        r = run(VELKVERIFY, "-fdn", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if not os.access("/dev/fuse", os.W_OK):
            skip_check(self, "the mount needs /dev/fuse")
            return
        velkattach = os.path.join(BUILD, "container-tools", "attach", "velkattach")
        if run(velkattach, "disk1s1", "/mnt1").returncode != 0:
            skip_check(self, "FUSE mounts are refused here")
            return
        mnt = dev.host("mnt1")
        try:
            ls = subprocess.run(["ls", "-lid", mnt], capture_output=True, text=True, check=True)
            self.assertTrue(ls.stdout.startswith("2 "), ls.stdout)
            with open(os.path.join(mnt, "hello"), "w") as f:
                f.write("hello\n")
        finally:
            subprocess.run(["umount", mnt], timeout=60)
            subprocess.run(["flock", dev.host("dev/disk1"), "true"], timeout=120)
        r = run(VELKVERIFY, "-fdn", "/dev/disk1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)