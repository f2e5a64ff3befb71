"""plusmake and plusverify on image files, read back by sleuthkit (fsstat, fls, icat) and blkid.

The fixture program adds files at chosen allocation blocks and resizes volumes offline, so
the shrink is checked by the same independent readers.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", "."), "tests/support/hfsfixture"))
import hfsfixture as hf  # noqa: E402

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
PLUSMAKE = os.path.join(BUILD, "imaging/hfsplus/plusmake")
PLUSVERIFY = os.path.join(BUILD, "imaging/hfsplus/plusverify")
FIXTURE = os.path.join(BUILD, "imaging/hfsplus/hfsplus_fixture")
MIB = 1 << 20
MISSING = [t for t in ("fsstat", "fls", "icat", "istat", "blkid") if not shutil.which(t)]


def run(*args, status=0):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=120)
    if status is not None:
        assert r.returncode == status, "%s -> %d\n%s%s" % (args, r.returncode, r.stdout, r.stderr)
    return r


def journal_sum(data):
    s = 0
    for b in data:
        s = ((s << 8) ^ (s + b)) & 0xFFFFFFFF
    return ~s & 0xFFFFFFFF


def commit_transaction(img, blocks, start=None, endian="<", damage=None):
    """Writes one committed transaction into the journal of a journaled volume, as a crash
    after the commit and before the blocks went home leaves it: a block list header
    (entries after the first name a volume block in units of the journal header size, its
    size and a checksum of its first 32 bytes), the blocks' new contents, and the journal
    header's end moved past them. `damage` names one fault to plant."""
    with open(img, "r+b") as f:
        f.seek(1024)
        vh = f.read(512)
        bs = struct.unpack(">I", vh[40:44])[0]
        jib_block = struct.unpack(">I", vh[12:16])[0]
        f.seek(jib_block * bs)
        jib = f.read(52)
        joff, jsize = struct.unpack(">QQ", jib[36:52])
        f.seek(joff)
        hdr = bytearray(f.read(48))
        e = endian
        if struct.unpack("<I", hdr[0:4])[0] != 0x4A4E4C78:
            raise ValueError("the journal header is not little-endian")
        _, _, hstart, hend, size, blhdr, _, jhdr = struct.unpack("<IIQQQIII", hdr[:44])
        assert hstart == hend and size == jsize
        start = hstart if start is None else start
        # The list: header, entry 0 (its own), one entry per block.
        entries = b"".join(struct.pack(e + "qII", bnum * bs // jhdr if bnum >= 0 else -1, len(d),
                                       journal_sum(d[:32])) for bnum, d in blocks)
        used = blhdr + sum(len(d) for _, d in blocks)
        if damage == "size":
            used += jhdr
        lh = bytearray(struct.pack(e + "HHiII", (blhdr - 16) // 16, len(blocks) + 1, used, 0, 1) +
                       struct.pack(e + "qII", 0, 0, 0) + entries)
        struct.pack_into(e + "I", lh, 8, journal_sum(bytes(lh[:32])))
        if damage == "list-sum":
            lh[4] ^= 0x01  # bytes used, after the checksum was taken
        body = bytearray(lh + bytes(blhdr - len(lh)) + b"".join(d for _, d in blocks))
        if damage == "data-sum":
            body[blhdr + 5] ^= 0xFF
        pos, data = start, bytes(body)
        while data:  # circular: past the end the journal goes on after its header
            take = min(len(data), size - pos)
            f.seek(joff + pos)
            f.write(data[:take])
            data = data[take:]
            pos += take
            if pos == size:
                pos = jhdr
        new = struct.pack(e + "IIQQQI", 0x4A4E4C78, 0x12345678, start, pos, size, blhdr)
        new += struct.pack(e + "II", 0, jhdr)
        new = bytearray(new)
        struct.pack_into(e + "I", new, 36, journal_sum(bytes(new[:44])))
        if damage == "header-sum":
            new[36] ^= 0x10
        f.seek(joff)
        f.write(new)
        return joff, jhdr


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

    def icat(self, img, cnid):
        return subprocess.run(["icat", img, str(cnid)], capture_output=True).stdout

    def header(self, img):
        with open(img, "rb") as f:
            f.seek(1024)
            return f.read(512)

    def test_growth_past_the_allocation_file(self):
        # A 1 MiB volume's bitmap fills one block; larger targets need a larger allocation
        # file, which the growth extends (sparse image files).
        rows = [(4096, 16), (4096, 256), (4096, 2048), (512, 16), (512, 256), (512, 2048)]
        for bs, mib in rows:
            with self.subTest(block_size=bs, mib=mib):
                img = self.image(1, "-v", "Grow", "-b", str(bs), name="g%d_%d.img" % (bs, mib))
                data = os.urandom(5000)
                cnid = self.add(img, "f.bin", data)
                with open(img, "r+b") as f:
                    f.truncate(mib * MIB)
                run(FIXTURE, "resize", img, str(mib * 2048))
                run(PLUSVERIFY, "-n", img, status=0)
                blocks = mib * MIB // bs
                hdr = self.header(img)
                self.assertEqual(struct.unpack(">I", hdr[44:48])[0], blocks)
                st = run("fsstat", img).stdout
                self.assertIn("Block Range: 0 - %d" % (blocks - 1), st)
                free = int(re.search(r"Number of Free Blocks: (\d+)", st).group(1))
                self.assertEqual(free, struct.unpack(">I", hdr[48:52])[0])
                self.assertIn("f.bin", run("fls", img).stdout)
                self.assertEqual(self.icat(img, cnid), data)
                bitmap = self.icat(img, 6)  # the allocation file, read by sleuthkit
                self.assertGreaterEqual(len(bitmap), (blocks + 7) // 8)
                used = sum(bin(b).count("1") for b in bitmap[:(blocks + 7) // 8])
                self.assertEqual(used, blocks - free)
                with open(img, "rb") as f:  # the alternate header at the new end
                    f.seek(mib * MIB - 1024)
                    self.assertEqual(f.read(512), hdr)

    def test_growth_fills_the_header_fork_then_the_overflow_tree(self):
        # Each growth step needs one more bitmap block; a file put right after it keeps the
        # next one from extending it (the next one goes past the new end instead), so the allocation file's extents pile up: eight in the
        # volume header, then records in the extents-overflow tree. Rows: plusmake's volume
        # (an empty tree: the records are the tree's first, then a second record after the
        # first), and the fixture builder's volume with a fragmented file (its overflow
        # records already in the tree: the allocation file's record goes before them).
        rows = [  # name, block size, start MiB, step MiB, steps
            ("plusmake", 512, 1, 2, 20),
            ("fixture builder", 4096, 8, 128, 10),
        ]
        for name, bs, mib, step_mib, steps in rows:
            with self.subTest(name):
                img = os.path.join(self.dir, "frag.img")
                files = {}
                if name == "plusmake":
                    img = self.image(mib, "-v", "Frag", "-b", str(bs), name="frag.img")
                else:
                    v = hf.Volume(block_size=bs, size=mib * MIB)
                    big = os.urandom(300000)
                    v.file(v.root, "big", big, fragments=20)
                    v.write(img)
                    files[16] = big
                run(PLUSVERIFY, "-n", img, status=0)
                for step in range(steps):
                    mib += step_mib
                    old_total = struct.unpack(">I", self.header(img)[44:48])[0]
                    with open(img, "r+b") as f:
                        f.truncate(mib * MIB)
                    run(FIXTURE, "resize", img, str(mib * 2048))
                    # The new bitmap block is the first block past the old end; the file
                    # goes right after it.
                    data = os.urandom(300 + step)
                    files[self.add(img, "b%02d" % step, data, block=old_total + 1)] = data
                    run(PLUSVERIFY, "-n", img, status=0)
                fork = self.header(img)[112:192]
                counts = [struct.unpack(">I", fork[20 + 8 * i:24 + 8 * i])[0] for i in range(8)]
                self.assertTrue(all(counts), counts)
                self.assertGreater(struct.unpack(">I", fork[12:16])[0], sum(counts))  # overflow
                with open(img, "r+b") as f:
                    f.truncate(2048 * MIB)
                run(FIXTURE, "resize", img, str(2048 * 2048))
                run(PLUSVERIFY, "-n", img, status=0)
                blocks = 2048 * MIB // bs
                st = run("fsstat", img).stdout
                self.assertIn("Block Range: 0 - %d" % (blocks - 1), st)
                for cnid, data in files.items():
                    self.assertEqual(self.icat(img, cnid), data)
                listing = run("fls", img).stdout
                self.assertEqual(len([l for l in listing.splitlines()
                                      if re.search(r"\bb\d\d$", l)]), steps)
                bitmap = self.icat(img, 6)  # sleuthkit follows the overflow records too
                self.assertGreaterEqual(len(bitmap), blocks // 8)
                free = struct.unpack(">I", self.header(img)[48:52])[0]
                self.assertEqual(sum(bin(b).count("1") for b in bitmap[:blocks // 8]),
                                 blocks - free)
                # Shrunk back: the bitmap's extents past the new end move below it.
                run(FIXTURE, "resize", img, str(64 * 2048))
                run(PLUSVERIFY, "-n", img, status=0)
                for cnid, data in files.items():
                    self.assertEqual(self.icat(img, cnid), data)
                os.remove(img)

    def test_journal_replay(self):
        # (name, plusverify options, transaction options, status, replayed)
        rows = [
            ("replayed", ["-y"], {}, 0, True),
            ("as the update plug-in calls it", ["-fdy"], {}, 0, True),
            ("wrapped past the journal's end", ["-y"], {"start": "last"}, 0, True),
            ("big-endian journal", ["-y"], {"endian": ">"}, 0, True),
            ("check only", ["-n"], {}, 8, False),
            ("block list checksum", ["-y"], {"damage": "list-sum"}, 8, False),
            ("block data checksum", ["-y"], {"damage": "data-sum"}, 8, False),
            ("list size that disagrees with its blocks", ["-y"], {"damage": "size"}, 8, False),
            ("journal header checksum", ["-y"], {"damage": "header-sum"}, 8, False),
            ("block past the volume's end", ["-y"], {"past_end": True}, 8, False),
        ]
        for name, opts, tx, status, replayed in rows:
            with self.subTest(name):
                img = self.image(64, "-v", "Jnl", "-J", name="j.img")
                old = os.urandom(4096)
                new = os.urandom(4096)
                cnid = self.add(img, "data.bin", old)
                hdr = self.header(img)
                # The file's block, from its catalog record as sleuthkit reads it.
                istat = run("istat", img, str(cnid)).stdout
                block = int(re.search(r"^(\d+)", istat.split("Data Fork Blocks:")[1].strip()).group(1))
                kw = dict(tx)
                if kw.pop("past_end", False):
                    block = struct.unpack(">I", hdr[44:48])[0] + 10
                if kw.get("start") == "last":
                    with open(img, "rb") as f:
                        f.seek(struct.unpack(">I", hdr[12:16])[0] * 4096 + 44)
                        kw["start"] = struct.unpack(">Q", f.read(8))[0] - 4096
                joff, _ = commit_transaction(img, [(block, new)], **kw)
                with open(img, "rb") as f:
                    before = f.read()
                r = run(PLUSVERIFY, *opts, img, status=status)
                if replayed:
                    self.assertIn("Replayed the journal: 1 blocks written.", r.stdout)
                    if "d" in opts[0]:
                        self.assertIn("journal: 1 block lists, 1 blocks written", r.stdout)
                    self.assertIn("appears to be OK", r.stdout)
                    self.assertEqual(self.icat(img, cnid), new)
                    with open(img, "rb") as f:
                        f.seek(joff)
                        e = "<" if tx.get("endian", "<") == "<" else ">"
                        start, end = struct.unpack(e + "QQ", f.read(24)[8:24])
                    self.assertEqual(start, end)  # marked empty
                    run(PLUSVERIFY, "-n", img, status=0)
                else:
                    with open(img, "rb") as f:
                        self.assertEqual(f.read(), before)  # nothing written
                    if opts == ["-n"]:
                        self.assertIn("not replayed", r.stdout)
                    else:
                        self.assertIn("The journal is damaged and cannot be replayed", r.stdout)
                os.remove(img)

    def test_cache_size_argument(self):
        img = self.image(64, "-v", "Cache", "-J")
        for ok in ("4096", "512k", "8m", "1g"):
            run(PLUSVERIFY, "-n", "-c", ok, img, status=0)
        for bad in ("", "abc", "12x", "-5", "100"):
            run(PLUSVERIFY, "-n", "-c", bad, img, status=64)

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
    if MISSING:  # a skip, not a pass
        print("skipped: missing tools: %s" % " ".join(MISSING))
        sys.exit(77)
    import skipmain
    skipmain.main()
