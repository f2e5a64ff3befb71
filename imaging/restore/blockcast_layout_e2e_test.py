"""blockcast's layout verbs (partition, freeze, thaw, adjust, restore --device) on real disks.

The loop-disk tests use an 8 GiB sparse backing file attached as a loop device (detached in
tearDown) and skip cleanly where loop devices cannot be made. The thaw layout rows run on
small file-backed disks and need no loop device. Independent checks: sgdisk -v and
sfdisk --json (the map), fsck.fat -n and blkid -p (the FAT retest), sleuthkit's fsstat and
icat (HFS Plus volumes and the customer's files against their original bytes), SEEK_DATA of
the sparse backing file (what was discarded), and a digest of the backing file before and
after every refusal.
"""
import hashlib
import json
import os
import plistxml
import shutil
import struct
import subprocess
import unittest

from devdir import DeviceDir

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
FIXTURE = os.path.join(BUILD, "imaging/hfsplus/hfsplus_fixture")
MKIMAGE = os.path.join(BUILD, "tests/support/imgfixture/img_mkimage")
PROGRAMS = {"/sbin/plusmake": "imaging/hfsplus/plusmake",
            "/sbin/plusverify": "imaging/hfsplus/plusverify",
            "/sbin/newfs_msdos": "imaging/msdos/newfs_msdos"}
MIB = 1 << 20
G = 2097152  # 1 GiB in sectors
HFS = "48465320-0000-4F52-8000-4F52564E4150"
KFS = "4B465320-0000-4F52-8000-4F52564E4150"
RECOVERY = "52454356-0000-4F52-8000-4F52564E4150"
BASIC = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"

TOOLS = ["losetup", "sgdisk", "sfdisk", "mkfs.fat", "fsck.fat", "blkid", "fsstat", "icat",
         "blockdev"]
MISSING = [t for t in TOOLS if not shutil.which(t)]


def need_tools(test):
    if MISSING:
        return unittest.skip("missing tools: %s" % " ".join(MISSING))(test)
    return test


def need_loops(test):
    if MISSING:
        return unittest.skip("missing tools: %s" % " ".join(MISSING))(test)
    if not DeviceDir.loop_devices_available():
        return unittest.skip("loop devices are not available on this machine")(test)
    return test


def digest(path):
    """SHA-256 of a sparse file's content: each data segment with its offset (holes read
    as zeros and are left out, so an 8 GiB disk is hashed in moments)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        off = 0
        while off < size:
            try:
                data = os.lseek(fd, off, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            f.seek(data)
            left = hole - data
            while left:
                chunk = f.read(min(left, 4 * MIB))
                # Zero runs hash like holes, so a discard that keeps the bytes compares equal.
                h.update(struct.pack("<Q", data + (hole - data - left)))
                h.update(hashlib.sha256(chunk).digest() if chunk.strip(b"\0") else b"z")
                left -= len(chunk)
            off = hole
    return h.hexdigest()


def data_segments(path, start, end):
    """The data segments of a sparse file that overlap bytes [start, end)."""
    out = []
    with open(path, "rb") as f:
        fd = f.fileno()
        off = start
        while off < end:
            try:
                data = os.lseek(fd, off, os.SEEK_DATA)
            except OSError:
                break
            if data >= end:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            out.append((data, min(hole, end)))
            off = hole
    return out


class Disks(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        # Detaches the loop devices even when a later step of setUp fails.
        self.addCleanup(self.dev.close)
        self.dev.write()
        for path, rel in PROGRAMS.items():
            self.dev.install(rel, path)
        self.disks = {}

    def env(self):
        return self.dev.env(time_scale=100)

    def run_tool(self, args, check=True):
        r = subprocess.run(args, capture_output=True, text=True, env=self.env(), timeout=300)
        if check:
            self.assertEqual(r.returncode, 0, " ".join(args) + "\n" + r.stdout + r.stderr)
        return r

    def blockcast(self, *args, status=None):
        r = self.run_tool([BLOCKCAST] + list(args), check=False)
        self.flush()
        if status is not None:
            self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        return r

    def flush(self):
        for node in self.disks.values():
            if node.startswith("/dev/loop"):
                subprocess.run(["blockdev", "--flushbufs", node], capture_output=True)

    def backing(self, n):
        return self.dev.host("tmp/disk%d.img" % n)

    def parts(self, n):
        r = subprocess.run(["sfdisk", "--json", self.backing(n)], capture_output=True, check=True)
        return json.loads(r.stdout)["partitiontable"]["partitions"]

    def sgdisk_clean(self, n):
        r = subprocess.run(["sgdisk", "-v", self.backing(n)], capture_output=True, text=True)
        self.assertIn("No problems found", r.stdout, r.stdout)

    def icat(self, n, part_start, cnid):
        r = subprocess.run(["icat", "-o", str(part_start), self.backing(n), str(cnid)],
                           capture_output=True, check=True)
        return r.stdout

    def add_file(self, node, name, data, block=0):
        src = self.dev.host("tmp/%s.src" % name)
        with open(src, "wb") as f:
            f.write(data)
        args = [FIXTURE, "addfile", node, name, src] + ([str(block)] if block else [])
        return int(self.run_tool(args).stdout.strip())


@need_loops
class LoopLayout(Disks):
    """An 8 GiB loop disk: a 200 MiB EFI partition and the customer's HFS Plus partition
    holding a file near its start and one far beyond the shrunk end."""

    def setUp(self):
        super().setUp()
        self.disks[2] = self.dev.add_disk(2, 8192, [(200, "EF00", "EFI"), (0, HFS, "Customer")])
        self.run_tool([os.path.join(BUILD, PROGRAMS["/sbin/plusmake"]), "-v", "Cust", "-J",
                       "/dev/disk2s2"])
        self.cust = self.parts(2)[1]
        self.low = os.urandom(3 * MIB + 17)
        self.far = os.urandom(7 * MIB + 5)
        self.low_id = self.add_file("/dev/disk2s2", "low.bin", self.low)
        self.far_id = self.add_file("/dev/disk2s2", "far.bin", self.far,
                                    block=self.cust["size"] // 8 - 4000)

    def files_intact(self):
        start = self.parts(2)[1]["start"]
        self.assertEqual(self.icat(2, start, self.low_id), self.low)
        self.assertEqual(self.icat(2, start, self.far_id), self.far)

    def freeze(self):
        r = self.blockcast("freeze", "--target", "/dev/disk2s2", "--testsize", "1g", status=0)
        self.assertIn("\tChecking disk", r.stdout)
        self.assertEqual(r.stdout.strip().splitlines()[-1], "/dev/disk2s3")
        return r

    def expected_n(self):
        size = self.cust["size"]
        n = size - 3 * G
        return n - n % 8

    def test_partition_verb_lays_out_and_formats_the_test_partitions(self):
        # The far file blocks the partition verb (it does not shrink): no room, unchanged.
        before = digest(self.backing(2))
        r = self.blockcast("partition", "--target", "/dev/disk2", status=1)
        self.assertIn("No space left on device", r.stderr + r.stdout)
        self.assertEqual(digest(self.backing(2)), before)
        # Without it the layout is written.
        self.dev.close()
        self.setUp_without_far()
        r = self.blockcast("partition", "--target", "/dev/disk2", status=0)
        self.assertEqual(r.stdout.strip().splitlines()[-1], "/dev/disk2s3")
        p = self.parts(2)
        n = self.expected_n()
        rest = self.cust["size"] - n - 3 * G
        self.assertEqual([(q["type"], q.get("name")) for q in p[1:]],
                         [(KFS, "Customer"), (HFS, "Test"), (BASIC, "Retest"), (KFS, "Recovery")])
        self.assertEqual([q["size"] for q in p[1:]], [n, G, G, G + rest])
        self.assertEqual(p[2]["start"], self.cust["start"] + n)
        for q in p[1:]:
            self.assertEqual(q["start"] % 8, 0)
            self.assertEqual(q["start"] + q["size"], (p[p.index(q) + 1]["start"]
                                                       if q is not p[-1] else q["start"] + q["size"]))
        self.sgdisk_clean(2)
        layout = subprocess.run(["sgdisk", "-p", self.backing(2)], capture_output=True,
                                text=True).stdout
        for name in ("Customer", "Test", "Retest", "Recovery"):
            self.assertIn(name, layout)
        # The volumes, read by independent tools.
        retest = p[3]
        loop = subprocess.run(["losetup", "--find", "--show", "-r", "-o",
                               str(retest["start"] * 512), "--sizelimit",
                               str(retest["size"] * 512), self.backing(2)],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.dev.loops.append(loop)
        fsck = subprocess.run(["fsck.fat", "-n", loop], capture_output=True, text=True)
        self.assertEqual(fsck.returncode, 0, fsck.stdout + fsck.stderr)
        blk = subprocess.run(["blkid", "-p", loop], capture_output=True, text=True).stdout
        self.assertIn('LABEL="DIAG"', blk)
        blk = subprocess.run(["blkid", "-p", "-O", str(p[2]["start"] * 512), self.backing(2)],
                             capture_output=True, text=True).stdout
        self.assertIn('TYPE="hfsplus"', blk)
        self.assertIn('LABEL="DizUviz"', blk)
        for q, label in ((p[2], "DizUviz"), (p[4], "Recovery")):
            st = subprocess.run(["fsstat", "-o", str(q["start"]), self.backing(2)],
                                capture_output=True, text=True)
            self.assertIn("Volume Name: %s" % label, st.stdout, st.stderr)
        self.assertEqual(self.icat(2, p[1]["start"], self.low_id), self.low)
        # A disk already partitioned for test is refused and left alone.
        before = digest(self.backing(2))
        self.blockcast("partition", "--target", "/dev/disk2", status=1)
        self.assertEqual(digest(self.backing(2)), before)

    def setUp_without_far(self):
        Disks.setUp(self)
        self.disks[2] = self.dev.add_disk(2, 8192, [(200, "EF00", "EFI"), (0, HFS, "Customer")])
        self.run_tool([os.path.join(BUILD, PROGRAMS["/sbin/plusmake"]), "-v", "Cust", "-J",
                       "/dev/disk2s2"])
        self.cust = self.parts(2)[1]
        self.low_id = self.add_file("/dev/disk2s2", "low.bin", self.low)

    def test_freeze_moves_data_down_and_plain_thaw_gives_everything_back(self):
        self.freeze()
        p = self.parts(2)
        self.assertEqual((p[1]["type"], p[1]["size"]), (KFS, self.expected_n()))
        self.files_intact()
        self.sgdisk_clean(2)
        test, retest, rec = p[2], p[3], p[4]
        # Stale bytes in the customer's free tail, below the test partition: discarded.
        tail = (test["start"] - 2048) * 512
        with open(self.disks[2], "r+b") as f:
            f.seek(tail)
            f.write(os.urandom(MIB))
        self.flush()
        r = self.blockcast("thaw", "--target", "/dev/disk2s3", "--nolxconvert", status=0)
        self.assertIn("Fsck customer ....10....20", r.stdout)
        q = self.parts(2)
        self.assertEqual(len(q), 2)
        self.assertEqual((q[1]["type"], q[1]["start"], q[1]["size"]),
                         (HFS, self.cust["start"], self.cust["size"]))
        self.sgdisk_clean(2)
        self.files_intact()
        verify = self.run_tool([os.path.join(BUILD, PROGRAMS["/sbin/plusverify"]), "-n",
                                "/dev/disk2s2"], check=False)
        self.assertEqual(verify.returncode, 0, verify.stdout)
        # The customer's free tail and the recovery (but for its last block, where the
        # customer's alternate header now lies) were discarded; the FAT retest's head was not
        # zero, so the retest stayed.
        b = self.backing(2)
        self.assertEqual(data_segments(b, tail, tail + MIB), [])
        end = (rec["start"] + rec["size"]) * 512
        self.assertEqual(data_segments(b, rec["start"] * 512, end - 8192), [])
        self.assertNotEqual(data_segments(b, retest["start"] * 512, retest["start"] * 512 + 16384), [])

    def test_thaw_keeping_the_recovery_leaves_the_gpt_gap(self):
        self.freeze()
        rec = self.parts(2)[4]
        r = self.blockcast("thaw", "--target", "/dev/disk2s3", "--nolxconvert", "--recovery",
                           "--puppetstrings", "--verbose", status=0)
        self.assertIn("PSTT\t0\t100\tstart fsck customer", r.stdout)
        # plusverify's messages, their "%@" filled from the next line, as status lines.
        self.assertIn("XSTA\tThe volume Cust appears to be OK.", r.stdout)
        self.assertIn("XSTA\tThe volume Recovery appears to be OK.", r.stdout)
        self.assertIn("PSTP\t100\t100\tstop fsck recovery", r.stdout)
        self.assertEqual(r.stdout.count("PINF\t"), 100)  # fifty for each check
        self.assertIn("XSTA\tfsck recovery", r.stdout)
        q = self.parts(2)
        self.assertEqual(len(q), 3)
        self.assertEqual(q[1]["start"] + q[1]["size"] + 262144, rec["start"])
        self.assertEqual((q[1]["type"], q[2]["type"], q[2].get("name")), (HFS, RECOVERY, "Recovery"))
        self.assertEqual((q[2]["start"], q[2]["size"]), (rec["start"], rec["size"]))
        self.sgdisk_clean(2)
        self.files_intact()
        st = subprocess.run(["fsstat", "-o", str(rec["start"]), self.backing(2)],
                            capture_output=True, text=True)
        self.assertIn("Volume Name: Recovery", st.stdout)

    def test_modify_recovery(self):
        self.freeze()
        before = digest(self.backing(2))
        p = self.parts(2)
        self.blockcast("thaw", "--target", "/dev/disk2s3", "--modifyrecovery", "max", status=0)
        self.assertEqual(digest(self.backing(2)), before)
        r = self.blockcast("thaw", "--target", "/dev/disk2s3", "--modifyrecovery", "4g", status=1)
        self.assertIn("No space left on device", r.stdout + r.stderr)
        self.assertEqual(digest(self.backing(2)), before)
        rec = p[4]
        with open(self.backing(2), "rb") as f:
            f.seek(rec["start"] * 512)
            head = f.read(128 * 1024)
        self.blockcast("thaw", "--target", "/dev/disk2s3", "--modifyrecovery", "768m", status=0)
        q = self.parts(2)
        end = rec["start"] + rec["size"]
        self.assertEqual((q[4]["start"], q[4]["size"], q[4]["type"], q[4].get("name")),
                         (end - 1572864, 1572864, KFS, "Recovery"))
        strip = lambda ps: [(x["start"], x["size"], x["type"], x.get("name")) for x in ps]
        self.assertEqual(strip(q[:4]), strip(p[:4]))
        with open(self.backing(2), "rb") as f:
            f.seek((end - 1572864) * 512)
            self.assertEqual(f.read(128 * 1024), head)
        self.sgdisk_clean(2)

    def test_default_thaw_refuses_before_writing(self):
        self.freeze()
        before = digest(self.backing(2))
        r = self.blockcast("thaw", "--target", "/dev/disk2s3", status=1)
        self.assertIn("Thawing failed: Operation not supported", r.stdout + r.stderr)
        self.assertEqual(digest(self.backing(2)), before)

    def test_thaw_refuses_a_mounted_customer_volume(self):
        self.freeze()
        with open(self.dev.host("mount-table.plist"), "wb") as f:
            plistxml.dump({"mounts": [{"device": "/dev/disk2s2", "path": "/Volumes/Cust", "type": "hfs",
                                       "read-only": True}]}, f)
        before = digest(self.backing(2))
        r = self.blockcast("thaw", "--target", "/dev/disk2s3", "--nolxconvert", status=1)
        self.assertIn("Can't thaw because customer partition is mounted.", r.stderr + r.stdout)
        r = self.blockcast("thaw", "--target", "/dev/disk2s3", "--nolxconvert",
                           "--puppetstrings", status=1)
        self.assertIn("XERR\tMounted volume!", r.stdout)
        self.assertEqual(digest(self.backing(2)), before)

    def test_adjust_changes_only_the_type(self):
        self.freeze()
        strip = lambda ps: [(x["start"], x["size"], x.get("name"), x.get("uuid")) for x in ps]
        p = self.parts(2)
        r = self.blockcast("adjust", "--target", "/dev/disk2s3", "--settype", "hide", status=0)
        self.assertIn("Adjust completed successfully", r.stdout)
        q = self.parts(2)
        self.assertEqual(strip(q), strip(p))
        self.assertEqual([x["type"] for x in q], [p[0]["type"], KFS, KFS, BASIC, KFS])
        self.blockcast("adjust", "--target", "/dev/disk2s3", "--settype", "show", status=0)
        self.assertEqual([x["type"] for x in self.parts(2)], [x["type"] for x in p])
        self.sgdisk_clean(2)
        before = digest(self.backing(2))
        r = self.blockcast("adjust", "--target", "/dev/disk2", status=1)
        self.assertIn("Volume adjustment failed: Operation not supported", r.stdout + r.stderr)
        self.assertEqual(digest(self.backing(2)), before)

    def test_refusals_leave_the_disk_unchanged(self):
        raw = self.dev.host("tmp/src.raw")
        with open(raw, "wb") as f:
            f.truncate(64 * MIB)
        subprocess.run(["sgdisk", "-n", "1:0:0", "-t", "1:AF00", raw], check=True,
                       capture_output=True)
        subprocess.run([MKIMAGE, raw, self.dev.host("tmp/src.img")], check=True,
                       capture_output=True)
        small = self.dev.add_disk(3, 5120, [(0, HFS, "Customer")])
        self.disks[3] = small
        self.run_tool([os.path.join(BUILD, PROGRAMS["/sbin/plusmake"]), "/dev/disk3s1"])

        def damage_map():
            with open(self.disks[2], "r+b") as f:
                f.seek(512 + 16)
                f.write(b"\xde\xad\xbe\xef")
            self.flush()

        rows = [
            ("partition on a partition", 2, None, ["partition", "--target", "/dev/disk2s2"], 66,
             "not a block or character device"),
            ("customer partition under 5 GiB", 3, None, ["partition", "--target", "/dev/disk3"], 1,
             "No space left on device"),
            ("device restore reads the source map and stops", 2, None,
             ["restore", "--device", "--source", "/tmp/src.img", "--target", "/dev/disk2",
              "--noprompt"], 1, "Device restore failed - Operation not supported."),
            ("freeze of a whole disk", 2, None, ["freeze", "--target", "/dev/disk2"], 1,
             "Operation not supported"),
            ("thaw of a whole disk", 2, None, ["thaw", "--target", "/dev/disk2", "--nolxconvert"],
             1, "Thawing failed"),
            ("damaged map", 2, damage_map, ["partition", "--target", "/dev/disk2"], 1,
             "Could not repartition target"),
        ]
        for what, disk, prepare, args, status, text in rows:
            with self.subTest(what):
                if prepare:
                    prepare()
                before = digest(self.backing(disk))
                r = self.blockcast(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)
                self.assertEqual(digest(self.backing(disk)), before)


@need_tools
class ThawLayoutRows(Disks):
    """Thaw on small file-backed disks laid out the way freeze leaves them."""

    SIZES = (40, 16, 16)  # customer, test, retest in MiB; the recovery takes the rest

    def make(self, scheme, recovery_hfs, retest_head_zero, disk_mib=96):
        path = self.dev.host("tmp/disk4.img")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(disk_mib * MIB)
        c, t, r = (s * 2048 for s in self.SIZES)
        start = 2048
        if scheme == "MBR":
            rec = disk_mib * 2048 - (start + c + t + r)
            script = "label: dos\n" + "".join(
                "start=%d, size=%d, type=%s\n" % (o, s, ty) for o, s, ty in
                ((start, c, "39"), (start + c, t, "af"), (start + c + t, r, "c"),
                 (start + c + t + r, rec, "39")))
            subprocess.run(["sfdisk", path], input=script.encode(), check=True,
                           capture_output=True)
        else:
            subprocess.run(["sgdisk", "-n", "1:0:+40M", "-t", "1:" + KFS, "-c", "1:Customer",
                            "-n", "2:0:+16M", "-t", "2:" + HFS, "-c", "2:Test",
                            "-n", "3:0:+16M", "-t", "3:" + BASIC, "-c", "3:Retest",
                            "-n", "4:0:0", "-t", "4:" + KFS, "-c", "4:Recovery", path],
                           check=True, capture_output=True)
        for name in ("disk4", "rdisk4"):
            link = self.dev.host("dev/" + name)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(path, link)
        mk = os.path.join(BUILD, PROGRAMS["/sbin/plusmake"])
        self.run_tool([mk, "-v", "Cust", "/dev/disk4s1"])
        self.run_tool([mk, "-v", "DizUviz", "/dev/disk4s2"])
        if recovery_hfs:
            self.run_tool([mk, "-v", "Recovery", "/dev/disk4s4"])
        p = self.parts(4)
        # The retest: a head of zeros or a FAT head, and data further in either way.
        with open(path, "r+b") as f:
            if not retest_head_zero:
                f.seek(p[2]["start"] * 512)
                f.write(b"\xeb\x3c\x90MSDOS5.0" + os.urandom(500))
            f.seek(p[2]["start"] * 512 + 1 * MIB)
            f.write(os.urandom(4096))
        self.data = os.urandom(2 * MIB + 3)
        self.file_id = self.add_file("/dev/disk4s1", "keep.bin", self.data)
        return path, p

    def test_rows(self):
        rows = [
            # what, scheme, recovery HFS, retest head zero, options, kept recovery type
            ("MBR, recovery with HFS Plus at the media end kept as Tavix_Boot", "MBR", True,
             False, [], "ab"),
            ("MBR, recovery without HFS Plus erased", "MBR", False, False, [], None),
            ("GPT, --recovery without HFS Plus erased as a plain thaw", "GPT", False, True,
             ["--recovery"], None),
        ]
        for what, scheme, rec_hfs, zero_head, opts, kept in rows:
            with self.subTest(what):
                path, p = self.make(scheme, rec_hfs, zero_head)
                cust, retest, rec = p[0], p[2], p[3]
                self.assertEqual(cust["type"], "39" if scheme == "MBR" else KFS)
                r = self.blockcast("thaw", "--target", "/dev/disk4s2", "--nolxconvert", *opts,
                                   status=0)
                q = self.parts(4)
                if kept:
                    self.assertEqual(len(q), 2)
                    self.assertEqual(q[1]["type"], kept)
                    self.assertEqual((q[1]["start"], q[1]["size"]), (rec["start"], rec["size"]))
                    self.assertEqual(q[0]["start"] + q[0]["size"], rec["start"])
                    self.assertIn("Fsck recovery", r.stdout)
                else:
                    self.assertEqual(len(q), 1)
                    self.assertEqual(q[0]["start"] + q[0]["size"], rec["start"] + rec["size"])
                self.assertEqual(q[0]["type"], "af" if scheme == "MBR" else HFS)
                self.assertEqual(self.icat(4, q[0]["start"], self.file_id), self.data)
                # An all-zero retest head: the whole retest is discarded; otherwise it stays.
                inside = data_segments(path, retest["start"] * 512 + MIB,
                                       retest["start"] * 512 + MIB + 4096)
                self.assertEqual(inside == [], zero_head)
                if scheme == "GPT":
                    self.sgdisk_clean(4)

    def test_a_customer_volume_that_fails_its_check(self):
        path, p = self.make("GPT", False, False)
        base = p[0]["start"] * 512
        with open(path, "r+b") as f:
            f.seek(base + 1024)
            hdr = f.read(512)
            cat = struct.unpack(">I", hdr[272 + 16:272 + 20])[0]
            leaf = base + cat * 4096 + 8192  # the catalog's first leaf (8 KiB nodes)
            f.seek(leaf + 14)
            key_len = struct.unpack(">H", f.read(2))[0]
            f.seek(leaf + 14 + 2 + key_len)
            f.write(b"\x00\x09")  # a record type no volume has
        r = self.blockcast("thaw", "--target", "/dev/disk4s2", "--nolxconvert", status=1)
        self.assertIn("Customer partition failed to verify", r.stdout + r.stderr)
        self.assertIn("Thawing failed: Device not configured", r.stdout + r.stderr)
        # The new layout stays written.
        self.assertEqual(len(self.parts(4)), 1)

    def test_thaw_needs_a_slice_and_a_known_layout(self):
        path, p = self.make("GPT", True, False)
        before = digest(path)
        rows = [("/dev/disk4", "Thawing failed: error -43"), ("/dev/disk4s1", "Thawing failed")]
        for target, text in rows:
            with self.subTest(target):
                r = self.blockcast("thaw", "--target", target, "--nolxconvert", status=1)
                self.assertIn(text, r.stdout + r.stderr)
                self.assertEqual(digest(path), before)


if __name__ == "__main__":
    import skipmain
    skipmain.main()