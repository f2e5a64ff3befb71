"""blockcast's volume edits, target discard and partition sizing, on loop disks and disk files.

Each case runs on a loop device (needs root and losetup; skipped otherwise) and on a plain
disk file, where the step allows both. Independent checks: sfdisk --json (fdisk), the bytes
of the disk read back by Python, xorriso (it writes the HFS Plus source volumes).
"""
import json
import os
import plistlib

import plistxml
import shutil
import struct
import subprocess
import sys
import unittest

from devdir import DeviceDir, detach_loop

from blockcast_restore_e2e_test import BLOCKCAST, hfs_volume_from_xorriso, make_fat, make_image

MIB = 1 << 20
HFS_GUID = "48465320-0000-4F52-8000-4F52564E4150"
RECOVERY_GUID = "52454356-0000-4F52-8000-4F52564E4150"
BOOT_GUID = "426F6F74-0000-11AA-AA11-00306543ECAC"
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
HIDDEN = bytes([0xFF ^ ord("H"), 0xFF ^ ord("+")])
BACKINGS = (("loop disk", True), ("disk file", False))


def sfdisk(disk):
    return json.loads(subprocess.run(["sfdisk", "--json", disk], capture_output=True,
                                     check=True).stdout)["partitiontable"]["partitions"]


class Steps(unittest.TestCase):

    def backings(self):
        """The backings this machine can give: (name, loop) pairs, loop only with root."""
        for name, loop in BACKINGS:
            if loop and not DeviceDir.loop_devices_available():
                continue
            yield name, loop

    def run_backings(self, case, needs=()):
        missing = [t for t in ("sgdisk", "sfdisk") + tuple(needs) if not shutil.which(t)]
        if missing:
            self.skipTest("missing tools: %s" % " ".join(missing))
        ran = 0
        for name, loop in self.backings():
            with self.subTest(backing=name), DeviceDir() as dev:
                case(dev, loop)
            ran += 1
        self.assertGreater(ran, 0)

    def blockcast(self, dev, *args):
        return subprocess.run([BLOCKCAST] + list(args), capture_output=True, text=True,
                              env=dev.env(), timeout=300)

    def hfs_image(self, dev):
        vol = hfs_volume_from_xorriso(dev.host("/tmp"))
        with open(dev.host("/tmp/hfs.raw"), "wb") as f:
            f.write(vol)
        make_image(dev.host("/tmp/hfs.raw"), dev.host("/tmp/hfs.img"))
        return vol

    # -- hidden restores and their verify

    def test_a_hidden_restore_stays_hidden_and_verify_keeps_it_hidden(self):
        def case(dev, loop):
            vol = self.hfs_image(dev)
            sectors = len(vol) // 512
            disk = dev.add_disk(4, 8, [], loop=loop)
            # A partition larger than the volume: a hidden volume is not grown.
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % (sectors + 4096), "-t",
                            "1:" + HFS_GUID, disk], check=True, capture_output=True)

            def volume():
                with open(disk, "rb") as f:
                    f.seek(2048 * 512)
                    return f.read(len(vol))

            # The target's volume is mounted: a hidden restore takes the mount off first and
            # leaves nothing mounted.
            os.makedirs(dev.host("/Volumes/Old"))
            with open(dev.host("/mount-table.plist"), "wb") as f:
                plistxml.dump({"mounts": [{"device": "/dev/disk4s1", "path": "/Volumes/Old",
                                           "type": "hfs", "read-only": False}]}, f)
            r = self.blockcast(dev, "restore", "--source", "/tmp/hfs.img", "--target",
                               "/dev/disk4s1", "--hidden", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(dev.read_mounts(), [])
            out = volume()
            self.assertEqual(out[1024:1026], HIDDEN)
            # Nothing else changed: no resize, no new identifier, the alternate header kept.
            self.assertEqual(out[:1024] + out[1026:], vol[:1024] + vol[1026:])
            r = self.blockcast(dev, "verify", "--source", "/tmp/hfs.img", "--target",
                               "/dev/disk4s1")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("verify: checksum of /dev/disk4s1 is valid\n", r.stdout)
            self.assertEqual(volume(), out)
            # A verify that fails leaves the target hidden too.
            with open(disk, "r+b") as f:
                f.seek(2048 * 512 + len(vol) // 2)
                b = f.read(1)
                f.seek(-1, 1)
                f.write(bytes([b[0] ^ 0xFF]))
            r = self.blockcast(dev, "verify", "--source", "/tmp/hfs.img", "--target",
                               "/dev/disk4s1")
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Checksum failed.", r.stdout)
            self.assertEqual(volume()[1024:1026], HIDDEN)

        self.run_backings(case, ("xorriso",))

    # -- exact restores from a volume

    def test_an_exact_restore_from_a_volume_takes_its_size_and_type(self):
        def case(dev, loop):
            vol = hfs_volume_from_xorriso(dev.host("/tmp"))
            source = 2048  # sectors: the source partition, 1 MiB
            for guid in (HFS_GUID, RECOVERY_GUID, BOOT_GUID):
                with self.subTest(source_type=guid):
                    src = dev.add_disk(4, 8, [], loop=loop)
                    subprocess.run(["sgdisk", "-n", "1:2048:+%d" % source, "-t", "1:" + guid,
                                    src], check=True, capture_output=True)
                    with open(src, "r+b") as f:
                        f.seek(2048 * 512)
                        f.write(vol)
                    tgt = dev.add_disk(5, 16, [], loop=loop)
                    # A larger basic-data partition, followed by one that must not move.
                    subprocess.run(["sgdisk", "-n", "1:2048:+4096", "-t", "1:" + BASIC_DATA,
                                    "-n", "2:8192:+2048", "-t", "2:" + BASIC_DATA, tgt],
                                   check=True, capture_output=True)
                    second = sfdisk(tgt)[1]
                    os.makedirs(dev.host("/Volumes/Old"), exist_ok=True)
                    with open(dev.host("/mount-table.plist"), "wb") as f:
                        plistxml.dump({"mounts": [{"device": "/dev/disk5s1",
                                                   "path": "/Volumes/Old", "type": "msdos",
                                                   "read-only": False}]}, f)
                    r = self.blockcast(dev, "restoreexact", "--source", "/dev/disk4s1",
                                       "--target", "/dev/disk5s1", "--erase", "--noprompt")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    # A boot or recovery partition is not mounted again; a volume partition is.
                    self.assertEqual([m["device"] for m in dev.read_mounts()],
                                     ["/dev/disk5s1"] if guid == HFS_GUID else [])
                    parts = sfdisk(tgt)
                    self.assertEqual((parts[0]["start"], parts[0]["size"], parts[0]["type"]),
                                     (2048, source, guid))
                    self.assertEqual(parts[1], second)
                    with open(tgt, "rb") as f:
                        f.seek(2048 * 512)
                        out = f.read(len(vol))
                    # The volume is the source's, but for its header (a new identifier).
                    self.assertEqual(out[1024:1026], b"H+")
                    self.assertEqual(out[:1024] + out[1536:], vol[:1024] + vol[1536:])
                    for loopdev in dev.loops:
                        detach_loop(loopdev)
                    dev.loops = []

        self.run_backings(case, ("xorriso",))

    # -- discard before the copy

    def test_no_old_byte_survives_a_used_blocks_restore(self):
        def case(dev, loop):
            disk = dev.add_disk(2, 64, [(40, "0700", "Data"), (0, "AF00", "Rest")], loop=loop)
            raw = dev.host("/tmp/fat.raw")
            make_fat(raw, 40, os.urandom(3 * MIB))
            make_image(raw, dev.host("/tmp/fat.img"), "PLIM", ["--used"])
            parts = sfdisk(disk)
            start, size = parts[0]["start"] * 512, parts[0]["size"] * 512
            rest = parts[1]
            with open(disk, "r+b") as f:
                f.seek(start)
                f.write(b"\xab" * size)
                f.seek(rest["start"] * 512)
                f.write(b"\xcd" * (rest["size"] * 512))
            with open(disk, "rb") as f:
                before = f.read()
            r = self.blockcast(dev, "restore", "--source", "/tmp/fat.img", "--target",
                               "/dev/disk2s1", "--erase", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(disk, "rb") as f:
                after = f.read()
            with open(raw, "rb") as f:
                want = f.read()
            got = after[start:start + size]
            self.assertEqual(got.count(0xAB), want.count(0xAB))
            self.assertEqual(got, want)
            # Only the partition's window was discarded.
            self.assertEqual(after[:start], before[:start])
            self.assertEqual(after[start + size:], before[start + size:])
            # A whole disk is discarded whole.
            whole = dev.add_disk(3, 40, [], loop=loop)
            with open(whole, "r+b") as f:
                f.write(b"\xab" * (40 * MIB))
            r = self.blockcast(dev, "restore", "--source", "/tmp/fat.img", "--target",
                               "/dev/disk3", "--erase", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(whole, "rb") as f:
                self.assertEqual(f.read(), want)

        self.run_backings(case, ("mkfs.fat", "mcopy"))


class MissingNodes(unittest.TestCase):
    """A device whose raw node is missing from the device directory is named when the size
    check cannot open it (disk files)."""

    def test_the_size_check_names_the_node_it_cannot_open(self):
        for t in ("sgdisk", "mkfs.fat", "mcopy"):
            if not shutil.which(t):
                self.skipTest("%s not installed" % t)
        for missing, source, target in (
                ("/dev/rdisk4", "/tmp/fat.img", "/dev/disk4"),
                ("/dev/rdisk5", "/dev/disk5", "/dev/disk4s1")):
            with self.subTest(missing=missing), DeviceDir() as dev:
                raw = dev.host("/tmp/fat.raw")
                make_fat(raw, 40, b"payload")
                make_image(raw, dev.host("/tmp/fat.img"))
                disk = dev.add_disk(4, 64, [(40, "0700", "Data")], loop=False)
                dev.add_disk(5, 40, [], loop=False)
                shutil.copyfile(raw, dev.host("/tmp/disk5.img"))
                os.remove(dev.host(missing))
                with open(disk, "rb") as f:
                    before = f.read()
                r = subprocess.run([BLOCKCAST, "restore", "--source", source, "--target", target,
                                    "--erase", "--noprompt"], capture_output=True, text=True,
                                   env=dev.env(), timeout=300)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn('Could not open device "%s": No such file or directory\n'
                              "Could not validate sizes - No such file or directory\n" % missing,
                              r.stdout)
                with open(disk, "rb") as f:
                    self.assertEqual(f.read(), before)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
