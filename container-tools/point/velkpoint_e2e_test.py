"""velkpoint end to end: snapshots of a real FUSE mount of a volume image.

The command-line checks come with their messages and statuses before anything is opened;
create, list (over several listing batches), rename, delete and revert work through the
mounted volume, a revert takes place at the next mount, and the image passes velkverify
afterwards. Mount tests are skipped where FUSE mounts are not possible (no /dev/fuse, not root).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKPOINT = os.path.join(BUILD, "container-tools", "point", "velkpoint")
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")

WARNING = ("WARNING: You are using velkpoint utility on pre-release version of the \n"
           "Tavix File System called Velk which is meant for evaluation and development \n"
           "purposes only. Please note that velkpoint may be removed in a future\n"
           "release and should only be used for testing.\n")
USAGE_FIRST = ("velkpoint [-l]|[-c <snapshot name>]|[-d <snapshot name>]|[-b <revert to snapshot>]|"
               "[-r <old snapshot name> -n <new snapshot name> ] volumePath\n")


class Root:
    """A device directory with one formatted volume image and a mount point."""

    def __init__(self, size="64m"):
        self.path = tempfile.mkdtemp(prefix="velkpoint_e2e_")
        for d in ("var/log", "dev", "mnt"):
            os.makedirs(os.path.join(self.path, d))
        self.env = dict(os.environ, ORVANE_ROOT=self.path)
        subprocess.run([VELKDEV, "newfs", self.host("/vol.img"), size, "-"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.mounted = False

    def host(self, p):
        return os.path.join(self.path, p.lstrip("/"))

    def point(self, *args):
        return subprocess.run([VELKPOINT, *args], env=self.env, capture_output=True, text=True,
                              timeout=120)

    def attach(self, *args):
        return subprocess.run([VELKATTACH, *args, "/vol.img", "/mnt"], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def mount(self, *args):
        r = self.attach(*args)
        if r.returncode != 0:
            raise AssertionError("velkattach failed %d: %s" % (r.returncode, r.stderr))
        self.mounted = True

    def unmount(self):
        subprocess.run(["umount", self.host("/mnt")], check=True, timeout=60)
        self.mounted = False
        # The server holds a lock on the image until the volume is written back.
        subprocess.run(["flock", self.host("/vol.img"), "true"], check=True, timeout=120)

    def verify(self):
        return subprocess.run([VELKVERIFY, "-fdn", "/vol.img"], env=self.env,
                              capture_output=True, text=True, timeout=300)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.host("/mnt")], timeout=60)
            subprocess.run(["flock", self.host("/vol.img"), "true"], timeout=120)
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
                if root.attach().returncode == 0:
                    root.mounted = True
                    root.unmount()
                    _fuse_works = True
            finally:
                root.close()
    return _fuse_works


def listing(out):
    """The (name, xid) pairs of a listing, after the warning."""
    assert out.startswith(WARNING), out
    rows = []
    for line in out[len(WARNING):].splitlines():
        m = re.fullmatch(r"(.*)  \(xid: (\d+)\)", line)
        assert m, line
        rows.append((m.group(1), int(m.group(2))))
    return rows


class CommandLineTest(unittest.TestCase):
    """Refusals need no volume: each is decided before the operand is opened."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velkpoint_cl_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "plain"))
        self.env = dict(os.environ, ORVANE_ROOT=self.dir)

    def run_point(self, *args):
        return subprocess.run([VELKPOINT, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def test_refusals(self):
        cases = [
            (["-l"], "Missing target Velk volume as final argument.\n"),
            (["-c", "a"], "Missing target Velk volume as final argument.\n"),
            (["-l", "/plain", "/plain"], "Unexpected additional argument(s).\n"),
            (["-c", "a", "/nowhere", "/plain"], "Unexpected additional argument(s).\n"),
            (["-r", "a", "/plain"], "Rename requires a new snapshot name.\n"),
            (["-c", "a", "-n", "b", "/plain"],
             "New snapshot name only applies in the context of a rename.\n"),
            (["-n", "b", "-l", "/plain"],
             "New snapshot name only applies in the context of a rename.\n"),
            (["/plain"], "No snapshot name provided\n"),
            (["-c", "a", "-l", "-n", "x", "-r", "o", "/plain", "/plain"],
             "Unexpected additional argument(s).\n"),
            (["-c", "a", "/nowhere"],
             "error stat'ing src dir /nowhere ( No such file or directory )\n"),
            # A directory that is not a volume's root (inode 2).
            (["-l", "/plain"], "path, /plain, does not point to the root directory of a volume\n"),
            (["-d", "a", "/plain"],
             "path, /plain, does not point to the root directory of a volume\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_point(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, message)
                self.assertEqual(r.stdout, WARNING)

    def test_usage_follows_the_warning(self):
        for args in ([], ["-h"], ["--help"], ["-x", "/plain"], ["--volume", "v", "/plain"]):
            with self.subTest(args=args):
                r = self.run_point(*args)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(WARNING + "\n" + USAGE_FIRST + "\n"), r.stdout)
                self.assertTrue(r.stdout.endswith(" velkpoint -d SnapshotName /Volumes/velk \n"))


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class MountedSnapshotTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.close)
        self.root.mount()

    def ok(self, *args):
        r = self.root.point(*args, "/mnt")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def names(self):
        return [n for n, _ in listing(self.ok("-l").stdout)]

    def test_empty_listing_prints_only_the_warning(self):
        self.assertEqual(self.ok("-l").stdout, WARNING)

    def test_create_rename_delete(self):
        self.ok("-c", "first")
        self.ok("-c", "second")
        rows = listing(self.ok("-l").stdout)
        self.assertEqual([n for n, _ in rows], ["first", "second"])
        self.assertLess(rows[0][1], rows[1][1])
        self.ok("-r", "second", "-n", "renamed")
        self.assertEqual(self.names(), ["first", "renamed"])
        # The last operation given counts, with its own name: this deletes "first".
        self.ok("-c", "renamed", "-d", "first")
        self.assertEqual(self.names(), ["renamed"])
        for args in (["-d", "first"], ["-c", "renamed"], ["-r", "gone", "-n", "x"],
                     ["-r", "renamed", "-n", "renamed"]):
            with self.subTest(args=args):
                r = self.root.point(*args, "/mnt")
                self.assertEqual(r.returncode, 255)
                self.assertRegex(r.stderr, r"^snapshot operation failed: \d+ .+\n$")
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_listing_spans_several_batches(self):
        # Names of 200 bytes: four entries fill one 1024-byte batch.
        want = ["%02d-" % i + "n" * 196 for i in range(11)]
        for n in want:
            self.ok("-c", n)
        self.assertEqual(self.names(), want)

    def test_revert_takes_place_at_the_next_mount(self):
        mnt = self.root.host("/mnt")
        with open(os.path.join(mnt, "kept.txt"), "w") as f:
            f.write("before\n")
        self.ok("-c", "base")
        with open(os.path.join(mnt, "kept.txt"), "w") as f:
            f.write("after\n")
        with open(os.path.join(mnt, "later.txt"), "w") as f:
            f.write("made after the snapshot\n")
        self.ok("-c", "newer")
        r = self.ok("-b", "base")
        self.assertEqual(r.stdout, WARNING + "Revert will take place on remount of Volume\n")
        # Nothing changes until the remount.
        self.assertTrue(os.path.exists(os.path.join(mnt, "later.txt")))
        self.root.unmount()
        self.root.mount()
        self.assertEqual(sorted(os.listdir(mnt)), ["kept.txt"])
        with open(os.path.join(mnt, "kept.txt")) as f:
            self.assertEqual(f.read(), "before\n")
        # Snapshots newer than the target go with the revert; the request is used up.
        self.assertEqual(self.names(), ["base"])
        with open(os.path.join(mnt, "again.txt"), "w") as f:
            f.write("x\n")
        self.root.unmount()
        self.root.mount()
        self.assertTrue(os.path.exists(os.path.join(mnt, "again.txt")))
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_deleting_the_revert_target_drops_the_revert(self):
        mnt = self.root.host("/mnt")
        self.ok("-c", "base")
        with open(os.path.join(mnt, "stays.txt"), "w") as f:
            f.write("x\n")
        self.ok("-b", "base")
        self.ok("-d", "base")
        self.root.unmount()
        self.root.mount()
        self.assertEqual(os.listdir(mnt), ["stays.txt"])
        self.root.unmount()
        self.assertEqual(self.root.verify().returncode, 0)

    def test_a_subdirectory_is_refused(self):
        os.mkdir(self.root.host("/mnt/sub"))
        r = self.root.point("-c", "s", "/mnt/sub")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "path, /mnt/sub, does not point to the root directory of a volume\n")
        self.assertEqual(self.names(), [])


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def tree(top):
    """Every entry under top: relative path -> file content, link target or "<dir>"."""
    out = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "<dir>"
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class SnapshotViewTest(unittest.TestCase):
    """velkattach -s: a read-only view of a snapshot, served beside the live volume."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.close)
        self.root.mount()
        self.mnt = self.root.host("/mnt")
        os.makedirs(self.root.host("/snap"))
        self.addCleanup(subprocess.run, ["umount", "-l", self.root.host("/snap")],
                        stderr=subprocess.DEVNULL)

    def attach_snapshot(self, name, source="/mnt", target="/snap", *extra):
        return subprocess.run([VELKATTACH, *extra, "-s", name, source, target], env=self.root.env,
                              capture_output=True, text=True, timeout=60)

    def make_old_tree(self):
        os.makedirs(os.path.join(self.mnt, "d/e"))
        write(os.path.join(self.mnt, "a.txt"), "old a\n")
        write(os.path.join(self.mnt, "d/e/deep.txt"), "deep\n" * 3000)
        os.symlink("a.txt", os.path.join(self.mnt, "link"))
        os.setxattr(os.path.join(self.mnt, "a.txt"), "user.k", b"old value")
        old = tree(self.mnt)
        self.assertEqual(self.root.point("-c", "s1", "/mnt").returncode, 0)
        # The live volume moves on.
        write(os.path.join(self.mnt, "a.txt"), "new a, longer than before\n")
        os.setxattr(os.path.join(self.mnt, "a.txt"), "user.k", b"new")
        shutil.rmtree(os.path.join(self.mnt, "d"))
        write(os.path.join(self.mnt, "added.txt"), "added\n")
        return old

    def test_the_view_shows_the_old_tree_read_only(self):
        old = self.make_old_tree()
        new = tree(self.mnt)
        r = self.attach_snapshot("s1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "velkattach: snapshot implicitly mounted readonly\n")
        snap = self.root.host("/snap")
        self.assertEqual(tree(snap), old)
        self.assertEqual(os.getxattr(os.path.join(snap, "a.txt"), "user.k"), b"old value")
        self.assertEqual(os.stat(snap).st_ino, 2)
        with open("/proc/self/mountinfo") as f:
            row = [l for l in f if " %s " % snap in l][0]
        self.assertIn(" - fuse.velk s1@/vol.img ro", row)
        for change in (lambda: write(os.path.join(snap, "x"), "x"),
                       lambda: os.unlink(os.path.join(snap, "a.txt")),
                       lambda: os.mkdir(os.path.join(snap, "m")),
                       lambda: os.setxattr(os.path.join(snap, "a.txt"), "user.k", b"v")):
            with self.assertRaises(OSError) as e:
                change()
            self.assertEqual(e.exception.errno, 30)
        # The live volume keeps working beside the view, and neither sees the other's state.
        write(os.path.join(self.mnt, "later.txt"), "later\n")
        new["later.txt"] = b"later\n"
        self.assertEqual(tree(self.mnt), new)
        self.assertEqual(tree(snap), old)
        # The snapshot cannot be deleted while it is shown; once the view is gone it can.
        r = self.root.point("-d", "s1", "/mnt")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, "snapshot operation failed: 16 Resource busy\n")
        subprocess.run(["umount", snap], check=True)
        self.assertEqual(self.root.point("-d", "s1", "/mnt").returncode, 0)
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_two_views_and_the_end_of_the_volume(self):
        write(os.path.join(self.mnt, "f"), "one\n")
        self.assertEqual(self.root.point("-c", "one", "/mnt").returncode, 0)
        write(os.path.join(self.mnt, "f"), "two\n")
        self.assertEqual(self.root.point("-c", "two", "/mnt").returncode, 0)
        os.makedirs(self.root.host("/snap2"))
        self.assertEqual(self.attach_snapshot("one").returncode, 0)
        self.assertEqual(self.attach_snapshot("two", "/mnt", "/snap2", "-o", "rdonly").returncode, 0)
        with open(self.root.host("/snap/f")) as f:
            self.assertEqual(f.read(), "one\n")
        with open(self.root.host("/snap2/f")) as f:
            self.assertEqual(f.read(), "two\n")
        # A view is asked of the volume's server through any path on the volume.
        os.mkdir(os.path.join(self.mnt, "sub"))
        os.makedirs(self.root.host("/snap3"))
        r = self.attach_snapshot("one", "/mnt/sub", "/snap3")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Unmounting the volume ends its views, and the container is written back.
        self.root.unmount()
        for d in ("/snap", "/snap2", "/snap3"):
            self.assertFalse(os.path.ismount(self.root.host(d)), d)
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_refusals(self):
        SNAP_HINT = ("velkattach: -s needs the mount point of the live volume and a directory "
                     "outside that volume\n")
        self.assertEqual(self.root.point("-c", "s1", "/mnt").returncode, 0)
        os.mkdir(os.path.join(self.mnt, "inside"))
        os.makedirs(self.root.host("/plain"))
        cases = [
            # (source, target, name, status, message)
            ("/mnt", "/snap", "missing", 73, "velkattach: mount: No such file or directory\n"),
            ("/plain", "/snap", "s1", 73, "velkattach: mount: Invalid argument\n" + SNAP_HINT),
            # The view's directory may not lie on the volume it shows.
            ("/mnt", "/mnt/inside", "s1", 73, "velkattach: mount: Invalid argument\n" + SNAP_HINT),
            ("/nowhere", "/snap", "s1", 66,
             "velkattach: invalid filesystem '/nowhere': No such file or directory\n"),
            ("/mnt", "/nodir", "s1", 66,
             "velkattach: mount point '/nodir': No such file or directory\n"),
            ("/mnt", "/mnt", "s1", 73, "velkattach: mount: Resource busy\n"),
        ]
        for source, target, name, status, message in cases:
            with self.subTest(source=source, target=target, name=name):
                r = self.attach_snapshot(name, source, target)
                self.assertEqual((r.returncode, r.stderr), (status, message))
                self.assertFalse(os.path.ismount(self.root.host("/snap")))
        self.assertEqual([n for n, _ in listing(self.root.point("-l", "/mnt").stdout)], ["s1"])


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class ReadOnlyMountTest(unittest.TestCase):
    def test_changes_are_refused_and_the_listing_works(self):
        root = Root()
        self.addCleanup(root.close)
        root.mount()
        self.assertEqual(root.point("-c", "kept", "/mnt").returncode, 0)
        root.unmount()
        root.mount("-o", "rdonly")
        for args in (["-c", "new"], ["-d", "kept"], ["-r", "kept", "-n", "other"], ["-b", "kept"]):
            with self.subTest(args=args):
                r = root.point(*args, "/mnt")
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, "snapshot operation failed: 30 Read-only file system\n")
        r = root.point("-l", "/mnt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([n for n, _ in listing(r.stdout)], ["kept"])


if __name__ == "__main__":
    import skipmain
    skipmain.main()