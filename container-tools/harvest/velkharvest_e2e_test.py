"""velkharvest end to end: the metadata of a container on a loop device, as a sparse bundle
and as a framed stream.

dev/disk1 is a loop device with a container made by velkmake and filled through a FUSE mount
(a snapshot keeps some file data that the live tree no longer has). The bundle's property
list is read with plistlib; the reassembled bands hold the container's own bytes wherever they
hold anything, no block of file data, and form an image that velkverify passes. The stream
carries the same bytes. Tests that need loop devices or FUSE mounts are skipped without them.
"""
import os
import plistlib
import re
import shutil
import stat
import subprocess
import unittest

from devdir import DeviceDir

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKHARVEST = os.path.join(BUILD, "container-tools", "harvest", "velkharvest")
VELKMAKE = os.path.join(BUILD, "container-tools", "make", "velkmake")
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKPOINT = os.path.join(BUILD, "container-tools", "point", "velkpoint")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")

BAND = 8388608
BLOCK = 4096
MARK = b"FILE-DATA-MARK:"
KEYS = ["YkBundleInfoDictionaryVersion", "band-size", "bundle-backingstore-version",
        "diskimage-bundle-type", "size"]


def data_block(n):
    """A block of file data, recognisable anywhere."""
    return (MARK + b"%08d:" % n).ljust(BLOCK, b"d")


class Disk:
    """A device directory whose dev/disk1 is a loop device holding a filled container."""

    def __init__(self, size_mib=64, make_args=()):
        self.dev = DeviceDir()
        self.dev.add_disk(1, size_mib, loop=True)
        self.dev.install("container-tools/attach/velkattach", "/sbin/velkattach")
        os.makedirs(self.dev.host("var/tmp"), exist_ok=True)
        os.makedirs(self.dev.host("out"), exist_ok=True)
        self.dev.write()
        self.env = self.dev.env()
        r = self.run(VELKMAKE, *make_args, "-v", "Data", "/dev/disk1")
        assert r.returncode == 0, r.stderr

    def run(self, *args, text=True):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=text,
                              stdin=subprocess.DEVNULL, timeout=300)

    def host(self, p):
        return self.dev.host(p.lstrip("/"))

    def fill(self):
        """Files whose blocks are all marked; a snapshot keeps one that is then removed."""
        r = self.run(VELKATTACH, "disk1s1", "/mnt1")
        if r.returncode != 0:
            return False
        mnt = self.host("/mnt1")
        try:
            n = 0
            os.makedirs(os.path.join(mnt, "dir/sub"))
            for name, blocks in (("a", 3), ("dir/b", 40), ("dir/sub/c", 300)):
                with open(os.path.join(mnt, name), "wb") as f:
                    for _ in range(blocks):
                        f.write(data_block(n))
                        n += 1
            os.setxattr(os.path.join(mnt, "a"), "user.note", b"metadata")
            with open(os.path.join(mnt, "gone"), "wb") as f:
                for _ in range(50):
                    f.write(data_block(n))
                    n += 1
            r = self.run(VELKPOINT, "-c", "keep", "/mnt1")
            assert r.returncode == 0, r.stderr
            os.unlink(os.path.join(mnt, "gone"))
        finally:
            subprocess.run(["umount", mnt], timeout=60)
            subprocess.run(["flock", self.host("/dev/disk1"), "true"], timeout=120)
        return True

    def container(self):
        with open(self.host("/dev/disk1"), "rb") as f:
            return f.read()

    def close(self):
        self.dev.close()


def reassemble(size, bands):
    """The image of a bundle's bands ({band number: bytes})."""
    image = bytearray(size)
    for n, data in bands.items():
        image[n * BAND:n * BAND + len(data)] = data
    return bytes(image)


def bundle_bands(path):
    bands = {}
    for name in os.listdir(os.path.join(path, "bands")):
        assert re.fullmatch(r"[0-9a-f]+", name) and (name == "0" or name[0] != "0"), name
        with open(os.path.join(path, "bands", name), "rb") as f:
            bands[int(name, 16)] = f.read()
    return bands


def parse_stream(out):
    """(create line fields, {band: bytes}) of a framed stream."""
    m = re.match(rb'> create_sparse_bundle name="([^"]*)" band-size=(\d+) size=(\d+)\n', out)
    assert m, out[:200]
    pos = m.end()
    bands = {}
    while pos < len(out):
        w = re.compile(rb'> write_band bundle="([^"]*)" band_num=(\d+) offset=(\d+) size=(\d+)\n'
                       rb'> data binary (\d+)\n').match(out, pos)
        assert w, out[pos:pos + 200]
        assert w.group(1) == m.group(1)
        band, off, size = int(w.group(2)), int(w.group(3)), int(w.group(4))
        assert int(w.group(5)) == size and off + size <= BAND
        pos = w.end()
        data = out[pos:pos + size]
        pos += size
        buf = bytearray(bands.get(band, b""))
        if len(buf) < off + size:
            buf.extend(bytes(off + size - len(buf)))
        buf[off:off + size] = data
        bands[band] = bytes(buf)
    return m.groups(), bands


class CommandLineTest(unittest.TestCase):
    """Refusals need no container: the usage and status 22, and nothing is made."""

    def test_refusals(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        os.makedirs(dev.host("var/tmp"), exist_ok=True)
        with open(dev.host("dev/disk9"), "w"):
            pass
        with open(dev.host("plain"), "w"):
            pass
        dev.write()
        for args in ([], ["-o", "/var/tmp"], ["-d", "disk9"], ["-d", "/dev/nothing"],
                     ["-d", "/plain"]):
            with self.subTest(args=args):
                r = subprocess.run([VELKHARVEST, *args], env=dev.env(), capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 22, r.stderr)
                self.assertIn("Usage : velkharvest -d <disk> [-m <velk mount path>] "
                              "[-o <output directory>]\n", r.stderr)
                self.assertIn("\t-o: <output directory> where metadata sparsebundle will be "
                              "created\n", r.stderr)
        self.assertEqual(os.listdir(dev.host("var/tmp")), [])
        self.assertEqual([n for n in os.listdir(dev.host("tmp")) if n.startswith("velkharvest")], [])


@unittest.skipUnless(DeviceDir.loop_devices_available() and os.access("/dev/fuse", os.W_OK),
                     "loop devices or FUSE mounts are not available here")
class HarvestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.disk = Disk()
        if not cls.disk.fill():
            cls.disk.close()
            raise unittest.SkipTest("FUSE mounts are not possible here")

    def setUp(self):
        self.image = self.disk.container()

    def no_mount_directory_left(self):
        return [n for n in os.listdir(self.disk.host("/tmp")) if n.startswith("velkharvest")]

    @classmethod
    def tearDownClass(cls):
        cls.disk.close()

    def harvest(self, *args, text=True):
        return self.disk.run(VELKHARVEST, "-d", "disk1", *args, text=text)

    def check_bytes(self, harvested):
        """Only metadata: the container's bytes or zeros, no file data, and a checkable image."""
        image = self.image
        self.assertEqual(len(harvested), len(image))
        present = 0
        for off in range(0, len(image), BLOCK):
            got = harvested[off:off + BLOCK]
            if got == bytes(BLOCK):
                continue
            present += 1
            self.assertEqual(got, image[off:off + BLOCK], "block %d" % (off // BLOCK))
            self.assertNotIn(MARK, got, "file data in block %d" % (off // BLOCK))
        # The file data of the live tree and of the snapshot, and the free space, are absent.
        self.assertGreater(present, 4)
        self.assertLess(present, len(image) // BLOCK // 4)
        # Every block of metadata is there: the harvested image is a container that checks clean.
        copy = self.disk.host("/harvested.img")
        with open(copy, "wb") as f:
            f.write(harvested)
        try:
            r = self.disk.run(VELKVERIFY, "-fdn", "/harvested.img")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        finally:
            os.remove(copy)

    def test_bundle(self):
        out = self.disk.host("/out")
        r = self.harvest("-o", "/out", "-o", "/elsewhere")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = os.listdir(out)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^velkharvest-\d+\.sparsebundle$")
        path = os.path.join(out, names[0])
        try:
            self.assertEqual(sorted(os.listdir(path)), ["Info.bckup", "Info.plist", "bands", "token"])
            with open(os.path.join(path, "Info.plist"), "rb") as f:
                raw = f.read()
            with open(os.path.join(path, "Info.bckup"), "rb") as f:
                self.assertEqual(f.read(), raw)
            info = plistlib.loads(raw)
            self.assertEqual(list(info), KEYS)
            self.assertEqual(info, {"YkBundleInfoDictionaryVersion": "6.0", "band-size": BAND,
                                    "bundle-backingstore-version": 1,
                                    "diskimage-bundle-type": "com.tavix.diskimage.sparsebundle",
                                    "size": len(self.image)})
            self.assertEqual(os.path.getsize(os.path.join(path, "token")), 0)
            # Decrypted metadata is kept from other users.
            for p in (path, os.path.join(path, "bands")):
                self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o700, p)
            for d, _, files in os.walk(path):
                for n in files:
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, n)).st_mode), 0o600, n)
            harvested = reassemble(len(self.image), bundle_bands(path))
            self.check_bytes(harvested)
        finally:
            shutil.rmtree(path, ignore_errors=True)
        # The default mount directory is gone again, and nothing stays mounted.
        self.assertEqual(self.no_mount_directory_left(), [])
        self.assertEqual(self.disk.container(), self.image)

    def test_stream_gives_the_same_bytes(self):
        r = self.harvest("-s", "-o", "/out", text=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        (name, band_size, size), bands = parse_stream(r.stdout)
        self.assertRegex(name.decode(), r"^<DIR>/velkharvest-\d+\.sparsebundle$")
        self.assertEqual((int(band_size), int(size)), (BAND, len(self.image)))
        self.check_bytes(reassemble(len(self.image), bands))
        self.assertEqual(os.listdir(self.disk.host("/out")), [])
        self.assertEqual(os.listdir(self.disk.host("/var/tmp")), [])

    def test_mount_point_given_with_m(self):
        os.makedirs(self.disk.host("/harvest-mnt"))
        r = self.harvest("-m", "/harvest-mnt", "-s", text=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        # The mount point is unmounted and removed, as the default one is.
        self.assertFalse(os.path.exists(self.disk.host("/harvest-mnt")))

    def test_a_failed_mount_leaves_nothing(self):
        # A volume mounted elsewhere keeps the read-only view away: the run fails and removes
        # its bundle and mount directory.
        r = self.disk.run(VELKATTACH, "disk1s1", "/mnt2")
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            r = self.harvest("-o", "/out")
            self.assertEqual(r.returncode, 5, r.stderr)
            self.assertIn("velkattach @ /tmp/velkharvest_", r.stderr)
            self.assertIn("failed to create slurper context\n", r.stderr)
        finally:
            subprocess.run(["umount", self.disk.host("/mnt2")], timeout=60)
            subprocess.run(["flock", self.disk.host("/dev/disk1"), "true"], timeout=120)
        self.assertEqual(os.listdir(self.disk.host("/out")), [])
        self.assertEqual(self.no_mount_directory_left(), [])


@unittest.skipUnless(DeviceDir.loop_devices_available() and os.access("/dev/fuse", os.W_OK),
                     "loop devices or FUSE mounts are not available here")
class EncryptedVolumeTest(HarvestTest):
    """A volume made with -P: its object map's blocks are read under its conversion context,
    and the result is the same metadata-only image."""

    @classmethod
    def setUpClass(cls):
        cls.disk = Disk(make_args=("-P",))
        if not cls.disk.fill():
            cls.disk.close()
            raise unittest.SkipTest("FUSE mounts are not possible here")

    # The runs above, on the encrypted volume; the failure paths need no second run.
    test_mount_point_given_with_m = None
    test_a_failed_mount_leaves_nothing = None


@unittest.skipUnless(DeviceDir.loop_devices_available() and os.access("/dev/fuse", os.W_OK),
                     "loop devices or FUSE mounts are not available here")
class DamagedContainerTest(unittest.TestCase):
    def test_a_checksum_mismatch_is_logged_and_the_object_used(self):
        disk = Disk(size_mib=32)
        self.addCleanup(disk.close)
        # A byte of block 0 beyond the superblock's fields, inside what its checksum covers.
        with open(disk.host("/dev/disk1"), "r+b") as f:
            f.seek(BLOCK - 8)
            b = f.read(1)
            f.seek(BLOCK - 8)
            f.write(bytes([b[0] ^ 0xff]))
        r = disk.run(VELKHARVEST, "-d", "disk1", "-s", text=False)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, err)
        # The run succeeds: the library's lines are in the program's log, not on the terminal.
        self.assertNotIn("failed: cksum", err)
        with open(disk.host("/var/log/velkharvest.log")) as f:
            self.assertRegex(f.read(), r"failed: cksum 0x[0-9a-f]{16}, oid 0x1, type 0x")
        (_, _, size), bands = parse_stream(r.stdout)
        self.assertEqual(int(size), 32 << 20)
        self.assertIn(0, bands)


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)