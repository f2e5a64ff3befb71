"""plusmake and plusverify on image files, read back by sleuthkit (fsstat, fls, icat) and blkid.

The fixture program adds files at chosen allocation blocks and resizes volumes offline, so
the shrink is checked by the same independent readers.
"""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
PLUSMAKE = os.path.join(BUILD, "imaging/hfsplus/plusmake")
PLUSVERIFY = os.path.join(BUILD, "imaging/hfsplus/plusverify")
FIXTURE = os.path.join(BUILD, "imaging/hfsplus/hfsplus_fixture")
MIB = 1 << 20
MISSING = [t for t in ("fsstat", "fls", "icat", "blkid") if not shutil.which(t)]


def run(*args, status=0):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=120)
    if status is not None:
        assert r.returncode == status, "%s -> %d\n%s%s" % (args, r.returncode, r.stdout, r.stderr)
    return r


@unittest.skipIf(MISSING, "missing tools: %s" % " ".join(MISSING))
class Programs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def image(self, mib, *opts, name="vol.img"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(mib * MIB)
        run(PLUSMAKE, *opts, path)
        return path

    def add(self, img, name, data, block=None):
        src = os.path.join(self.dir, name + ".src")
        with open(src, "wb") as f:
            f.write(data)
        args = [FIXTURE, "addfile", img, name, src] + ([str(block)] if block else [])
        return int(run(*args).stdout.strip())

    def test_volumes_are_read_by_sleuthkit_and_blkid(self):
        rows = [  # size MiB, options, file system shown, block size
            (64, ["-v", "Data", "-J"], "HFS+", 4096),
            (32, ["-v", "Plain Name", "-b", "512"], "HFS+", 512),
            (300, ["-v", "Sensitive", "-J", "-s", "-b", "8192"], "HFSX", 8192),
        ]
        for mib, opts, kind, bs in rows:
            with self.subTest(opts=opts):
                img = self.image(mib, *opts)
                name = opts[1]
                st = run("fsstat", img).stdout
                self.assertIn("Volume Name: %s" % name, st)
                self.assertIn("File System Version: %s" % kind, st)
                self.assertIn("Allocation Block Size: %d" % bs, st)
                self.assertIn("Journaled" if "-J" in opts else "Volume Unmounted Properly", st)
                blk = run("blkid", "-p", img, status=None).stdout
                self.assertIn('LABEL="%s"' % name, blk)
                data = os.urandom(1 * MIB + 77)
                cnid = self.add(img, "file.bin", data)
                self.assertIn("file.bin", run("fls", img).stdout)
                self.assertEqual(subprocess.run(["icat", img, str(cnid)], capture_output=True).stdout,
                                 data)
                self.assertEqual(run(PLUSVERIFY, "-n", img).returncode, 0)

    def test_protocol_lines_and_exit_status(self):
        img = self.image(64, "-v", "Proto", "-J")
        out = run(PLUSVERIFY, "-n", "-g", img).stdout.splitlines()
        percents = [int(m.group(1)) for m in (re.match(r"^\((\d+)%\)$", l) for l in out) if m]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertIn('(S"The volume %@ appears to be OK.",1)', out)
        self.assertEqual(out[out.index('(S"The volume %@ appears to be OK.",1)') + 1], "Proto")
        for line in out:
            self.assertTrue(re.match(r'^(\(\d+%\)|\([SE]".*",\d+\)|Proto)$', line), line)

    def test_damage_is_found_and_bitmap_damage_repaired(self):
        img = self.image(64, "-v", "Dmg", "-J")
        self.add(img, "a.bin", os.urandom(300000))
        with open(img, "r+b") as f:
            f.seek(1024)
            hdr = f.read(512)
        bitmap_block = struct.unpack(">I", hdr[112 + 16:112 + 20])[0]
        with open(img, "r+b") as f:
            f.seek(bitmap_block * 4096)
            b = f.read(1)
            f.seek(bitmap_block * 4096)
            f.write(bytes([b[0] & 0x7F]))  # block 0 marked free
        r = run(PLUSVERIFY, "-n", "-g", img, status=8)
        self.assertIn('(E"Volume bitmap needs repair (blocks in use marked free)",0)', r.stdout)
        r = run(PLUSVERIFY, "-y", "-g", img, status=0)
        self.assertIn("repaired successfully", r.stdout)
        run(PLUSVERIFY, "-n", img, status=0)
        # Damage a repair does not touch: an unknown catalog record type.
        with open(img, "r+b") as f:
            f.seek(1024)
            hdr = f.read(512)
            cat = struct.unpack(">I", hdr[272 + 16:272 + 20])[0]
            f.seek(cat * 4096 + 8192 + 14)  # first record of the leaf: the root folder
            key_len = struct.unpack(">H", f.read(2))[0]
            f.seek(cat * 4096 + 8192 + 14 + 2 + key_len)
            f.write(b"\x00\x09")
        r = run(PLUSVERIFY, "-y", "-g", img, status=8)
        self.assertIn("Invalid catalog record type", r.stdout)

    def test_not_a_volume_and_usage(self):
        junk = os.path.join(self.dir, "junk.img")
        with open(junk, "wb") as f:
            f.write(os.urandom(4 * MIB))
        r = run(PLUSVERIFY, "-n", "-g", junk, status=8)
        self.assertIn('(E"The volume is not an HFS Plus volume.",0)', r.stdout)
        run(PLUSVERIFY, junk, status=64)
        run(PLUSMAKE, "-b", "3000", junk, status=64)
        tiny = os.path.join(self.dir, "tiny.img")
        with open(tiny, "wb") as f:
            f.truncate(64 * 1024)
        run(PLUSMAKE, tiny, status=1)

    def test_shrink_moves_files_and_sleuthkit_reads_them(self):
        img = self.image(256, "-v", "Shrink", "-J")
        far = os.urandom(5 * MIB)
        near = os.urandom(123456)
        far_id = self.add(img, "far.bin", far, block=60000)
        near_id = self.add(img, "near.bin", near)
        run(FIXTURE, "resize", img, str(100 * 2048))
        run(PLUSVERIFY, "-n", img, status=0)
        with open(img, "r+b") as f:
            f.truncate(100 * MIB)
        st = run("fsstat", img).stdout
        self.assertIn("Block Range: 0 - %d" % (100 * 256 - 1), st)
        for cnid, data in ((far_id, far), (near_id, near)):
            self.assertEqual(subprocess.run(["icat", img, str(cnid)], capture_output=True).stdout,
                             data)
        # Too small for what it holds: refused, nothing written.
        with open(img, "rb") as f:
            before = f.read()
        r = run(FIXTURE, "resize", img, str(4 * 2048), status=28)
        with open(img, "rb") as f:
            self.assertEqual(f.read(), before)
        # Grown back to its old size.
        with open(img, "r+b") as f:
            f.truncate(256 * MIB)
        run(FIXTURE, "resize", img, str(256 * 2048))
        run(PLUSVERIFY, "-n", img, status=0)
        self.assertIn("Block Range: 0 - %d" % (256 * 256 - 1), run("fsstat", img).stdout)


if __name__ == "__main__":
    import skipmain
    skipmain.main()