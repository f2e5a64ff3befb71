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

from blockcast_restore_e2e_test import BLOCKCAST, make_fat, make_image

MIB = 1 << 20
KIPA_GUID = "4B495041-0000-4F52-8000-4F52564E4150"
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


if __name__ == "__main__":
    import skipmain
    skipmain.main()
