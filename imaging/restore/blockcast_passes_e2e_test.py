"""blockcast's in-partition images, boot-device step and verify's one-sector extension.

Each case runs on a loop disk (needs root and losetup; left out otherwise) and on a disk
file. Independent checks: sfdisk --json (fdisk) for the partition table, the disk's bytes read
back by Python, xorriso (it writes the HFS Plus volumes).
"""
import json
import os
import shutil
import subprocess
import unittest

from devdir import DeviceDir

from blockcast_restore_e2e_test import (BLOCKCAST, BUILD, hfs_volume_from_xorriso, make_fat,
                                        make_image, read_image, write_image)

PLUSMAKE = os.path.join(BUILD, "imaging/hfsplus/plusmake")

MIB = 1 << 20
KIPA_GUID = "4B495041-0000-4F52-8000-4F52564E4150"
HFS_GUID = "48465320-0000-4F52-8000-4F52564E4150"
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
HIDDEN = bytes([0xFF ^ ord("H"), 0xFF ^ ord("+")])
LOADER_RESERVE = 262144  # sectors a loader partition keeps behind its image
BACKINGS = (("loop disk", True), ("disk file", False))


def sfdisk(disk):
    return json.loads(subprocess.run(["sfdisk", "--json", disk], capture_output=True,
                                     check=True).stdout)["partitiontable"]["partitions"]


def read(path, offset=0, length=None):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read() if length is None else f.read(length)


class Passes(unittest.TestCase):

    def run_backings(self, case, needs=()):
        missing = [t for t in ("sgdisk", "sfdisk") + tuple(needs) if not shutil.which(t)]
        if missing:
            self.skipTest("missing tools: %s" % " ".join(missing))
        ran = 0
        for name, loop in BACKINGS:
            if loop and not DeviceDir.loop_devices_available():
                continue
            with self.subTest(backing=name), DeviceDir() as dev:
                case(dev, loop)
            ran += 1
        self.assertGreater(ran, 0)

    def blockcast(self, dev, *args):
        return subprocess.run([BLOCKCAST] + list(args), capture_output=True, text=True,
                              env=dev.env(), timeout=300)

    # -- in-partition images

    def kernel_image(self, dev, name, trailer):
        """A raw image of random sectors (every sector stored, in order), with a "koly"
        trailer sector behind its resources when asked."""
        raw = dev.host("/tmp/%s.raw" % name)
        with open(raw, "wb") as f:
            f.write(os.urandom(5 * MIB))
        image = dev.host("/tmp/%s.img" % name)
        make_image(raw, image, "PLRW")
        if trailer:
            with open(image, "ab") as f:
                f.write(b"koly" + os.urandom(508))
        return image

    def test_an_in_partition_image_goes_into_a_loader_partition_with_its_trailer(self):
        def case(dev, loop):
            image = self.kernel_image(dev, "kc", True)
            disk = dev.add_disk(2, 320, [], loop=loop)
            subprocess.run(["sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", "-n",
                            "2:%d:0" % (300 * 2048), "-t", "2:0700", disk], check=True,
                           capture_output=True)
            second = sfdisk(disk)[1]
            with open(disk, "r+b") as f:
                f.seek(second["start"] * 512)
                f.write(b"\xcd" * (second["size"] * 512))
                f.seek(2048 * 512)
                f.write(b"\xab" * (40 * MIB))
            tail = read(disk, second["start"] * 512, second["size"] * 512)
            r = self.blockcast(dev, "restore", "--source", "/tmp/kc.img", "--target",
                               "/dev/disk2s1", "--erase", "--inpartition", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            body = read(image)
            rounded = (len(body) + 4095) // 4096 * 4096
            self.assertNotEqual(rounded, len(body))  # the trailer must be moved to be seen
            parts = sfdisk(disk)
            self.assertEqual((parts[0]["start"], parts[0]["size"], parts[0]["type"]),
                             (2048, rounded // 512 + LOADER_RESERVE, KIPA_GUID))
            self.assertEqual(parts[1], second)
            self.assertEqual(read(disk, second["start"] * 512, second["size"] * 512), tail)
            size = parts[0]["size"] * 512
            got = read(disk, 2048 * 512, size)
            # The file as it is, zeros up to the partition's last sector (no old byte), and
            # the trailer there.
            self.assertEqual(got[:len(body)], body)
            self.assertEqual(got[len(body):size - 512].count(0), size - 512 - len(body))
            self.assertEqual(got[size - 512:], body[-512:])
            # Again onto the loader partition it now is: nothing to retype, the same result.
            r = self.blockcast(dev, "restore", "--source", "/tmp/kc.img", "--target",
                               "/dev/disk2s1", "--erase", "--inpartition", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("Repartitioning", r.stdout)
            self.assertEqual(sfdisk(disk), parts)
            self.assertEqual(read(disk, 2048 * 512, size), got)
            # Without a trailer the last sector stays as the copy left it.
            plain = self.kernel_image(dev, "plain", False)
            r = self.blockcast(dev, "restore", "--source", "/tmp/plain.img", "--target",
                               "/dev/disk2s1", "--erase", "--inpartition", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            body = read(plain)
            parts = sfdisk(disk)
            rounded = (len(body) + 4095) // 4096 * 4096
            self.assertEqual(parts[0]["size"], rounded // 512 + LOADER_RESERVE)
            got = read(disk, 2048 * 512, parts[0]["size"] * 512)
            self.assertEqual(got[:len(body)], body)
            self.assertEqual(got[len(body):].count(0), len(got) - len(body))

        self.run_backings(case)

    def test_images_the_controller_cannot_attach_in_place_are_refused(self):
        def case(dev, loop):
            fat = dev.host("/tmp/fat.raw")
            make_fat(fat, 40, os.urandom(MIB))
            make_image(fat, dev.host("/tmp/fat-raw.img"), "PLRW")  # free space: zero chunks
            rnd = dev.host("/tmp/rnd.raw")
            with open(rnd, "wb") as f:
                f.write(os.urandom(2 * MIB))
            make_image(rnd, dev.host("/tmp/rnd.img"), "PLIM")  # compressed
            disk = dev.add_disk(2, 64, [(40, "0700", "Data")], loop=loop)
            before = read(disk)
            for source in ("/tmp/fat-raw.img", "/tmp/rnd.img"):
                with self.subTest(source=source):
                    r = self.blockcast(dev, "restore", "--source", source, "--target",
                                       "/dev/disk2s1", "--erase", "--inpartition", "--noprompt")
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn('Image "%s" is not kernel-compatible\n' % source, r.stdout)
                    self.assertIn("Could not validate source - Invalid argument", r.stdout)
                    self.assertEqual(read(disk), before)

        self.run_backings(case, ("mkfs.fat", "mcopy"))

    # -- the boot-device step

    def test_the_boot_step_prepares_a_retyped_target_and_changes_nothing_else(self):
        def case(dev, loop):
            vol = hfs_volume_from_xorriso(dev.host("/tmp"))
            with open(dev.host("/tmp/hfs.raw"), "wb") as f:
                f.write(vol)
            make_image(dev.host("/tmp/hfs.raw"), dev.host("/tmp/hfs.img"))
            sectors = len(vol) // 512
            # A basic-data partition (retyped: the boot device is prepared) and one already
            # of the volume's type (checked: nothing to do), with a partition behind each.
            for guid, retyped in ((BASIC_DATA, True), (HFS_GUID, False)):
                with self.subTest(target_type=guid):
                    disk = dev.add_disk(3, 64, [], loop=loop)
                    subprocess.run(["sgdisk", "-n", "1:2048:+%d" % (sectors + 4096), "-t",
                                    "1:" + guid, "-n", "2:0:+8M", "-t", "2:0700", disk],
                                   check=True, capture_output=True)
                    before = sfdisk(disk)
                    second = read(disk, before[1]["start"] * 512, before[1]["size"] * 512)
                    r = self.blockcast(dev, "restore", "--source", "/tmp/hfs.img", "--target",
                                       "/dev/disk3s1", "--erase", "--noprompt")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual("Repartitioning target device" in r.stdout, retyped)
                    after = sfdisk(disk)
                    # Only the type changed, where it had to; the rest of the disk is as it
                    # was (preparing a boot device writes nothing here).
                    want = dict(before[0], type=HFS_GUID)
                    self.assertEqual(after[0], want)
                    self.assertEqual(after[1], before[1])
                    self.assertEqual(read(disk, after[1]["start"] * 512, after[1]["size"] * 512),
                                     second)
                    out = read(disk, 2048 * 512, 1024)
                    self.assertEqual(out, vol[:1024])
                    for loopdev in dev.loops:
                        subprocess.run(["losetup", "-d", loopdev], capture_output=True)
                    dev.loops = []

        self.run_backings(case, ("xorriso",))

    # -- verify with the block checksum

    def block_checksum_image(self, dev):
        """An HFS Plus volume of 512-byte blocks (plusmake) as a used-blocks image whose scan
        information holds only the block checksum."""
        raw = dev.host("/tmp/small.raw")
        with open(raw, "wb") as f:
            f.truncate(8 * MIB)
        subprocess.run([PLUSMAKE, "-v", "Small", "-b", "512", raw], check=True,
                       capture_output=True)
        image = dev.host("/tmp/small.img")
        make_image(raw, image, "PLIM", ["--used"])
        b, res = read_image(image)
        import plistlib
        for e in res["resources"]["nsiz"]:
            scan = plistlib.loads(e["Data"])
            e["Data"] = plistlib.dumps({"version": 6,
                                        "block-checksum-2": scan["block-checksum-2"]})
        write_image(image, b, res)
        return read(raw)

    def test_verify_extends_the_block_checksum_by_the_alternate_header_sector(self):
        def case(dev, loop):
            vol = self.block_checksum_image(dev)
            sectors = len(vol) // 512
            disk = dev.add_disk(4, 32, [], loop=loop)
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % (sectors + 4096), "-t",
                            "1:" + HFS_GUID, disk], check=True, capture_output=True)
            size = sfdisk(disk)[0]["size"] * 512
            base = 2048 * 512
            r = self.blockcast(dev, "restore", "--source", "/tmp/small.img", "--target",
                               "/dev/disk4s1", "--hidden", "--noprompt")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            part = read(disk, base, size)
            self.assertEqual(part[1024:1026], HIDDEN)
            # The alternate header follows the volume's data at once (the free space between
            # is not copied): its sector is the one after the tidemark.
            alt = vol[-1024:-512]
            at = part.find(alt, 1536)
            self.assertGreater(at, 0)
            self.assertEqual(at % 512, 0)

            def verify():
                return self.blockcast(dev, "verify", "--source", "/tmp/small.img", "--target",
                                      "/dev/disk4s1")

            def put(offset, data):
                with open(disk, "r+b") as f:
                    f.seek(base + offset)
                    f.write(data)

            rows = (
                # (name, change to the target, verify passes)
                ("as restored", lambda: None, True),
                # A resize moved the alternate header to the partition's second-to-last
                # sector: the sector after the tidemark holds something else now.
                ("alternate header moved", lambda: (put(size - 1024, alt), put(at, bytes(512))),
                 True),
                ("alternate header lost", lambda: put(size - 1024, bytes(512)), False),
            )
            for name, change, passes in rows:
                with self.subTest(target=name):
                    change()
                    r = verify()
                    self.assertEqual(r.returncode, 0 if passes else 1, r.stdout + r.stderr)
                    if passes:
                        self.assertIn("verify: checksum of /dev/disk4s1 is valid\n", r.stdout)
                    else:
                        self.assertIn("Checksum failed.\nExpected ", r.stdout)
                    # A verify leaves the hidden volume hidden.
                    self.assertEqual(read(disk, base + 1024, 2), HIDDEN)
            # A changed byte of the volume's data is found whatever the extension.
            put(size - 1024, alt)
            flip = read(disk, base + 3 * 512, 1)
            put(3 * 512, bytes([flip[0] ^ 0x5A]))
            r = verify()
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Checksum failed.", r.stdout)

        self.run_backings(case)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
