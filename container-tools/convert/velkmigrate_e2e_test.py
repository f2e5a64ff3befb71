"""velkmigrate end to end: real HFS Plus fixtures (read back first with sleuthkit), the real
program, velkverify as the checker and velkdev as the reader of the converted volume."""

import hashlib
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

BUILD = os.environ.get("ORVANE_BUILD_DIR", "build/dev")
MIGRATE = os.path.join(BUILD, "container-tools/convert/velkmigrate")
VERIFY = os.path.join(BUILD, "container-tools/check/velkverify")
VELKDEV = os.path.join(BUILD, "tests/support/velkdev/velkdev")
CRASHSIM = os.path.join(BUILD, "container-tools/convert/conv_crashsim")
ATTACH = os.path.join(BUILD, "container-tools/attach/velkattach")
PLUSMAKE = os.path.join(BUILD, "imaging/hfsplus/plusmake")
PLUSVERIFY = os.path.join(BUILD, "imaging/hfsplus/plusverify")
HFSFIXTURE = os.path.join(BUILD, "imaging/hfsplus/hfsplus_fixture")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, timeout=300, **kw)


def pattern(n, seed):
    block = hashlib.sha256(str(seed).encode()).digest() * 8
    return (block * (n // len(block) + 1))[:n]


def velkdev(img, *args):
    r = run(VELKDEV, img, *args)
    return r.returncode, r.stdout


def stat_of(img, path):
    rc, out = velkdev(img, "stat", path)
    assert rc == 0, (path, rc)
    res = {}
    for line in out.decode("utf-8", "surrogateescape").splitlines():
        k, _, v = line.partition(" ")
        res[k] = v
    return res


def md5(path):
    return hashlib.md5(open(path, "rb").read()).hexdigest()


FINDER = b"TEXTttxt\x01\x00\x00\x10\x00\x20\x00\x00" + b"\0" * 0


def full_volume(block_size=4096, size=160 << 20, big=64 << 20):
    """Files from 0 B to 64 MiB (with overflow extents), a 2000-entry directory, hard links,
    a 2000-byte symbolic link, attributes, resource forks, odd names and old dates."""
    v = hf.Volume(block_size=block_size, size=size, journal=True)
    r = v.root
    expect = {}
    for size in (0, 1, 4095, 4096, 4097, 300000):
        e = v.file(r, "f%d" % size, pattern(size, size))
        expect["/f%d" % size] = e
    big = v.file(r, "big", pattern(big, "big"), fragments=20)
    expect["/big"] = big
    wide = v.mkdir(r, "wide")
    for i in range(2000):
        e = v.file(wide, "n%04d" % i, b"%d\n" % i)
        if i % 400 == 0:
            expect["/wide/n%04d" % i] = e
    e = v.file(r, "a/b", b"slash name")
    expect["/a:b"] = e
    e = v.file(r, "nul\0in", b"nul name")
    expect["/nul\u2400in"] = e
    e = v.file(r, "old", b"before 1970", date=-86400 * 365)
    expect["/old"] = e
    e = v.file(r, "attrs", b"with attributes", xattrs={
        "user.inline": (b"small value", "inline"),
        "user.fork": (pattern(20000, "fork"), "fork")},
        rsrc=pattern(5000, "rsrc"))
    e.finder = FINDER
    expect["/attrs"] = e
    v.symlink(r, "longlink", b"t" * 2000)
    v.symlink(r, "link", b"f4096")
    ino, links = v.hardlinks([(r, "hl1"), (wide, "hl2"), (r, "hl3")], data=b"shared bytes")
    return v, expect, ino


class Converted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not hf.have_tools():
            raise unittest.SkipTest("sleuthkit or xorriso missing")
        cls.tmp = tempfile.mkdtemp()
        cls.src = os.path.join(cls.tmp, "src.img")
        cls.vol, cls.expect, cls.ino = full_volume()
        cls.vol.write(cls.src)
        cls.listing = hf.read_back(cls.src)
        cls.img = os.path.join(cls.tmp, "conv.img")
        shutil.copy(cls.src, cls.img)
        cls.result = run(MIGRATE, "-v", "-e", "-S", "-", cls.img)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_fixture_reads_back_with_sleuthkit(self):
        names = set(self.listing)
        for p in ("big", "wide/n1999", "a:b", "old", "attrs", "longlink", "hl1", "wide/hl2"):
            self.assertIn(p, names)
        self.assertEqual(hf.icat(self.src, self.listing["big"]), self.expect["/big"].data)
        self.assertEqual(hf.icat(self.src, self.listing["hl1"]), b"shared bytes")

    def test_conversion_succeeds_with_both_statistics_lines(self):
        out = self.result.stdout.decode()
        self.assertEqual(self.result.returncode, 0, self.result.stderr.decode()[-2000:])
        self.assertIn("preV=", out)
        self.assertIn("postV=", out)
        self.assertIn(" r=0 ", out)
        self.assertIn("Estimated", out)
        v = run(VERIFY, "-fdn", self.img)
        self.assertEqual(v.returncode, 0)
        # The volume's block count on disk covers its tree nodes and its data.
        self.assertNotIn(b"fs_alloc_count mismatch", v.stdout + v.stderr)

    def sleuth_path(self, path):
        """The source path as sleuthkit lists it (it shows "/" in names as ":" too)."""
        return path.lstrip("/").replace("\u2400", "^")

    def test_files_read_back(self):
        for path, e in self.expect.items():
            rc, data = velkdev(self.img, "cat", path)
            self.assertEqual(rc, 0, path)
            self.assertEqual(data, e.data, path)
            st = stat_of(self.img, path)
            # What sleuthkit read from the source, where it can name the file.
            sp = self.sleuth_path(path)
            # (sleuthkit cannot read a file that has an attribute kept in a fork.)
            forked = any(how == "fork" for _, how in e.xattrs.values())
            if sp in self.listing and not forked:
                self.assertEqual(hf.icat(self.src, self.listing[sp]), data, path)
                si = hf.istat(self.src, self.listing[sp])
                self.assertEqual((si["uid"], si["gid"], si["size"]),
                                 (int(st["uid"]), int(st["gid"]), int(st["size"])), path)
                self.assertEqual(si["links"], int(st["nlink"]), path)
            self.assertEqual(int(st["uid"]), e.uid)
            self.assertEqual(int(st["gid"]), e.gid)
            self.assertEqual(int(st["mode"], 8), 0o100644, path)
            times = [int(t) for t in st["times"].split()]
            want = 0 if e.date < 0 else e.date * 10**9
            self.assertEqual(times, [want] * 4, path)

    def test_attributes_and_resource_fork(self):
        rc, val = velkdev(self.img, "getxattr", "/attrs", "user.inline")
        self.assertEqual(val.rstrip(b"\n"), b"small value")
        rc, val = velkdev(self.img, "getxattr", "/attrs", "user.fork")
        self.assertEqual(val.rstrip(b"\n"), pattern(20000, "fork"))
        rc, val = velkdev(self.img, "getxattr", "/attrs", "com.tavix.ResourceFork")
        self.assertEqual(val.rstrip(b"\n"), pattern(5000, "rsrc"))
        rc, val = velkdev(self.img, "getxattr", "/attrs", "com.tavix.BrowsaInfo")
        self.assertEqual(rc, 0)
        self.assertEqual(val[:8], b"TEXTttxt")

    def test_symlinks_and_hard_links(self):
        st = stat_of(self.img, "/longlink")
        self.assertEqual(st["target"], "t" * 1024)
        self.assertEqual(stat_of(self.img, "/link")["target"], "f4096")
        for p in ("/hl1", "/wide/hl2", "/hl3"):
            rc, data = velkdev(self.img, "cat", p)
            self.assertEqual(data, b"shared bytes", p)
            st = stat_of(self.img, p)
            self.assertEqual(st["nlink"], "3")
            self.assertEqual(st["ino"], str(self.ino.cnid))

    def test_wide_directory(self):
        rc, out = velkdev(self.img, "ls", "-l", "/wide")
        self.assertEqual(rc, 0)
        self.assertEqual(len(out.splitlines()), 2001)

    def test_no_data_block_moved(self):
        src = open(self.src, "rb").read()
        dst = open(self.img, "rb").read()
        bs = self.vol.bs
        for e in list(self.expect.values()) + [self.ino]:
            for start, n in e.data_ext:
                self.assertEqual(src[start * bs:(start + n) * bs], dst[start * bs:(start + n) * bs])

    def test_files_read_back_through_the_fuse_mount(self):
        if not (os.path.exists("/dev/fuse") and shutil.which("fusermount3")):
            self.skipTest("/dev/fuse missing")
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "dev"))
            os.makedirs(os.path.join(root, "mnt"))
            img = os.path.join(root, "dev", "disk3")
            shutil.copy(self.img, img)
            env = dict(os.environ, ORVANE_ROOT=root)
            r = run(ATTACH, "/dev/disk3", "/mnt", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            mnt = os.path.join(root, "mnt")
            try:
                for path, e in self.expect.items():
                    host = mnt + path
                    with open(host, "rb") as f:
                        self.assertEqual(f.read(), e.data, path)
                    st = os.lstat(host)
                    self.assertEqual((st.st_uid, st.st_gid, st.st_mode), (e.uid, e.gid, 0o100644), path)
                    want = 0 if e.date < 0 else e.date
                    self.assertEqual(int(st.st_mtime), want, path)
                self.assertEqual(os.readlink(mnt + "/longlink"), "t" * 1024)
                self.assertEqual(os.readlink(mnt + "/link"), "f4096")
                self.assertEqual(os.getxattr(mnt + "/attrs", "user.fork"), pattern(20000, "fork"))
                self.assertEqual(os.getxattr(mnt + "/attrs", "com.tavix.ResourceFork"),
                                 pattern(5000, "rsrc"))
                self.assertEqual(os.stat(mnt + "/hl1").st_nlink, 3)
                self.assertEqual(os.stat(mnt + "/hl1").st_ino, os.stat(mnt + "/wide/hl2").st_ino)
                self.assertEqual(len(os.listdir(mnt + "/wide")), 2001)
            finally:
                subprocess.run(["fusermount3", "-u", mnt], capture_output=True)

    def test_second_run_skips(self):
        r = run(MIGRATE, "-S", "-", self.img)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"appears to be Velk", r.stdout)
        self.assertIn(b"r=-1", r.stdout)


class DryRun(unittest.TestCase):
    def test_dry_run_changes_only_free_blocks_and_the_journal_info_block(self):
        with tempfile.TemporaryDirectory() as tmp:
            v = hf.Volume(block_size=4096, size=16 << 20, journal=True)
            d = v.mkdir(v.root, "d")
            v.file(d, "x", pattern(50000, 1), xattrs={"user.a": (b"1", "inline")})
            v.symlink(v.root, "s", b"d/x")
            src = os.path.join(tmp, "a.img")
            v.write(src)
            before = hf.read_back(src)
            img = os.path.join(tmp, "b.img")
            shutil.copy(src, img)
            r = run(MIGRATE, "-n", "-S", "-", img)
            self.assertEqual(r.returncode, 0, r.stderr)
            a, b = open(src, "rb").read(), open(img, "rb").read()
            bs = 4096
            # Blocks HFS Plus lists as used, except the journal info block, are unchanged.
            bm_start = struct.unpack(">I", a[1024 + 112 + 16:1024 + 112 + 20])[0] * bs
            jib = struct.unpack(">I", a[1024 + 12:1024 + 16])[0]
            for blk in range(len(a) // bs):
                used = a[bm_start + blk // 8] & (0x80 >> (blk % 8))
                if used and blk != jib:
                    self.assertEqual(a[blk * bs:(blk + 1) * bs], b[blk * bs:(blk + 1) * bs], blk)
            self.assertEqual(hf.read_back(img), before)
            self.assertEqual(hf.icat(img, before["d/x"]), pattern(50000, 1))


def small(**fail):
    v = hf.Volume(block_size=4096, size=8 << 20, journal=fail.pop("journal", False))
    d = v.mkdir(v.root, "d")
    for i in range(60):
        v.file(d, "file%02d" % i, b"x" * 10)
    v.fail.update(fail)
    return v


class QuietTrace(unittest.TestCase):
    """The container library's trace of a conversion stays in /var/log/velkmigrate.log of the
    device directory; -v shows it on standard error as well."""

    def test_trace_in_the_log_and_with_v(self):
        trace = re.compile(r"(?m)^[A-Za-z_]\w*:\d+: ")
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "var/log"))
            env = dict(os.environ, ORVANE_ROOT=root)
            for name in ("quiet", "verbose"):
                small().write(os.path.join(root, name + ".img"))
            r = run(MIGRATE, "/quiet.img", env=env)
            out = (r.stdout + r.stderr).decode("utf-8", "replace")
            self.assertEqual(r.returncode, 0, out)
            self.assertIsNone(trace.search(out), out)
            with open(os.path.join(root, "var/log/velkmigrate.log")) as f:
                self.assertIn("velk_newfs:", f.read())
            r = run(MIGRATE, "-v", "/verbose.img", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("velk_newfs:", (r.stdout + r.stderr).decode("utf-8", "replace"))


class BadInput(unittest.TestCase):
    # (name, fixture options, extra arguments, exit status, text in the output)
    ROWS = [
        ("inconsistent", {"attr_bits": 1 << 11}, [], 1, "Volume marked inconsistent!  Cannot convert."),
        ("inconsistent_forced", {"attr_bits": 1 << 11}, ["--force"], 0, "Continuing."),
        ("unclean", {"attr_bits": 0, "unclean": True}, [], 1, "not cleanly unmounted and not journaled"),
        ("unclean_forced", {"unclean": True}, ["--force"], 0, "Continuing."),
        ("dirty_journal", {"journal": True, "journal_dirty": True}, [], 1, "Journal is not empty!  Cannot convert."),
        ("dirty_journal_forced", {"journal": True, "journal_dirty": True}, ["--force"], 0, "not freeing journal"),
        ("directory_hard_links", {"dirlink": True}, [], 1, "Cannot convert HFS volumes with directory hard links."),
        ("node_size_zero", {"node_size0": True}, [], 1, "bad node size"),
        ("node_size_not_power_of_two", {"node_size_odd": True}, [], 1, "bad node size"),
        ("leaf_cycle", {"cycle": True}, [], 1, ""),
        ("offset_outside_node", {"bad_offset": True}, [], 1, ""),
        ("key_length_outside_node", {"bad_keylen": True}, [], 1, ""),
        ("no_attributes_file", {"no_attributes": True}, [], 1, ""),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, opts, extra, status, text in self.ROWS:
                with self.subTest(name):
                    opts = dict(opts)
                    unclean = opts.pop("unclean", False)
                    v = small(**opts)
                    if unclean:
                        v.attributes_bits = 0
                    img = os.path.join(tmp, name + ".img")
                    v.write(img)
                    # sleuthkit itself does not survive a damaged tree: those compare bytes.
                    damaged = name not in ("inconsistent", "unclean", "dirty_journal",
                                           "directory_hard_links")
                    before = md5(img) if damaged else hf.read_back(img)
                    r = run(MIGRATE, "-S", "-", *extra, img)
                    out = (r.stdout + r.stderr).decode("utf-8", "replace")
                    self.assertEqual(r.returncode, status, out[-1500:])
                    self.assertIn(text, out)
                    if status:
                        # Still the same HFS Plus volume to an independent reader.
                        self.assertEqual(md5(img) if damaged else hf.read_back(img), before)
                    else:
                        self.assertEqual(run(VERIFY, "-fdn", img).returncode, 0)

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "a.img")
            small().write(img)
            for args, text in ((["-f"], "Usage: velkmigrate"), (["-F", "8"], "invalid slice: 8"),
                               (["-F", "1x"], "invalid slice: 1x"),
                               (["--watchdog=x"], "--watchdog: invalid argument"), ([], "Usage")):
                with self.subTest(args):
                    r = run(MIGRATE, *args, *([img] if args else [img, img]))
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(text, r.stderr.decode())
            r = run(MIGRATE, "-o", "anything", "-F", "0", img)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(run(VERIFY, "-fdn", img).returncode, 0)

    def test_stats_file_is_not_followed_through_a_symlink(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "a.img")
            small().write(img)
            victim = os.path.join(tmp, "victim")
            open(victim, "w").write("keep")
            os.symlink(victim, os.path.join(tmp, "stats"))
            r = run(MIGRATE, "-S", os.path.join(tmp, "stats"), img)
            self.assertEqual(open(victim).read(), "keep")
            self.assertIn(b"-S:", r.stderr)


class JournalRefusals(unittest.TestCase):
    """Every refusal of the journal check, with its own fatal location and (negative) code or
    the error of the transfer that failed; the HFS Plus volume stays as it was."""
    # (name, fixture damage, planted transfer failure, location, result)
    ROWS = [
        ("jib_missing", {"no_jib": True}, None, 37, -109),
        ("journal_missing", {"no_journal": True}, None, 38, -110),
        ("jib_not_contiguous", {"jib_split": True}, None, 39, -111),
        ("jib_location", {"jib_loc": True}, None, 40, -112),
        ("jib_length", {"jib_long": True}, None, 41, -113),
        ("jib_read", {}, ("read", "jib"), 42, 5),
        ("jib_flags", {"jib_flags": True}, None, 43, -114),
        ("journal_not_contiguous", {"jnl_split": True}, None, 44, -115),
        ("journal_location", {"jnl_loc": True}, None, 45, -116),
        ("journal_size", {"jnl_size": True}, None, 46, -117),
        ("journal_header_read", {}, ("read", "journal"), 47, 5),
        ("journal_magic", {"jnl_magic": True}, None, 48, -118),
        ("journal_not_empty", {"journal_dirty": True}, None, 49, -119),
        ("jib_write", {}, ("write", "jib"), 50, 5),
        ("jib_barrier", {}, ("barrier", "jib"), 116, 5),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, damage, planted, location, result in self.ROWS:
                with self.subTest(name):
                    v = small(journal=True, **damage)
                    img = os.path.join(tmp, name + ".img")
                    v.write(img)
                    before = hf.read_back(img)
                    if planted is None:
                        r = run(MIGRATE, "-v", "-S", "-", img)
                        out = (r.stdout + r.stderr).decode("utf-8", "replace")
                        self.assertEqual(r.returncode, 1, out[-1500:])
                        self.assertIn(" r=%d fs=0 fp=5 fl=%d " % (result, location), out)
                        self.assertIn("location=%d error=%d" % (location, result), out)
                        # Still the same HFS Plus volume to an independent reader.
                        self.assertEqual(hf.read_back(img), before)
                        continue
                    kind, where = planted
                    jib, jnl = v.journal_extents
                    off = (jib if where == "jib" else jnl)[0][0] * v.bs
                    r = run(CRASHSIM, img, "0", os.path.join(tmp, "out.img"), "-fail", kind,
                            str(off))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b"location %d result %d" % (location, result), r.stdout,
                                  r.stderr.decode()[-1500:])


def damage_volume():
    """A small volume with every kind of record the source check looks at: a folder tree, a
    file fragmented into overflow extents, inline and fork attributes, hard links."""
    v = hf.Volume(block_size=4096, size=8 << 20)
    r = v.root
    d = v.mkdir(r, "d")
    e = v.mkdir(r, "e")
    files = {
        "a": v.file(d, "a", b"ten bytes!"),
        "b": v.file(d, "b", pattern(40000, "b"), fragments=10),
        "c": v.file(d, "c", pattern(5000, "c"), xattrs={"user.x": (b"inline", "inline"),
                                                      "user.f": (pattern(9000, "f"), "fork")}),
        "g": v.file(e, "g", b"in e"),
    }
    for i in range(20):
        files["n%02d" % i] = v.file(e, "n%02d" % i, b"%d" % i * 50)
    v.hardlinks([(d, "h1"), (e, "h2")], data=b"linked")
    return v, d, e, files


def batch(img, commands):
    r = subprocess.run([VELKDEV, img, "batch"], input="".join(c + "\n" for c in commands).encode(),
                       capture_output=True, timeout=300)
    return r.stdout


def listed_files(img, folders):
    """{path: size} of the regular files that `ls -l` lists in the folders (one mount)."""
    out, files = batch(img, ["ls -l " + f for f in folders]), {}
    lines = out.decode("utf-8", "surrogateescape").split("\n")
    for folder in folders:
        while lines and not (lines[0] == "ok" or lines[0].startswith("err ")):
            mode, _, _, _, size, name = lines.pop(0).split(" ", 5)
            if mode.startswith("-"):
                files[folder.rstrip("/") + "/" + name] = int(size)
        lines.pop(0)
    return files


def read_files(img, files):
    """The bytes of each file of {path: size} (one mount); a failed read fails the test."""
    out, pos, res = batch(img, ["cat " + p for p in files]), 0, []
    for p, size in files.items():
        data, status = out[pos:pos + size], out[pos + size:pos + size + 3]
        if status != b"ok\n":
            raise AssertionError("%s does not read back: %r" % (p, out[pos:pos + size + 16]))
        res.append(data)
        pos += size + 3
    return res


def set_extent(img, rec, start, count, blocks=None):
    """The first data-fork extent of a file record and the fork's block count."""
    struct.pack_into(">I", img, rec + hf.FILE_DATA_FORK + 12, count if blocks is None else blocks)
    struct.pack_into(">II", img, rec + hf.FILE_DATA_FORK + 16, start, count)


class DamagedSources(unittest.TestCase):
    """A source whose records the container could not describe is refused before anything
    is written; every other source converts into a container that passes the check."""

    def rows(self, v, d, e, f):
        a = lambda img: hf.catalog_record(img, d.cnid, "a")  # noqa: E731
        total = v.total
        hole = f["b"].data_ext[0][0] + f["b"].data_ext[0][1]  # free: between two fragments
        a_block = f["a"].data_ext[0][0]

        def bitmap_clear(img):
            alloc = hf.header_field(img, ">I", 112 + 16)[0] * v.bs
            img[alloc + a_block // 8] &= ~(0x80 >> (a_block % 8)) & 0xFF

        return [
            ("impossible_logical_size",
             lambda img: struct.pack_into(">Q", img, a(img) + hf.FILE_DATA_FORK, 0xff000000000000),
             "logical size 71776119061217280 is larger than its 1 allocation blocks"),
            ("extent_over_the_volume_metadata",
             lambda img: set_extent(img, a(img), 0, a_block + 1), "overlaps"),
            ("extent_past_the_end", lambda img: set_extent(img, a(img), total - 1, 3),
             "reaches past the volume's %d allocation blocks" % total),
            ("extent_over_free_blocks", lambda img: set_extent(img, a(img), hole, 1),
             "covers block %d, which the allocation file lists as free" % hole),
            ("bitmap_lists_a_file_block_as_free", bitmap_clear,
             "covers block %d, which the allocation file lists as free" % a_block),
            ("two_files_share_blocks",
             lambda img: set_extent(img, a(img), *f["c"].data_ext[0]), "overlaps the data fork of file"),
            ("blocks_do_not_add_up",
             lambda img: set_extent(img, a(img), a_block, 1, 2),
             "its extents hold 1 allocation blocks, the fork says 2"),
            ("file_mode_without_a_file_type",
             lambda img: struct.pack_into(">H", img, a(img) + 42, 0o644),
             "file %d (parent %d) has mode 0644, which names no file type" % (f["a"].cnid, d.cnid)),
            ("folder_record_of_type_0",
             lambda img: struct.pack_into(">H", img, hf.catalog_record(img, 2, "e"), 0),
             "a catalog record of unknown type 0 (parent 2)"),
            ("attribute_of_unknown_type",
             lambda img: struct.pack_into(">I", img, hf.attribute_record(img, f["c"].cnid, "user.x"), 0x40),
             "of unknown type 0x40"),
            ("overflow_record_that_does_not_follow_on",
             lambda img: struct.pack_into(">I", img, hf.extents_record(img, f["b"].cnid) + 8, 9),
             "an overflow record starts at block 9 of the fork, not 8"),
            ("overflow_record_of_a_file_without_more_extents",
             lambda img: struct.pack_into(">I", img, hf.extents_record(img, f["b"].cnid) + 4, f["a"].cnid),
             "which has no more extents"),
            ("two_records_of_one_file_number",
             lambda img: struct.pack_into(">I", img, hf.catalog_record(img, e.cnid, "g") + 8, f["a"].cnid),
             "two catalog records of file number %d" % f["a"].cnid),
            ("folder_item_count",
             lambda img: struct.pack_into(">I", img, hf.catalog_record(img, 2, "e") + 4, 99),
             "folder %d holds 22 items, its record says 99" % e.cnid),
        ]

    def test_planted_damage_is_refused_before_anything_is_written(self):
        v, d, e, f = damage_volume()
        with tempfile.TemporaryDirectory() as tmp:
            clean = os.path.join(tmp, "clean.img")
            v.write(clean)
            pristine = open(clean, "rb").read()
            for name, plant, text in self.rows(v, d, e, f):
                with self.subTest(name):
                    img = bytearray(pristine)
                    plant(img)
                    path = os.path.join(tmp, name + ".img")
                    with open(path, "wb") as out:
                        out.write(img)
                    r = run(MIGRATE, "-S", "-", path)
                    err = r.stderr.decode("utf-8", "replace")
                    self.assertEqual(r.returncode, 1, err[-1500:])
                    self.assertIn(text, err)
                    self.assertIn("the HFS Plus volume is damaged and is not converted", err)
                    self.assertIn(b"fl=138", r.stdout)
                    with open(path, "rb") as back:
                        self.assertEqual(back.read(), bytes(img), "written to")
            # The same volume undamaged converts and reads back.
            r = run(MIGRATE, "-S", "-", clean)
            self.assertEqual(r.returncode, 0, r.stderr.decode()[-1500:])
            self.assertEqual(run(VERIFY, "-fdn", clean).returncode, 0)
            self.assertEqual(velkdev(clean, "cat", "/d/b"), (0, pattern(40000, "b")))

    def test_blocks_the_bitmap_holds_for_no_record_are_freed(self):
        """Blocks that the allocation file lists as used but no record claims (room behind the
        header, another file system's blocks) are free in the container: the checker finds no
        over-allocated range."""
        v, d, e, f = damage_volume()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "v.img")
            v.write(path)
            hole = f["b"].data_ext[0][0] + f["b"].data_ext[0][1]  # free: between two fragments
            img = bytearray(open(path, "rb").read())
            alloc = hf.header_field(img, ">I", 112 + 16)[0] * v.bs
            kept = (hole, v.total - 2)  # between two fragments, and before the alternate header
            for b in kept:
                img[alloc + b // 8] |= 0x80 >> (b % 8)
                img[b * v.bs:(b + 1) * v.bs] = b"K" * v.bs
            with open(path, "wb") as out:
                out.write(img)
            # A dry run leaves them as they are, like every block HFS Plus lists as used.
            r = run(MIGRATE, "-n", "-S", "-", path)
            self.assertEqual(r.returncode, 0, r.stderr.decode()[-1500:])
            with open(path, "rb") as back:
                after = back.read()
            for b in kept:
                self.assertEqual(after[b * v.bs:(b + 1) * v.bs], b"K" * v.bs, b)
            r = run(MIGRATE, "-S", "-", path)
            self.assertEqual(r.returncode, 0, r.stderr.decode()[-1500:])
            r = run(VERIFY, "--newfsck", "-n", path)
            out = (r.stdout + r.stderr).decode()
            self.assertEqual(r.returncode, 0, out)
            self.assertNotIn("overallocated", out)
            self.assertIn("appears to be OK", out)
            self.assertEqual(run(VERIFY, "-fdn", path).returncode, 0)
            self.assertEqual(velkdev(path, "cat", "/d/b"), (0, pattern(40000, "b")))

    def test_seeded_mutations_are_refused_or_convert_whole(self):
        """Random bytes planted in the leaf nodes of the three B-trees and in the volume header
        (seeded, so a failure repeats): the run is refused with the device unchanged, or it
        converts into a container that the checker passes and whose files read back."""
        import random
        v, d, e, f = damage_volume()
        expect = {"/d/" + n if n in "abc" else "/e/" + n: x.data for n, x in f.items()}
        expect["/d/h1"] = expect["/e/h2"] = b"linked"
        with tempfile.TemporaryDirectory() as tmp:
            clean = os.path.join(tmp, "clean.img")
            v.write(clean)
            pristine = open(clean, "rb").read()
            leaves = []  # (byte offset, used bytes) of every leaf node
            for fork_at in (192, 272, 352):  # extents, catalog, attributes
                blocks = hf.header_field(pristine, ">I", fork_at + 12)[0]
                start = hf.header_field(pristine, ">I", fork_at + 16)[0]
                for n in range(blocks * v.bs // v.node_size):
                    at = start * v.bs + n * v.node_size
                    node = pristine[at:at + v.node_size]
                    if node[8] == 0xFF and struct.unpack(">H", node[10:12])[0]:
                        count = struct.unpack(">H", node[10:12])[0]
                        free = struct.unpack(">H", node[v.node_size - 2 * (count + 1):][:2])[0]
                        leaves.append((at, free))
            rng = random.Random(4343)
            outcomes = {"refused": 0, "converted": 0}
            for i in range(150):
                if i % 5 == 4:
                    off = 1024 + rng.randrange(512)  # one in five hits the volume header
                else:
                    at, used = rng.choice(leaves)
                    off = at + rng.randrange(14, used)
                img = bytearray(pristine)
                img[off] = (img[off] + rng.randrange(1, 256)) % 256
                with self.subTest(mutation=i, offset=off, byte=img[off]):
                    path = os.path.join(tmp, "m.img")
                    with open(path, "wb") as out:
                        out.write(img)
                    r = run(MIGRATE, "-S", "-", path)
                    err = r.stderr.decode("utf-8", "replace")
                    self.assertNotIn("Sanitizer", err)
                    self.assertNotIn("runtime error", err)
                    with open(path, "rb") as back:
                        after = back.read()
                    if r.returncode:
                        self.assertEqual(r.returncode, 1, err[-1500:])
                        self.assertEqual(after, bytes(img), "refused after writing: " + err[-1500:])
                        outcomes["refused"] += 1
                        continue
                    outcomes["converted"] += 1
                    chk = run(VERIFY, "-fdn", path)
                    self.assertEqual(chk.returncode, 0, (chk.stdout + chk.stderr).decode()[-1500:])
                    # Every regular file of the converted tree reads in full; a file whose
                    # name and size the mutation left reads back the source's bytes.
                    files = listed_files(path, ("/", "/d", "/e"))
                    for p, data in zip(files, read_files(path, files)):
                        self.assertEqual(len(data), files[p], p)
                        if p in expect and len(expect[p]) == len(data):
                            self.assertEqual(data, expect[p], p)
            print("mutations:", outcomes, file=sys.stderr)
            self.assertGreater(outcomes["refused"], 0)
            self.assertGreater(outcomes["converted"], 0)


class XmlReport(unittest.TestCase):
    def test_statistics_as_property_lists_and_a_log_that_is_no_link(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "tmp"))
            small().write(os.path.join(root, "a.img"))
            env = dict(os.environ, ORVANE_ROOT=root)
            r = run(MIGRATE, "-x", "-v", "/a.img", env=env)
            self.assertEqual(r.returncode, 0)
            out = r.stdout.decode()
            self.assertIn("<integer>1003</integer>", out)
            self.assertIn("<integer>1004</integer>", out)
            self.assertIn("<key>r</key> <integer>0</integer>", out)
            log = os.path.join(root, "tmp", "velkmigrate.log")
            self.assertIn("Converting device", open(log).read())
            self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
            # A symbolic link planted at the log's place is not followed.
            os.unlink(log)
            victim = os.path.join(root, "victim")
            with open(victim, "w") as f:
                f.write("keep")
            os.symlink(victim, log)
            small().write(os.path.join(root, "b.img"))
            r = run(MIGRATE, "-x", "-v", "/b.img", env=env)
            self.assertEqual(r.returncode, 0)
            self.assertIn(b"Failed to open file", r.stdout)
            with open(victim) as f:
                self.assertEqual(f.read(), "keep")


class PlusmakeVolumes(unittest.TestCase):
    """Volumes made by the project's own plusmake convert: the journal and its info block
    are where velkmigrate looks for them (the header, the info block, the root's files)."""

    def test_journaled_and_plain_volumes_convert_and_check_clean(self):
        rows = [  # plusmake options
            ["-J"],
            ["-J", "-s"],
            ["-J", "-b", "8192"],
            [],
        ]
        for opts in rows:
            with self.subTest(opts=opts), tempfile.TemporaryDirectory() as tmp:
                img = os.path.join(tmp, "v.img")
                with open(img, "wb") as f:
                    f.truncate(64 << 20)
                self.assertEqual(run(PLUSMAKE, "-v", "Made", *opts, img).returncode, 0)
                data = pattern(70000, "made")
                src = os.path.join(tmp, "data.bin")
                with open(src, "wb") as f:
                    f.write(data)
                self.assertEqual(run(HFSFIXTURE, "addfile", img, "data.bin", src).returncode, 0)
                self.assertEqual(run(PLUSVERIFY, "-n", img).returncode, 0)
                if "-J" in opts:
                    names = run("fls", img).stdout.decode()
                    self.assertIn(".journal", names)
                    self.assertIn(".journal_info_block", names)
                r = run(MIGRATE, "-S", "-", img)
                self.assertEqual(r.returncode, 0, r.stderr.decode()[-1500:])
                self.assertNotIn(b"missing", r.stderr)
                self.assertEqual(run(VERIFY, "-fdn", img).returncode, 0)
                self.assertEqual(velkdev(img, "cat", "/data.bin"), (0, data))
                rc, out = velkdev(img, "ls", "-l", "/")
                self.assertEqual(rc, 0)
                self.assertNotIn(b".journal", out)


class Xorriso(unittest.TestCase):
    def test_xorriso_volume_converts(self):
        if not hf.have_tools():
            self.skipTest("xorriso or sleuthkit missing")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(src, "sub"))
            open(os.path.join(src, "sub", "data.bin"), "wb").write(pattern(300000, "x"))
            open(os.path.join(src, "hello.txt"), "w").write("hello\n")
            img = os.path.join(tmp, "x.img")
            hf.from_xorriso(src, img, 16 << 20)
            listing = hf.read_back(img)
            self.assertEqual(hf.icat(img, listing["sub/data.bin"]), pattern(300000, "x"))
            # xorriso writes 2048-byte allocation blocks. The container tools read an image file
            # in blocks of its file system's block size, so on a file system of larger blocks
            # the image is refused before anything is written.
            if os.statvfs(img).f_bsize > 2048:
                before = md5(img)
                r = run(MIGRATE, "-S", "-", img)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"allocation block size 2048 is below %d, the block size in which "
                              b"an image file on this file system is read" %
                              os.statvfs(img).f_bsize, r.stderr)
                self.assertIn(b"fl=84", r.stdout)
                self.assertEqual(md5(img), before)
            # On a device of 512-byte sectors it becomes a container of 2048-byte blocks
            # (velkmigrate_loop_e2e_test.py).

    def test_partition_map_is_named_and_its_volume_refused_for_what_it_lacks(self):
        if not hf.have_tools():
            self.skipTest("xorriso or sleuthkit missing")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(src, "sub"))
            with open(os.path.join(src, "sub", "data.bin"), "wb") as f:
                f.write(pattern(300000, "x"))
            iso = os.path.join(tmp, "hybrid.iso")
            subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-o", iso, src],
                           check=True, capture_output=True)
            before = md5(iso)
            r = run(MIGRATE, "-S", "-", iso)
            err = r.stderr.decode()
            self.assertEqual(r.returncode, 1)
            self.assertIn("Not an HFS volume? (signature 0x504d)", err)
            self.assertIn("this is a partition map (blocks signed \"PM\", signature 0x504d)", err)
            m = re.search(r"^  losetup -f --show -o (\d+) --sizelimit (\d+) (.*)$", err, re.M)
            self.assertIsNotNone(m, err)
            off, size = int(m.group(1)), int(m.group(2))
            self.assertEqual(m.group(3), iso)
            self.assertEqual(md5(iso), before)
            with open(iso, "rb") as f:
                data = f.read()
            self.assertEqual(data[off + 1024:off + 1028], b"H+\x00\x04")  # the volume is there
            vh = data[off + 1024:off + 1536]
            bs, total = struct.unpack(">II", vh[40:48])
            self.assertGreaterEqual(size, bs * total)
            # The partition itself: software-locked, as xorriso writes it; unlocked, it still
            # has no attributes file. Neither is touched.
            part = bytearray(data[off:off + size])
            rows = [("locked", None, "Volume is software-locked!  Cannot convert."),
                    ("unlocked", 0x7F, "the volume has no attributes file (its logical size "
                                       "is 0)")]
            for name, mask, text in rows:
                with self.subTest(name):
                    if mask is not None:
                        part[1024 + 6] &= mask
                    img = os.path.join(tmp, name + ".img")
                    with open(img, "wb") as f:
                        f.write(part)
                    before = md5(img)
                    r = run(MIGRATE, "-S", "-", img)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(text, r.stderr.decode())
                    self.assertNotIn("partition map", r.stderr.decode())
                    self.assertEqual(md5(img), before)


class PowerCut(unittest.TestCase):
    """The power is cut at every write of a conversion on the fault-injecting device: after
    each cut the device is the intact HFS Plus volume or a complete container."""

    def test_cut_at_every_write(self):
        if not hf.have_tools():
            self.skipTest("sleuthkit missing")
        with tempfile.TemporaryDirectory() as tmp:
            v = hf.Volume(block_size=4096, size=4 << 20, journal=True)
            d = v.mkdir(v.root, "d")
            files = {}
            for i in range(30):
                files["/d/f%02d" % i] = b"data%d" % i * 100
                v.file(d, "f%02d" % i, files["/d/f%02d" % i],
                       xattrs={"user.x": (b"v", "inline")} if i % 5 == 0 else {})
            files["/frag"] = pattern(40000, "frag")
            v.file(v.root, "frag", files["/frag"], fragments=10)
            v.symlink(v.root, "s", b"d/f01")
            v.hardlinks([(v.root, "h1"), (d, "h2")], data=b"z")
            src = os.path.join(tmp, "src.img")
            v.write(src)
            listing = hf.read_back(src)
            out = os.path.join(tmp, "out.img")
            r = run(CRASHSIM, src, "0", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            total = int(r.stdout.split()[1])
            self.assertGreater(total, 5)
            containers = intact = 0
            for cut in range(1, total + 1):
                with self.subTest(cut=cut):
                    r = run(CRASHSIM, src, str(cut), out)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b"cut", r.stdout)
                    if run(VERIFY, "-fdn", out).returncode == 0:
                        containers += 1
                        for path in ("/frag", "/d/f07", "/h1"):
                            rc, data = velkdev(out, "cat", path)
                            self.assertEqual(data, files.get(path, b"z"), path)
                        continue
                    intact += 1
                    self.assertEqual(hf.read_back(out), listing)
                    self.assertEqual(hf.icat(out, listing["frag"]), files["/frag"])
                    if cut % 8 == 1:
                        # A new run converts what the cut left.
                        r = run(MIGRATE, "-S", "-", out)
                        self.assertEqual(r.returncode, 0, r.stderr.decode()[-1500:])
                        self.assertEqual(run(VERIFY, "-fdn", out).returncode, 0)
            self.assertGreater(containers, 0)
            self.assertGreater(intact, 0)


def cprotect(major=5, pclass=3, key=b"K" * 40, flags=0, minor=0, key_len=None, cut=0):
    """A content-protection attribute: little-endian header of version 4 or 5, then the key."""
    n = len(key) if key_len is None else key_len
    if major == 4:
        head = struct.pack("<HHIII", 4, minor, flags, pclass, n) + b"\0" * 20
    else:
        head = struct.pack("<HHIIIHH", major, minor, flags, pclass, 0x1234, 1, n)
    data = head + key
    return data[:len(data) - cut] if cut else data


class ContentProtection(unittest.TestCase):
    """A volume marked content-protected becomes an encrypted volume; each content-protection
    attribute becomes a crypto-state record, and a bad one stops the conversion with the
    HFS Plus volume intact."""

    # (name, attribute (bytes, kind), exit status, text)
    ROWS = [
        ("version_5", (cprotect(), "inline"), 0, ""),
        ("version_4", (cprotect(major=4, pclass=2), "inline"), 0, ""),
        ("minor_version_repaired", (cprotect(minor=1), "inline"), 0, "incorrect version (1).  Try to repair"),
        ("key_too_long_repaired", (cprotect(key=b"k" * 200), "inline"), 0, "is too long (200).  Trying to repair."),
        ("not_inline", (cprotect(), "fork"), 1, "is not inline!  Conversion failed!"),
        ("bad_major", (cprotect(major=3), "inline"), 1, "incorrect version (3).  Conversion failed!"),
        ("dirty", (cprotect(flags=0x80), "inline"), 1, "is dirty.  Conversion failed!"),
        ("short_key", (cprotect(cut=10), "inline"), 1, "is too short.  Conversion failed!"),
        ("short_header", (cprotect(major=4)[:30], "inline"), 1, "is too short.  Conversion failed!"),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, attr, status, text in self.ROWS:
                with self.subTest(name):
                    v = hf.Volume(block_size=4096, size=8 << 20)
                    v.attributes_bits |= 1 << 30
                    d = v.mkdir(v.root, "d", xattrs={"com.tavix.system.cprotect": (cprotect(), "inline")})
                    v.file(d, "plain", b"no attribute")
                    v.file(d, "secret", pattern(20000, name), fragments=3,
                           xattrs={"com.tavix.system.cprotect": attr})
                    img = os.path.join(tmp, name + ".img")
                    v.write(img)
                    before = hf.read_back(img)
                    r = run(MIGRATE, "-v", "-S", "-", img)
                    out = (r.stdout + r.stderr).decode("utf-8", "replace")
                    self.assertEqual(r.returncode, status, out[-2000:])
                    self.assertIn(text, out)
                    if status:
                        # Still the same HFS Plus volume to an independent reader.
                        self.assertEqual(hf.read_back(img), before)
                        self.assertEqual(hf.icat(img, before["d/plain"]), b"no attribute")
                        continue
                    self.assertIn("velk_encrypted = true", out)
                    self.assertIn("        2 crypto state records", out.replace(",", ""))
                    v2 = run(VERIFY, "-fdn", img)
                    self.assertEqual(v2.returncode, 0, v2.stderr.decode()[-2000:])
                    self.assertEqual(velkdev(img, "cat", "/d/secret"), (0, pattern(20000, name)))
                    # The attribute itself is not carried over.
                    rc, _ = velkdev(img, "getxattr", "/d/secret", "com.tavix.system.cprotect")
                    self.assertNotEqual(rc, 0)


class DeferredSymlinks(unittest.TestCase):
    def test_targets_written_after_the_catalog_scan(self):
        # Targets in one extent are read after the scan, sorted by offset and several per
        # transfer; each link still gets its own target.
        with tempfile.TemporaryDirectory() as tmp:
            v = hf.Volume(block_size=4096, size=16 << 20)
            d = v.mkdir(v.root, "links")
            want = {}
            for i in range(600):
                t = (b"target-%d/" % i) * (1 + i % 7)
                want["/links/l%03d" % i] = t
                v.symlink(d, "l%03d" % i, t)
            img = os.path.join(tmp, "s.img")
            v.write(img)
            r = run(MIGRATE, "-v", "-S", "-", img)
            self.assertEqual(r.returncode, 0, r.stderr.decode()[-2000:])
            self.assertIn(b"Updating 600 symlinks", r.stdout)
            self.assertEqual(run(VERIFY, "-fdn", img).returncode, 0)
            cmds = "".join("stat %s\n" % p for p in sorted(want)).encode()
            out = run(VELKDEV, img, "batch", input=cmds).stdout.decode()
            got = [line[len("target "):] for line in out.splitlines() if line.startswith("target ")]
            self.assertEqual(got, [want[p].decode() for p in sorted(want)])


if __name__ == "__main__":
    import skipmain
    skipmain.main()