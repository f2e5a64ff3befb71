"""velkmigrate on Vomo media: HFS Plus volumes whose chunks are scattered over the medium by
the Vomo chunk map. The real program converts a loop device with 4096-byte sectors in a device
directory (velkattach mounts the crypto view), sgdisk and sfdisk check the partition map that
replaces the Vomo header, velkverify checks the container and velkdev and the FUSE mount read
the files back. The header rules, the power cut at every write and the completion of a cut
conversion run in process on the fault-injecting device (no root needed)."""

import hashlib
import json
import os
import plistlib
import plistxml
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("ORVANE_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SRC, "tests/support/hfsfixture"))
sys.path.insert(0, os.path.join(SRC, "tests/support"))
import hfsfixture as hf  # noqa: E402
import devdir  # noqa: E402

BUILD = os.environ.get("ORVANE_BUILD_DIR", "build/dev")
MIGRATE = os.path.join(BUILD, "container-tools/convert/velkmigrate")
VERIFY = os.path.join(BUILD, "container-tools/check/velkverify")
VELKDEV = os.path.join(BUILD, "tests/support/velkdev/velkdev")
CRASHSIM = os.path.join(BUILD, "container-tools/convert/conv_crashsim")
ATTACH = "container-tools/attach/velkattach"

CONTAINER_TYPE = bytes([0xEF, 0x57, 0x34, 0x7C, 0x00, 0x00, 0xAA, 0x11,
                        0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC])


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def md5(path):
    return hashlib.md5(slurp(path)).hexdigest()


def writes_of(out):
    """The write count that conv_crashsim reports."""
    import re
    return int(re.search(rb"^writes (\d+)$", out, re.M).group(1))


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, timeout=300, **kw)


def pattern(n, seed):
    block = hashlib.sha256(str(seed).encode()).digest() * 8
    return (block * (n // len(block) + 1))[:n]


def velkdev(img, *args):
    r = run(VELKDEV, img, *args)
    return r.returncode, r.stdout


def can_loop():
    return os.geteuid() == 0 and shutil.which("losetup") and os.path.exists("/dev/loop-control")


def have_fuse():
    return os.path.exists("/dev/fuse") and shutil.which("fusermount3") is not None


def slice_volume(size, tag, protected=False):
    """A volume of every kind of object, its expected contents and the entries."""
    v = hf.Volume(block_size=4096, size=size, journal=True, name="Vol" + tag)
    # Every volume has its own identifier, hence its own UUID.
    v.volume_id = 0x0123456789AB0000 + sum(tag.encode())
    r = v.root
    files = {}
    # Content protection: a class-3 state on the folder and on every tenth file.
    cp = {"com.tavix.system.cprotect": (
        struct.pack("<HHIIIHH", 5, 0, 0, 3, 0x1234, 1, 32) + b"K" * 32, "inline")}
    d = v.mkdir(r, "d", xattrs=cp if protected else {})
    for i in range(40):
        files["/d/f%02d" % i] = pattern(100 * i + 1, tag + str(i))
        v.file(d, "f%02d" % i, files["/d/f%02d" % i], xattrs=cp if protected and i % 10 == 0 else {})
    files["/big"] = pattern(3 << 20, "big" + tag)
    v.file(r, "big", files["/big"], fragments=12)
    files["/attrs"] = b"with attributes"
    v.file(r, "attrs", files["/attrs"], xattrs={"user.inline": (b"small", "inline"),
                                                 "user.fork": (pattern(9000, "fork"), "fork")},
           rsrc=pattern(3000, "rsrc"))
    v.symlink(r, "link", b"d/f01")
    v.hardlinks([(r, "h1"), (d, "h2")], data=b"shared " + tag.encode())
    files["/h1"] = files["/d/h2"] = b"shared " + tag.encode()
    v.volume_id = 0x0123456789AB0000 + int(tag)
    if protected:
        v.attributes_bits |= 1 << 30
    return v, files


def medium(path, size_mib=64, slices=1, protected=False, seed=7, volume_mib=None):
    """A Vomo medium of `slices` scattered HFS Plus volumes; returns (medium, volumes, files).
    With volume_mib each volume has that size inside a partition of its full share."""
    m = hf.VomoMedium(size_mib << 20, seed=seed)
    vols, files = [], []
    room = m.partition_room(slices)
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(slices):
            v, f = slice_volume(volume_mib << 20 if volume_mib else room, str(i), protected)
            part = os.path.join(tmp, "p%d.img" % i)
            v.write(part)
            m.add(slurp(part), room)
            vols.append(v)
            files.append(f)
    m.write(path)
    return m, vols, files


def listing_of(path, partition=0):
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, "p.img")
        hf.vomo_extract(path, part, partition)
        return hf.read_back(part), hf.icat(part, hf.read_back(part)["big"])


def container_of(path, out):
    """Copies the container partition of a converted medium to `out`; False without one."""
    parts = hf.gpt_partitions(path)
    if not parts:
        return False
    kind, first, last, name = parts[0]
    if kind != CONTAINER_TYPE or name != "Container" or len(parts) != 1:
        return False
    with open(path, "rb") as f, open(out, "wb") as g:
        f.seek(first * 4096)
        g.write(f.read((last - first + 1) * 4096))
    return True


@unittest.skipUnless(hf.have_tools(), "sleuthkit missing")
class VomoOnLoopDevice(unittest.TestCase):
    """One finalizing conversion of a two-slice content-protected medium on a loop device."""

    @classmethod
    def setUpClass(cls):
        if not can_loop():
            raise unittest.SkipTest("loop devices need root")
        if not have_fuse():
            raise unittest.SkipTest("/dev/fuse missing")
        cls.dev = devdir.DeviceDir()
        cls.dev.registry["entries"].append(devdir.entry("TavixEffaceableStorage"))
        cls.dev.install(ATTACH, "/sbin/velkattach")
        cls.dev.write()
        with open(cls.dev.host("/effaceable-lockers.plist"), "wb") as f:
            plistxml.dump({"lockers": {"velk": b"k1", "Vomo": b"k2", "abcd": b"k3"}}, f)
        cls.backing = cls.dev.host("/tmp/medium.img")
        # Two volumes need a container above 512 MiB: a sparse medium of 640 MiB whose
        # partitions hold volumes of 24 MiB each.
        cls.m, cls.vols, cls.files = medium(cls.backing, size_mib=640, slices=2, protected=True,
                                            volume_mib=24)
        cls.orig = slurp(cls.backing)
        cls.before = [listing_of(cls.backing, p)[0] for p in range(2)]
        loop = run("losetup", "-f", "--show", "--sector-size", "4096", cls.backing)
        if loop.returncode:
            cls.dev.close()
            raise unittest.SkipTest("losetup failed: %s" % loop.stderr.decode())
        cls.loop = loop.stdout.decode().strip()
        cls.dev.loops.append(cls.loop)
        for n in ("disk5", "rdisk5"):
            os.symlink(cls.loop, cls.dev.host("/dev/" + n))
        cls.env = cls.dev.env()
        cls.dry = run(MIGRATE, "-n", "--no-warning", "-S", "-", "/dev/disk5", env=cls.env)
        cls.after_dry = slurp(cls.backing)
        cls.result = run(MIGRATE, "-v", "-e", "--no-warning", "-S", "-", "/dev/disk5",
                         env=cls.env)
        cls.after = slurp(cls.backing)
        cls.cont = cls.dev.host("/tmp/cont.img")
        cls.have_container = container_of(cls.backing, cls.cont)

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def test_dry_run_keeps_the_vomo_medium(self):
        self.assertEqual(self.dry.returncode, 0, self.dry.stderr.decode()[-2000:])
        self.assertIn(b"postV=", self.dry.stdout)
        a, b = self.orig, self.after_dry
        cs = self.m.cs
        self.assertEqual(a[:4096], b[:4096])                   # the header
        self.assertEqual(a[cs - 4096:cs], b[cs - 4096:cs])     # its backup
        # Blocks that a volume's bitmap lists as used, except the journal info block, are
        # unchanged on the medium.
        for part, vol in enumerate(self.vols):
            img = bytes(vol.img)
            bm = struct.unpack(">I", img[1024 + 112 + 16:1024 + 112 + 20])[0] * 4096
            jib = struct.unpack(">I", img[1024 + 12:1024 + 16])[0]
            for blk in range(len(img) // 4096):
                if not img[bm + blk // 8] & (0x80 >> (blk % 8)) or blk == jib:
                    continue
                off = blk * 4096
                phys = self.m.placed[(part, off // cs)] * cs + off % cs
                self.assertEqual(a[phys:phys + 4096], b[phys:phys + 4096], (part, blk))
        with tempfile.TemporaryDirectory() as tmp:
            p = os.path.join(tmp, "m.img")
            with open(p, "wb") as f:
                f.write(b)
            self.assertIsNone(hf.gpt_partitions(p))
            for part in range(2):
                self.assertEqual(listing_of(p, part)[0], self.before[part])

    def test_conversion_succeeds(self):
        out = self.result.stdout.decode()
        self.assertEqual(self.result.returncode, 0, self.result.stderr.decode()[-3000:])
        self.assertIn("preV=", out)
        self.assertIn(" r=0 ", out)
        self.assertIn("Overwriting backup Vomo header.", out)
        self.assertIn("Removed Velk keylocker", out)
        self.assertIn("Removed Vomo keylocker", out)
        self.assertIn("velk_encrypted = true", out)
        self.assertIn("Converting slice #1", out)
        self.assertEqual(out.count("        5 crypto state records"), 2)
        self.assertEqual(out.count("        5 class C"), 2)

    def test_partition_map_is_one_container_partition(self):
        self.assertTrue(self.have_container)
        r = run("sgdisk", "-v", self.loop)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"No problems found", r.stdout)
        self.assertNotIn(b"Caution", r.stdout)
        table = json.loads(run("sfdisk", "--json", self.loop).stdout)["partitiontable"]
        self.assertEqual(table["label"], "gpt")
        self.assertEqual(table["sectorsize"], 4096)
        self.assertEqual(len(table["partitions"]), 1)
        p = table["partitions"][0]
        self.assertEqual(p["type"], "7C3457EF-0000-11AA-AA11-00306543ECAC")
        self.assertEqual(p["name"], "Container")
        # Every chunk of every slice lies inside the partition.
        start, size = p["start"] * 4096, p["size"] * 4096
        for phys in self.m.placed.values():
            self.assertGreaterEqual(phys * self.m.cs, start)
            self.assertLessEqual((phys + 1) * self.m.cs, start + size)

    def test_vomo_headers_are_gone(self):
        cs = self.m.cs
        self.assertNotEqual(self.after[:16], self.orig[:16])
        self.assertEqual(self.after[510:512], b"\x55\xaa")
        # The backup header was zeroed (its block is container space now).
        self.assertNotEqual(self.after[cs - 4096:cs - 4096 + 16], hf.VOMO_CHECKSUMMED)

    def test_lockers_removed(self):
        with open(self.dev.host("/effaceable-lockers.plist"), "rb") as f:
            self.assertEqual(set(plistlib.load(f)["lockers"]), {"abcd"})

    def test_conversion_context_reached_the_crypto_view(self):
        lines = slurp(self.dev.host("/velk-conv-ctx.log")).decode().split()
        # One per protected slice: first the dry run's (no key locker, not finalizing),
        # then the conversion's.
        self.assertEqual(len(lines), 4)
        start = hf.gpt_partitions(self.backing)[0][1] * 4096
        for i, line in enumerate(lines):
            rec = bytes.fromhex(line)
            off, kl_start, kl_count, fin = struct.unpack_from("<QQQI", rec, 32)
            self.assertEqual(off, start)
            self.assertEqual((kl_count, fin), (1, 1) if i >= 2 else (0, 0))
        lines = lines[2:]
        sb = slurp(self.cont)[:4096]
        recs = [bytes.fromhex(line) for line in lines]
        self.assertEqual(recs[0][:16], sb[72:88])   # the container's UUID
        self.assertNotEqual(recs[0][16:32], recs[1][16:32])  # each volume's own
        # The same key-locker block for both, and the container records it.
        self.assertEqual(lines[0][80:112], lines[1][80:112])
        self.assertEqual(struct.unpack_from("<QQ", sb, 1280),
                         struct.unpack_from("<QQ", bytes.fromhex(lines[0]), 40))

    def test_crypto_view_unmounted_and_its_directory_removed(self):
        mounts = slurp("/proc/self/mounts").decode()
        self.assertNotIn(self.dev.root, mounts)
        self.assertEqual([n for n in os.listdir(self.dev.host("/tmp"))
                          if n.startswith("velkmigrate.")], [])

    def test_container_passes_the_checker_and_holds_every_file(self):
        self.assertTrue(self.have_container)
        v = run(VERIFY, "-fdn", self.cont)
        self.assertEqual(v.returncode, 0)
        # The volume's block count on disk covers its tree nodes and its data.
        self.assertNotIn(b"fs_alloc_count mismatch", v.stdout + v.stderr)
        for path, data in self.files[0].items():
            rc, got = velkdev(self.cont, "cat", path)
            self.assertEqual((rc, got), (0, data), path)
        rc, out = velkdev(self.cont, "stat", "/link")
        self.assertIn(b"target d/f01", out)
        rc, val = velkdev(self.cont, "getxattr", "/attrs", "com.tavix.ResourceFork")
        self.assertEqual(val.rstrip(b"\n"), pattern(3000, "rsrc"))

    def test_no_data_block_moved(self):
        cs = self.m.cs
        for p, vol in enumerate(self.vols):
            for e in vol.entries:
                for start, n in getattr(e, "data_ext", []):
                    for blk in range(start, start + n):
                        off = blk * 4096
                        phys = self.m.placed[(p, off // cs)] * cs + off % cs
                        self.assertEqual(self.after[phys:phys + 4096], self.orig[phys:phys + 4096])

    def test_second_slice_through_the_fuse_mount(self):
        # The container image as disk 7 of the device directory; its second volume is
        # /dev/disk7s2, mounted with velkattach and read through the kernel.
        shutil.copy(self.cont, self.dev.host("/dev/disk7"))
        mnt = self.dev.host("/mnt2")
        r = run(os.path.join(BUILD, ATTACH), "/dev/disk7s2", "/mnt2", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            for path, data in self.files[1].items():
                with open(mnt + path, "rb") as f:
                    self.assertEqual(f.read(), data, path)
            self.assertEqual(os.readlink(mnt + "/link"), "d/f01")
            self.assertEqual(os.stat(mnt + "/h1").st_nlink, 2)
            self.assertEqual(os.stat(mnt + "/h1").st_ino, os.stat(mnt + "/d/h2").st_ino)
            self.assertEqual(os.getxattr(mnt + "/attrs", "user.inline"), b"small")
        finally:
            subprocess.run(["fusermount3", "-u", mnt], capture_output=True)

    def test_second_run_skips(self):
        r = run(MIGRATE, "--no-warning", "-S", "-", "/dev/disk5", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"/dev/disk5 appears to be Velk", r.stdout)
        self.assertIn(b"r=-1", r.stdout)


def free_first_chunk(h):
    """Marks the chunk holding logical chunk 0 of partition 0 free."""
    cmap = list(struct.unpack_from("<1024H", h, 0x800))
    cmap[cmap.index(0, 1)] = hf.VOMO_FREE
    struct.pack_into("<1024H", h, 0x800, *cmap)


def corrupt(path, fn):
    """Applies fn to the main header (a bytearray) and stores it with a fresh checksum."""
    import zlib
    with open(path, "r+b") as f:
        h = bytearray(f.read(4096))
        fn(h)
        struct.pack_into("<I", h, 44, 0)
        struct.pack_into("<I", h, 44, zlib.crc32(bytes(h)) & 0xFFFFFFFF)
        f.seek(0)
        f.write(h)


class VomoHeaderRules(unittest.TestCase):
    """A header that fails a rule is not Vomo: the raw manager then finds no HFS Plus volume
    at the start of the medium, and nothing is written."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.base = os.path.join(self.tmp, "base.img")
        medium(self.base, size_mib=32)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # (name, change of the header, checksum redone, message)
    ROWS = [
        ("bad_checksum", lambda h: h.__setitem__(100, h[100] ^ 1), False, ""),
        ("unknown_identifier", lambda h: h.__setitem__(0, h[0] ^ 0xFF), True, ""),
        ("media_size", lambda h: struct.pack_into("<Q", h, 32, 1 << 30), True,
         "vomo: media size mismatch"),
        ("partition_count", lambda h: struct.pack_into("<I", h, 40, 9), True,
         "vomo: illegal partition count"),
        ("starts_too_low", lambda h: struct.pack_into("<Q", h, 0x220, 4096), True,
         "vomo: partition 0 starts too low"),
        ("missing_chunk", lambda h: free_first_chunk(h), True,
         "vomo: partition 0 missing chunk 0x0000"),
        ("chunk_zero_not_reserved", lambda h: struct.pack_into("<H", h, 0x800, hf.VOMO_FREE),
         True, "vomo: chunk zero not marked reserved"),
        ("orphaned_partition", lambda h: h.__setitem__(slice(0x280, 0x290), b"\x01" * 16), True,
         "vomo: partition 1 orphaned"),
    ]

    def test_table(self):
        for name, change, recrc, text in self.ROWS:
            with self.subTest(name):
                img = os.path.join(self.tmp, name + ".img")
                shutil.copy(self.base, img)
                if recrc:
                    corrupt(img, change)
                else:
                    with open(img, "r+b") as f:
                        h = bytearray(f.read(4096))
                        change(h)
                        f.seek(0)
                        f.write(h)
                before = md5(img)
                out = os.path.join(self.tmp, "out.img")
                r = run(CRASHSIM, img, "0", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                err = r.stderr.decode()
                self.assertIn(text, err)
                self.assertIn("conversion ended with", err)
                self.assertIn("hfs_volume_init() failed", err)
                self.assertEqual(md5(out), before)


@unittest.skipUnless(hf.have_tools(), "sleuthkit missing")
class SameUUID(unittest.TestCase):
    def test_two_slices_of_one_uuid_are_refused_with_nothing_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "same.img")
            m = hf.VomoMedium(64 << 20, seed=3)
            room = m.partition_room(2)
            for i in range(2):
                v = hf.Volume(block_size=4096, size=room, journal=True, name="Twin%d" % i)
                v.file(v.root, "f", b"twin %d" % i)
                part = os.path.join(tmp, "p%d.img" % i)
                v.write(part)
                m.add(slurp(part), room)
            m.write(img)
            before = md5(img)
            out = os.path.join(tmp, "out.img")
            r = run(CRASHSIM, img, "0", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            err = r.stderr.decode()
            self.assertIn("HFS Plus volumes 0 and 1 have the same UUID; cannot convert.", err)
            self.assertIn("conversion ended with", err)
            self.assertEqual(md5(out), before)


@unittest.skipUnless(hf.have_tools(), "sleuthkit missing")
class VomoPowerCut(unittest.TestCase):
    """The power is cut at every write of a Vomo conversion on the fault-injecting device.
    After each cut the medium is the intact Vomo medium (sleuthkit reads the volume as before;
    a new run converts it) or a container partition that passes velkverify with every file."""

    def test_cut_at_every_write(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src.img")
            m, vols, files = medium(src, size_mib=64)
            files = files[0]
            listing, big = listing_of(src)
            self.assertEqual(big, files["/big"])
            out = os.path.join(tmp, "out.img")
            cont = os.path.join(tmp, "cont.img")
            r = run(CRASHSIM, src, "0", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            total = writes_of(r.stdout)
            self.assertGreater(total, 5)
            seen = {"container": 0, "intact": 0, "completed": 0, "map_completed": 0}
            for cut in range(1, total + 1):
                with self.subTest(cut=cut):
                    r = run(CRASHSIM, src, str(cut), out)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b"cut", r.stdout)
                    if container_of(out, cont):
                        seen["container"] += 1
                        self.assertEqual(run(VERIFY, "-fdn", cont).returncode, 0)
                        for path in ("/big", "/d/f07", "/h1"):
                            self.assertEqual(velkdev(cont, "cat", path), (0, files[path]), path)
                        continue
                    seen["intact"] += 1
                    self.assertEqual(listing_of(out), (listing, files["/big"]))
                    if cut % 6 == 1 or cut > total - 8:
                        # A new run converts what the cut left (or completes a conversion
                        # whose container was written but whose partition map was not).
                        again = os.path.join(tmp, "again.img")
                        r = run(CRASHSIM, out, "0", again)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        if b"appears to be Velk" in r.stdout:
                            seen["map_completed"] += 1
                        self.assertTrue(container_of(again, cont), cut)
                        self.assertEqual(run(VERIFY, "-fdn", cont).returncode, 0)
                        self.assertEqual(velkdev(cont, "cat", "/big"), (0, files["/big"]))
                        seen["completed"] += 1
            self.assertGreater(seen["container"], 0)
            self.assertGreater(seen["intact"], 0)
            # Some cut fell after the container superblock and before the partition map.
            self.assertGreater(seen["map_completed"], 0)


class SmallSectors(unittest.TestCase):
    def test_512_byte_sectors_are_never_vomo(self):
        # The same medium as a 512-byte-sector image: the raw manager takes it and finds no
        # HFS Plus volume at its start; nothing is written.
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "m.img")
            medium(img, size_mib=32)
            before = md5(img)
            r = run(MIGRATE, "--no-warning", "-v", "-S", "-", img)
            self.assertEqual(r.returncode, 1)
            self.assertNotIn(b"Overwriting backup Vomo header", r.stdout)
            self.assertIn(b"hfs_volume_init() failed", r.stderr)
            self.assertEqual(md5(img), before)


@unittest.skipUnless(can_loop() and have_fuse(), "loop devices need root and /dev/fuse")
class VomoMountDirectory(unittest.TestCase):
    def test_a_planted_link_at_the_mount_directory_is_refused(self):
        # The crypto view's directory lies in the world-writable /tmp: a symbolic link planted
        # at its name is not followed, and the run stops before it writes anything.
        with devdir.DeviceDir() as dev:
            dev.install(ATTACH, "/sbin/velkattach")
            backing = dev.host("/tmp/m.img")
            medium(backing, size_mib=32)
            before = md5(backing)
            loop = run("losetup", "-f", "--show", "--sector-size", "4096", backing)
            self.assertEqual(loop.returncode, 0, loop.stderr)
            dev.loops.append(loop.stdout.decode().strip())
            os.symlink(dev.loops[-1], dev.host("/dev/disk5"))
            victim = dev.host("/victim")
            os.makedirs(victim)
            env = dev.env()
            pid = os.fork()
            if pid == 0:
                # The same process id runs velkmigrate.
                try:
                    os.symlink(victim, dev.host("/tmp/velkmigrate.%d" % os.getpid()))
                    fd = os.open(dev.host("/tmp/out.txt"), os.O_WRONLY | os.O_CREAT, 0o600)
                    os.dup2(fd, 1)
                    os.dup2(fd, 2)
                    os.execve(MIGRATE, [MIGRATE, "--no-warning", "/dev/disk5"], env)
                finally:
                    os._exit(127)
            _, status = os.waitpid(pid, 0)
            out = slurp(dev.host("/tmp/out.txt")).decode()
            self.assertEqual(os.waitstatus_to_exitcode(status), 1, out)
            self.assertIn("mkdir for fake mount", out)
            self.assertEqual(os.listdir(victim), [])
            self.assertNotIn(dev.root, slurp("/proc/self/mounts").decode())
            self.assertEqual(md5(backing), before)


if __name__ == "__main__":
    import skipmain
    skipmain.main()