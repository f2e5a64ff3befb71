#!/usr/bin/python3
"""imgattach end to end: RAM disks and raw images on real loop devices in a device
directory, the registry media the daemon looks for, eject, and the usage errors."""
import os
import plistlib
import subprocess
import unittest

from devdir import DeviceDir

LOOP = os.path.exists("/dev/loop-control") and os.access("/dev/loop-control", os.W_OK) \
    and os.geteuid() == 0


def run(dev, *args, stdin=None):
    r = subprocess.run([dev.host("/usr/sbin/imgattach")] + list(args), env=dev.env(),
                       capture_output=True, text=True, input=stdin, timeout=60)
    return r.returncode, r.stdout, r.stderr


def losetup_list():
    return subprocess.run(["losetup", "-l", "-n", "-O", "NAME"], capture_output=True,
                          text=True).stdout.split()


class Usage(unittest.TestCase):
    def test_usage_errors_and_statuses(self):
        with DeviceDir() as dev:
            dev.write()
            cases = [
                ([], 1, "imgattach: no image specified"),
                (["-nomount"], 1, "no image specified"),
                (["a", "b"], 1, "only one image may be specified"),
                (["-drivekey", "=x", "a"], 1, "unable to process -drivekey parameter \"=x\""),
                (["-encryption", "a" * 71, "a"], 1, "must be 72 ASCII chars"),
                (["-encryption", "x" * 72, "a"], 1, "improper encryption-key portion of string"),
                (["-shadow", "a"], 1, "-shadow option not supported"),
                (["-zzz"], 1, "unknown option \"-zzz\""),
                (["-help"], 0, "Usage:\timgattach [options] <image>"),
                (["-e", "disk1"], 0xC2, "eject requires input of the form /dev/diskX"),
                (["-e", "/dev/disk77"], 0xF0, "eject failed: error 0xe00002f0"),
            ]
            for args, status, msg in cases:
                with self.subTest(args):
                    rc, out, err = run(dev, *args)
                    self.assertEqual(rc, status, out + err)
                    self.assertIn(msg, err)
            # A key given on the command line or standard input is never echoed.
            key = "0123456789abcdef" * 4 + "01234567"
            rc, out, err = run(dev, "-encryption", "-", "-shadow", "x", stdin=key + "\n")
            self.assertNotIn(key[:16], out + err)

    def test_eject_refuses_devices_the_controller_did_not_make(self):
        with DeviceDir() as dev:
            dev.write()
            os.symlink("/dev/null", dev.host("/dev/disk9"))
            rc, _, err = run(dev, "-e", "/dev/disk9")
            self.assertEqual(rc, 5)
            self.assertIn("could not eject /dev/disk9", err)
            with open(dev.host("/dev/disk8"), "w"):
                pass
            rc, _, err = run(dev, "-e", "/dev/disk8")
            self.assertIn("doesn't appear to be a device node", err)
            self.assertEqual(rc, 0xC2)


@unittest.skipUnless(LOOP, "loop devices are not available here (needs root and /dev/loop-control)")
class LoopDisks(unittest.TestCase):
    def test_ram_disk_attach_use_and_eject(self):
        with DeviceDir() as dev:
            dev.write()
            rc, out, err = run(dev, "-nomount", "ram://5120")
            self.assertEqual(rc, 0, err)
            lines = out.splitlines()
            self.assertEqual(len(lines), 1)
            disk = lines[0].split("\t")[0].strip()
            self.assertEqual(lines[0], "%-20s\t%-31s\t" % (disk, " "))
            loop = os.readlink(dev.host(disk))
            try:
                size = subprocess.run(["blockdev", "--getsize64", loop], capture_output=True,
                                      text=True, check=True).stdout.strip()
                self.assertEqual(size, "2621440")
                lsblk = subprocess.run(["lsblk", "-b", "-n", "-o", "SIZE", loop],
                                       capture_output=True, text=True).stdout.strip()
                if lsblk:
                    self.assertEqual(lsblk, "2621440")
                with open(loop, "r+b") as f:
                    self.assertEqual(f.read(2621440), b"\0" * 2621440)
                    f.seek(4096)
                    f.write(b"kept" * 1024)
                    f.flush()
                    os.fsync(f.fileno())
                with open(loop, "rb") as f:
                    f.seek(4096)
                    self.assertEqual(f.read(4096), b"kept" * 1024)
                # The daemon finds the disk below the RAM backing store.
                with open(dev.host("/registry.plist"), "rb") as f:
                    reg = plistlib.load(f)
                stores = [e for e in reg["entries"] if e["class"] == "KDIRAMBackingStore"]
                self.assertEqual(len(stores), 1)
                self.assertEqual(stores[0]["children"][0]["properties"]["BSD Name"],
                                 disk[len("/dev/"):])
                self.assertIn(loop, losetup_list())
            finally:
                rc, out, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, "%s ejected successfully.\n" % disk)
            self.assertNotIn(loop, losetup_list())
            self.assertFalse(os.path.lexists(dev.host(disk)))
            with open(dev.host("/registry.plist"), "rb") as f:
                reg = plistlib.load(f)
            self.assertFalse([e for e in reg["entries"] if e["class"] == "KDIRAMBackingStore"])

    def test_raw_image_by_path_reads_back(self):
        with DeviceDir() as dev:
            dev.write()
            data = os.urandom(1 << 20)
            with open(dev.host("/raw.img"), "wb") as f:
                f.write(data)
            rc, out, err = run(dev, "/raw.img")
            self.assertEqual(rc, 0, err)
            disk = out.split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            try:
                self.assertEqual(subprocess.run(["cmp", loop, dev.host("/raw.img")]).returncode, 0)
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            self.assertNotIn(loop, losetup_list())

    def test_partitioned_image_lists_its_partitions(self):
        # The whole disk with its scheme, then each partition with its type (sfdisk writes
        # the map: an independent writer).
        with DeviceDir() as dev:
            dev.write()
            img = dev.host("/gpt.img")
            with open(img, "wb") as f:
                f.truncate(4 << 20)
            subprocess.run(["sfdisk", "-q", img], check=True, capture_output=True, text=True,
                           input="label: gpt\nstart=2048, size=2048, "
                                 "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")
            rc, out, err = run(dev, "-nomount", "/gpt.img")
            self.assertEqual(rc, 0, err)
            lines = out.splitlines()
            disk = lines[0].split("\t")[0].strip()
            try:
                self.assertEqual(lines, ["%-20s\t%-31s\t" % (disk, "GUID_partition_scheme"),
                                         "%-20s\t%-31s\t" % (disk + "s1", "Microsoft Basic Data")])
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)

    def test_encrypted_image_is_refused_and_nothing_attached(self):
        with DeviceDir() as dev:
            dev.write()
            with open(dev.host("/enc.img"), "wb") as f:
                f.write(os.urandom(1 << 20))
            key = "00112233445566778899aabbccddeeff" + "0123456789" * 4
            for image in ("/enc.img", "ram://2048"):
                with self.subTest(image=image):
                    rc, out, err = run(dev, "-encryption", key, image)
                    self.assertEqual(rc, 0xC7, out + err)
                    self.assertIn("the disk-image controller does not decipher images", err)
                    self.assertIn("attach failed: error 0xe00002c7", err)
                    self.assertEqual(out, "")
                    self.assertNotIn(key[:16], out + err)
            # No loop device over the image (the machine's other loop devices are not ours
            # to count).
            self.assertEqual(subprocess.run(["losetup", "-j", dev.host("/enc.img")],
                                            capture_output=True, text=True).stdout, "")
            self.assertFalse([n for n in os.listdir(dev.host("/dev")) if n.startswith("disk")])
            with open(dev.host("/registry.plist"), "rb") as f:
                reg = plistlib.load(f)
            self.assertFalse([e for e in reg["entries"] if "BackingStore" in e["class"]])

    def test_foreign_loop_device_is_not_ejected(self):
        with DeviceDir() as dev:
            dev.write()
            img = dev.host("/foreign.img")
            with open(img, "wb") as f:
                f.truncate(1 << 20)
            loop = subprocess.run(["losetup", "--find", "--show", img], capture_output=True,
                                  text=True, check=True).stdout.strip()
            try:
                os.symlink(loop, dev.host("/dev/disk5"))
                rc, _, err = run(dev, "-e", "/dev/disk5")
                self.assertEqual(rc, 5)
                self.assertIn("could not eject /dev/disk5", err)
                self.assertIn(loop, losetup_list())
            finally:
                subprocess.run(["losetup", "-d", loop])

    def test_bad_ram_sizes_fail(self):
        with DeviceDir() as dev:
            dev.write()
            for image in ("ram://0", "ram://x", "ram://99999999999"):
                with self.subTest(image):
                    rc, _, err = run(dev, image)
                    self.assertNotEqual(rc, 0)
                    self.assertIn("attach failed: error 0xe00002c2", err)


def can_hide_dev():
    if os.geteuid() != 0:
        return False
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev"],
                       capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(can_hide_dev(), "needs root and mount namespaces to hide the loop devices")
class WithoutLoopDevices(unittest.TestCase):
    def test_ram_disk_is_a_regular_file_and_said_so(self):
        with DeviceDir() as dev:
            dev.write()
            cmd = "mount -t tmpfs none /dev && exec %s -nomount ram://16" % \
                dev.host("/usr/sbin/imgattach")
            r = subprocess.run(["unshare", "-m", "sh", "-c", cmd], env=dev.env(),
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("loop devices are unavailable here: /dev/disk1 is a regular file",
                          r.stderr)
            self.assertTrue(r.stdout.startswith("/dev/disk1"))
            with open(dev.host("/dev/disk1"), "rb") as f:
                self.assertEqual(f.read(), b"\0" * 8192)


if __name__ == "__main__":
    unittest.main()
