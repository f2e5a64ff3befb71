"""velkflip end to end: a container image inside a volume becomes that volume.

The inner image is made and filled through a real FUSE mount, copied without holes into an
outer volume through another mount, and flipped; the outer volume then shows the inner tree
(compared with the host's copy, extended attributes included) and passes velkverify. The
command-line refusals and the refused images need no mount. Mount tests are skipped where
FUSE mounts are not possible (no /dev/fuse, not root).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKFLIP = os.path.join(BUILD, "container-tools", "flip", "velkflip")
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKPOINT = os.path.join(BUILD, "container-tools", "point", "velkpoint")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")

USAGE = ("Usage:\n"
         "\tvelkflip -d <device> -s <slice> -n <image-name> [-S image-slice]\n"
         "\n"
         "-d: The path to the Velk device. This should be the container's device,\n"
         "    not an Velk filesystem device published by Drevan.\n"
         "\n"
         "-s: The slice number of the filesystem to be inverted in the given device.\n"
         "\n"
         "-n: The name of the image file in the filesystem's root directory.\n"
         "\n"
         "-S: The slice number of the filesystem to be inverted in the image.\n"
         "    (Optional. If unspecified, defaults to the first filesystem found.)\n"
         "\n")


class Root:
    """A device directory with an outer and an inner volume image and a mount point."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velkflip_e2e_")
        for d in ("var/log", "dev", "mnt", "src"):
            os.makedirs(os.path.join(self.path, d))
        self.env = dict(os.environ, ORVANE_ROOT=self.path)
        self.mounted = False

    def host(self, p):
        return os.path.join(self.path, p.lstrip("/"))

    def newfs(self, image, size):
        subprocess.run([VELKDEV, "newfs", self.host(image), size, "-"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def mount(self, image, *args):
        r = subprocess.run([VELKATTACH, *args, image, "/mnt"], env=self.env, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("velkattach failed %d: %s" % (r.returncode, r.stderr))
        self.mounted = True
        self.image = image

    def unmount(self):
        subprocess.run(["umount", self.host("/mnt")], check=True, timeout=60)
        self.mounted = False
        subprocess.run(["flock", self.host(self.image), "true"], check=True, timeout=120)

    def flip(self, *args):
        return subprocess.run([VELKFLIP, *args], env=self.env, capture_output=True, text=True,
                              timeout=300)

    def verify(self, image):
        return subprocess.run([VELKVERIFY, "-fdn", image], env=self.env, capture_output=True,
                              text=True, timeout=300)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.host("/mnt")], timeout=60)
            subprocess.run(["flock", self.host(self.image), "true"], timeout=120)
        shutil.rmtree(self.path, ignore_errors=True)


_fuse_works = None


def fuse_possible():
    global _fuse_works
    if _fuse_works is None:
        _fuse_works = False
        if (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
                and shutil.which("umount") and shutil.which("flock")):
            root = Root()
            try:
                root.newfs("/probe.img", "16m")
                root.mount("/probe.img")
                root.unmount()
                _fuse_works = True
            except AssertionError:
                pass
            finally:
                root.close()
    return _fuse_works


class CommandLineTest(unittest.TestCase):
    """Refusals decided before any device is opened: the message, the usage, status 22."""

    def test_refusals(self):
        root = Root()
        self.addCleanup(root.close)
        cases = [
            ([], ""),
            (["-h"], ""),
            (["-H"], ""),
            (["-x"], "-x: unknown flag.\n\n"),
            (["-d", "/a", "-d", "/b"], "-d only needs to be specified once.\n\n"),
            (["-n", "a", "-n", "b"], "-n only needs to be specified once.\n\n"),
            (["-s", "1", "-s", "2"], "-s only needs to be specified once.\n\n"),
            (["-S", "1", "-S", "2"], "-S only needs to be specified once.\n\n"),
            (["-d", "/a", "-s", "1"],
             "Specify the name of the image to invert with -n\n"
             "\t(Note: the image must be in the filesystem's root directory.)\n\n"),
            (["-n", "i", "-s", "1"], "Specify the Velk container device with -d\n\n"),
            (["-n", "i", "-d", "/a"], "Specify which filesystem slice to invert with -s\n\n"),
            (["-n", "i", "-d", "/a", "-s", "0"],
             "0 is an invalid slice number. Must be 1 or higher.\n\n"),
            (["-n", "i", "-d", "/a", "-s", "0x0"],
             "0 is an invalid slice number. Must be 1 or higher.\n\n"),
            (["-n", "i", "-d", "/a", "-s", "1", "-S", "0"],
             "0 is an invalid slice number. Must be 1 or higher.\n\n"),
            (["-n", "i", "-d", "/a", "-s", "1", "extra"], ""),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = root.flip(*args)
                self.assertEqual(r.returncode, 22)
                self.assertEqual(r.stderr, message + USAGE)


def fill_source(top):
    os.makedirs(os.path.join(top, "d/e"))
    with open(os.path.join(top, "a.txt"), "w") as f:
        f.write("hello\n")
    with open(os.path.join(top, "d/big"), "wb") as f:
        f.write(os.urandom(700000))
    with open(os.path.join(top, "d/e/deep.txt"), "w") as f:
        f.write("deep\n" * 1000)
    os.symlink("a.txt", os.path.join(top, "link"))
    os.link(os.path.join(top, "a.txt"), os.path.join(top, "d/hard"))
    os.setxattr(os.path.join(top, "a.txt"), "user.k", b"value")
    with open(os.path.join(top, "sparse"), "wb") as f:
        f.truncate(1 << 20)
        f.seek(300000)
        f.write(b"in the middle")


def summary(stderr, pattern):
    m = re.search(pattern, stderr)
    assert m, stderr
    return [int(x) for x in m.groups()]


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class FlipTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.close)
        self.src = self.root.host("/src")
        self.mnt = self.root.host("/mnt")

    def make_inner(self, size="16m"):
        fill_source(self.src)
        self.root.newfs("/inner.img", size)
        self.root.mount("/inner.img")
        subprocess.run(["cp", "-a", self.src + "/.", self.mnt], check=True)
        self.root.unmount()

    def make_outer(self, copy=None, size="64m"):
        """The outer volume with the inner image in its root; copy(mnt) puts it there."""
        self.root.newfs("/outer.img", size)
        self.root.mount("/outer.img")
        with open(os.path.join(self.mnt, "other.txt"), "w") as f:
            f.write("only in the outer volume\n")
        if copy:
            copy(self.mnt)
        else:
            subprocess.run(["cp", "--sparse=never", self.root.host("/inner.img"),
                            os.path.join(self.mnt, "inner.img")], check=True)
        self.root.unmount()

    def check_flipped(self):
        r = self.root.verify("/outer.img")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root.mount("/outer.img")
        d = subprocess.run(["diff", "-r", "--no-dereference", self.src, self.mnt],
                           capture_output=True, text=True)
        self.assertEqual(d.returncode, 0, d.stdout + d.stderr)
        self.assertEqual(os.getxattr(os.path.join(self.mnt, "a.txt"), "user.k"), b"value")
        self.assertEqual(os.stat(os.path.join(self.mnt, "a.txt")).st_nlink, 2)
        self.assertFalse(os.path.exists(os.path.join(self.mnt, "other.txt")))
        # The flipped volume takes changes like any other.
        with open(os.path.join(self.mnt, "after.txt"), "w") as f:
            f.write("written after the flip\n")
        self.root.unmount()
        r = self.root.verify("/outer.img")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_flip_shows_the_inner_tree(self):
        self.make_inner()
        self.make_outer()
        r = self.root.flip("-d", "/outer.img", "-s", "1", "-n", "inner.img")
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in ("*** Mounting outer volume (/outer.img s1)...\n",
                     "    inner.img: dstream_id=", "\n*** Success!\n"):
            self.assertIn(line, r.stderr)
        # The library's trace of a successful flip is in the program's log only.
        self.assertIsNone(re.search(r"(?m)^[A-Za-z_]\w*:\d+: ", r.stderr), r.stderr)
        with open(self.root.host("/var/log/velkflip.log")) as f:
            self.assertIn("sanity checking all nx state", f.read())
        freed, kept = summary(r.stderr, r"    Freed (\d+) data blocks and kept (\d+) data blocks\n")
        # The image's own container blocks and the outer file are freed; the inner files'
        # blocks are kept.
        self.assertGreater(freed, 2)
        self.assertGreaterEqual(kept, 700000 // 4096 + 3)
        self.check_flipped()

    def test_an_image_in_two_pieces_gives_split_extents(self):
        self.make_inner()
        img = self.root.host("/inner.img")
        size = os.path.getsize(img)

        def copy_in_two(mnt):
            with open(img, "rb") as f:
                data = f.read()
            with open(os.path.join(mnt, "inner.img"), "wb") as f:
                f.write(data[:size // 2])
            # A file written between the two halves takes the blocks after the first.
            with open(os.path.join(mnt, "between"), "wb") as f:
                f.write(b"x" * 4096 * 8)
            with open(os.path.join(mnt, "inner.img"), "ab") as f:
                f.write(data[size // 2:])

        self.make_outer(copy_in_two)
        r = self.root.flip("-d", "/outer.img", "-s", "0x1", "-n", "inner.img", "-S", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_flipped()

    def test_refused_images(self):
        self.make_inner()
        self.root.newfs("/outer.img", "64m")
        self.root.mount("/outer.img")
        # Only the image's first blocks are written: the rest, where its checkpoints and
        # records lie, is a hole.
        with open(self.root.host("/inner.img"), "rb") as f:
            head = f.read(4 * 4096)
        with open(os.path.join(self.mnt, "holey.img"), "wb") as f:
            f.write(head)
            f.truncate(os.path.getsize(self.root.host("/inner.img")))
        with open(os.path.join(self.mnt, "empty.img"), "w"):
            pass
        self.root.unmount()
        cases = [
            # The hole is met while the inner container is mounted: the mount's error.
            (["-n", "holey.img", "-s", "1"], 2,
             "Image file has a hole in it at logical_addr 32768 - holes aren't supported\n"),
            (["-n", "absent.img", "-s", "1"], 5,
             '-n: Couldn\'t find the specified image in root ("/absent.img")\n'),
            (["-n", "empty.img", "-s", "1"], 5, "File might be 0-length."),
            (["-n", "holey.img", "-s", "2"], 22, "-s: The given slice number (2) is invalid.\n"),
            (["-n", "holey.img", "-s", "101"], 22, "-s: The given slice number (101) is invalid.\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.root.flip("-d", "/outer.img", *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
        self.assertEqual(self.root.verify("/outer.img").returncode, 0)
        self.root.mount("/outer.img")
        self.assertEqual(sorted(os.listdir(self.mnt)), ["empty.img", "holey.img"])
        self.root.unmount()

    def test_inner_slot_and_outer_snapshots_are_checked(self):
        self.make_inner()
        self.make_outer()
        r = self.root.flip("-d", "/outer.img", "-s", "1", "-n", "inner.img", "-S", "2")
        self.assertEqual(r.returncode, 22, r.stderr)
        self.assertIn("-S: The given slice number (2) is invalid.\n", r.stderr)
        self.root.mount("/outer.img")
        p = subprocess.run([VELKPOINT, "-c", "s", "/mnt"], env=self.root.env, capture_output=True)
        self.assertEqual(p.returncode, 0)
        self.root.unmount()
        r = self.root.flip("-d", "/outer.img", "-s", "1", "-n", "inner.img")
        self.assertEqual(r.returncode, 22, r.stderr)
        self.assertIn("Snapshots exist in the outer volume - delete them before running velkflip\n",
                      r.stderr)
        self.assertEqual(self.root.verify("/outer.img").returncode, 0)


if __name__ == "__main__":
    import skipmain
    skipmain.main()