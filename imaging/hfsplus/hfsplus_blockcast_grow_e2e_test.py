"""blockcast restores of a small HFS Plus volume onto larger partitions of a disk file: the
volume grows to the partition, past what its allocation file covered, and plusverify and
sleuthkit (fsstat, fls, icat) read the result. Disks are sparse files."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", "."), "tests/support"))
from devdir import DeviceDir  # noqa: E402
import xorrisohfs

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
MKIMAGE = os.path.join(BUILD, "tests/support/imgfixture/img_mkimage")
PLUSVERIFY = os.path.join(BUILD, "imaging/hfsplus/plusverify")
MIB = 1 << 20
TOOLS = ("xorriso", "sgdisk", "fsstat", "fls", "icat")
MISSING = [t for t in TOOLS if not shutil.which(t)]
MISSING += [p for p in (BLOCKCAST, MKIMAGE) if not os.path.exists(p)]


def xorriso_volume(workdir, payload):
    """The HFS Plus volume of xorriso's hybrid output, cut out (2 KiB blocks, one bitmap
    block: it covers 32 MiB)."""
    tree = os.path.join(workdir, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "a.bin"), "wb") as f:
        f.write(payload)
    return xorrisohfs.hfsplus_from_tree(workdir, tree)


class GrowOnRestore(unittest.TestCase):
    def test_restore_grows_the_volume_to_the_partition(self):
        payload = os.urandom(400000)
        with tempfile.TemporaryDirectory() as work:
            vol = xorriso_volume(work, payload)
        bs = struct.unpack(">I", vol[1024 + 40:1024 + 44])[0]
        for mib in (16, 256, 2048):
            with self.subTest(mib=mib), DeviceDir() as dev:
                raw = dev.host("/tmp/hfs.raw")
                with open(raw, "wb") as f:
                    f.write(vol)
                # xorriso leaves one block marked that no record claims: repaired first, so
                # the check afterwards speaks only of the growth.
                subprocess.run([PLUSVERIFY, "-y", raw], check=True, capture_output=True)
                subprocess.run([MKIMAGE, "--format", "PLIM", raw, dev.host("/tmp/hfs.img")], check=True,
                               capture_output=True)
                dev.add_disk(4, mib + 2, [], loop=False)
                disk = dev.host("/tmp/disk4.img")
                sectors = mib * MIB // 512
                subprocess.run(["sgdisk", "-n", "1:2048:+%d" % sectors, "-t", "1:0700", disk],
                               check=True, capture_output=True)
                r = subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/hfs.img", "--target",
                                    "/dev/disk4s1", "--erase", "--noprompt"], capture_output=True,
                                   text=True, env=dev.env(), timeout=600)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                v = subprocess.run([PLUSVERIFY, "-n", "/dev/disk4s1"], capture_output=True,
                                   text=True, env=dev.env())
                self.assertEqual(v.returncode, 0, v.stdout)
                blocks = mib * MIB // bs
                st = subprocess.run(["fsstat", "-o", "2048", disk], capture_output=True,
                                    text=True).stdout
                self.assertIn("Block Range: 0 - %d" % (blocks - 1), st)
                with open(disk, "rb") as f:
                    f.seek(2048 * 512 + 1024)
                    h = f.read(512)
                    f.seek(2048 * 512 + mib * MIB - 1024)
                    self.assertEqual(f.read(512), h)  # the alternate header at the new end
                self.assertEqual(struct.unpack(">I", h[44:48])[0], blocks)
                listing = subprocess.run(["fls", "-o", "2048", disk], capture_output=True,
                                         text=True).stdout
                cnid = next(int(l.split()[1].rstrip(":")) for l in listing.splitlines()
                            if l.endswith("\ta.bin"))
                self.assertEqual(subprocess.run(["icat", "-o", "2048", disk, str(cnid)],
                                                capture_output=True).stdout, payload)


if __name__ == "__main__":
    if MISSING:
        print("skipped: missing %s" % " ".join(MISSING))
        sys.exit(77)
    import skipmain
    skipmain.main()
