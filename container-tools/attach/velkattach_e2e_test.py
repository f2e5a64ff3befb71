"""velkattach end to end: real mounts of volume images through FUSE, used with standard tools.

A host tree copied in with cp -a reads back the same through diff -r, before and after a
remount; attributes, links, truncation and removal work through the mount; after unmount
the image passes velkverify. The command line's refusals come with their statuses and
messages. Skipped where FUSE mounts are not possible (no /dev/fuse, not root).
"""
import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")


class Root:
    """A device directory with one formatted image and a mount point."""

    def __init__(self, size="256m", image="/vol.img", opts="-"):
        self.path = tempfile.mkdtemp(prefix="velkattach_e2e_")
        os.makedirs(os.path.join(self.path, "var", "log"))
        os.makedirs(os.path.join(self.path, "dev"))
        os.makedirs(os.path.join(self.path, "mnt"))
        self.image = image
        self.env = dict(os.environ, ORVANE_ROOT=self.path)
        subprocess.run([VELKDEV, "newfs", self.host(image), size, opts], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.mounted = False

    def host(self, p):
        return os.path.join(self.path, p.lstrip("/"))

    @property
    def mnt(self):
        return self.host("/mnt")

    def attach(self, *args, source=None, target="/mnt"):
        return subprocess.run([VELKATTACH, *args, source or self.image, target], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def mount(self, *args, source=None):
        r = self.attach(*args, source=source)
        if r.returncode != 0:
            raise AssertionError("velkattach failed %d: %s" % (r.returncode, r.stderr))
        self.mounted = True

    def unmount(self):
        subprocess.run(["umount", self.mnt], check=True, timeout=60)
        self.mounted = False
        # The server holds a lock on the image until the volume is written back.
        subprocess.run(["flock", self.host(self.image), "true"], check=True, timeout=120)

    def verify(self):
        return subprocess.run([VELKVERIFY, "-fdn", self.image], env=self.env, capture_output=True,
                              text=True, timeout=300)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.mnt], timeout=60)
            subprocess.run(["flock", self.host(self.image), "true"], timeout=120)
        shutil.rmtree(self.path, ignore_errors=True)


_fuse_works = None


def fuse_possible():
    """Whether a real FUSE mount works here (root, /dev/fuse, and the mount call allowed):
    one image is mounted and unmounted to find out, once."""
    global _fuse_works
    if _fuse_works is None:
        _fuse_works = False
        if (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
                and shutil.which("umount") and shutil.which("flock")):
            root = Root(size="64m")
            try:
                if root.attach().returncode == 0:
                    root.mounted = True
                    root.unmount()
                    _fuse_works = True
            finally:
                root.close()
    return _fuse_works


def make_host_tree(top):
    os.makedirs(os.path.join(top, "photos", "2026", "june"))
    os.makedirs(os.path.join(top, "empty"))
    with open(os.path.join(top, "notes.txt"), "w") as f:
        f.write("shopping list\n")
    for n, size in (("one-block", 4096), ("block-and-a-byte", 4097), ("big.raw", 3000001)):
        with open(os.path.join(top, "photos", n), "wb") as f:
            f.write(os.urandom(size))
    for i in range(200):
        with open(os.path.join(top, "photos", "2026", "june", "img%03d.txt" % i), "w") as f:
            f.write("picture %d\n" % i * (i % 7 + 1))
    with open(os.path.join(top, "sparse.img"), "wb") as f:
        f.truncate(32 << 20)
        f.seek(16 << 20)
        f.write(b"middle")
    os.symlink("photos/big.raw", os.path.join(top, "latest"))
    os.link(os.path.join(top, "notes.txt"), os.path.join(top, "photos", "notes-link.txt"))
    os.setxattr(os.path.join(top, "photos", "big.raw"), "user.tag", b"holiday")
    os.setxattr(os.path.join(top, "photos", "big.raw"), "user.thumb", os.urandom(2000))
    os.setxattr(os.path.join(top, "photos"), "user.album", b"summer")
    os.chmod(os.path.join(top, "notes.txt"), 0o640)


OTHER_UID = 65534


def as_other_user(fn):
    """fn's result (or the errno of the OSError it raised) in a child running as another user
    (uid and gid 65534, no groups)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            try:
                out = fn()
            except OSError as e:
                out = e.errno
            os.write(w, repr(out).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    os.waitpid(pid, 0)
    return eval(text) if text else None  # noqa: S307 (our own child's repr)


def xattrs(path):
    r = subprocess.run(["getfattr", "-R", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names", "."],
                       cwd=path, capture_output=True, text=True, check=True)
    return r.stdout


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class MountedVolumeTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.close)

    def diff(self, a, b):
        r = subprocess.run(["diff", "-r", "--no-dereference", a, b], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_copy_in_reads_back_after_remount_and_checks_clean(self):
        host = os.path.join(self.root.path, "host")
        make_host_tree(host)
        self.root.mount()
        mnt = self.root.mnt
        subprocess.run(["cp", "-a", host + "/.", mnt], check=True, timeout=300)
        self.diff(host, mnt)
        self.assertEqual(xattrs(host), xattrs(mnt))
        st = os.stat(mnt)
        self.assertEqual(st.st_ino, 2)
        ls = subprocess.run(["ls", "-lid", mnt], capture_output=True, text=True, check=True)
        self.assertTrue(ls.stdout.startswith("2 "), ls.stdout)
        self.assertEqual(os.stat(os.path.join(mnt, "notes.txt")).st_mode & 0o7777, 0o640)
        self.assertEqual(os.stat(os.path.join(mnt, "notes.txt")).st_ino,
                         os.stat(os.path.join(mnt, "photos", "notes-link.txt")).st_ino)
        self.assertEqual(os.readlink(os.path.join(mnt, "latest")), "photos/big.raw")
        # The sparse file keeps its hole.
        self.assertLess(os.stat(os.path.join(mnt, "sparse.img")).st_blocks * 512, 1 << 20)
        self.root.unmount()
        self.root.mount()
        self.diff(host, mnt)
        self.assertEqual(xattrs(host), xattrs(mnt))
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_successful_mount_is_quiet_and_its_trace_is_logged(self):
        r = self.root.attach()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.root.mounted = True
        self.root.unmount()
        with open(self.root.host("/var/log/velkattach.log")) as f:
            self.assertIn("nx_mount_dev:", f.read())

    def test_many_files_copy_in_and_read_back(self):
        # A tree of many small files in directories of 500. The suite copies 3000; the full
        # run asks for 100000 with VELKATTACH_MANY_FILES=100000 (it takes minutes).
        n = int(os.environ.get("VELKATTACH_MANY_FILES", "3000"))
        root = Root(size="%dm" % max(256, n // 100 * 12))
        self.addCleanup(root.close)
        host = os.path.join(root.path, "many")
        for i in range(n):
            d = os.path.join(host, "d%04d" % (i // 500))
            if i % 500 == 0:
                os.makedirs(d)
            with open(os.path.join(d, "f%06d" % i), "w") as f:
                f.write("file %d\n" % i)
        root.mount()
        subprocess.run(["cp", "-a", host + "/.", root.mnt], check=True, timeout=3600)
        self.diff(host, root.mnt)
        root.unmount()
        root.mount()
        self.diff(host, root.mnt)
        self.assertEqual(sum(len(f) for _, _, f in os.walk(root.mnt)), n)
        root.unmount()
        r = root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_more_objects_than_the_kernel_has_vnodes(self):
        # The simulated kernel behind the mount has 9280 vnodes. The server holds references
        # only while a request runs or a file is open, so a directory of more objects than
        # that stays usable while the host kernel keeps every name it looked up.
        self.root.mount()
        d = os.path.join(self.root.mnt, "many")
        os.mkdir(d)
        n = 9600
        for i in range(n):
            os.close(os.open(os.path.join(d, "f%05d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
        names = os.listdir(d)
        self.assertEqual(len(names), n)
        self.assertEqual(len({os.lstat(os.path.join(d, m)).st_ino for m in names}), n)
        # An open file keeps its descriptor: unlinked while open, it is still read and written.
        with open(os.path.join(d, "f00000"), "r+") as keep:
            keep.write("still here")
            keep.flush()
            os.unlink(keep.name)
            keep.seek(0)
            self.assertEqual(keep.read(), "still here")
            self.assertEqual(os.fstat(keep.fileno()).st_size, 10)
        with open(os.path.join(d, "f%05d" % (n - 1)), "w") as f:
            f.write("last")
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root.mount()
        self.assertEqual(len(os.listdir(d)), n - 1)
        with open(os.path.join(d, "f%05d" % (n - 1))) as f:
            self.assertEqual(f.read(), "last")
        self.root.unmount()

    def test_changes_through_standard_tools(self):
        self.root.mount()
        mnt = self.root.mnt
        p = lambda *a: os.path.join(mnt, *a)
        run = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True, timeout=60)
        run("mkdir", "-p", p("a", "b", "c"))
        with open(p("a", "file"), "wb") as f:
            f.write(b"x" * 10000)
        run("truncate", "-s", "5000", p("a", "file"))
        with open(p("a", "file"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 5000)
        run("truncate", "-s", "1M", p("a", "file"))
        with open(p("a", "file"), "rb") as f:
            data = f.read()
        self.assertEqual(data, b"x" * 5000 + bytes((1 << 20) - 5000))
        with open(p("a", "file"), "r+b") as f:
            f.seek(100)
            f.write(b"middle")
        with open(p("a", "file"), "rb") as f:
            f.seek(98)
            self.assertEqual(f.read(10), b"xxmiddlexx")
        run("ln", p("a", "file"), p("a", "b", "hard"))
        self.assertEqual(os.stat(p("a", "file")).st_nlink, 2)
        run("ln", "-s", "../file", p("a", "b", "soft"))
        with open(p("a", "b", "soft"), "rb") as f:
            self.assertEqual(len(f.read()), 1 << 20)
        run("setfattr", "-n", "user.colour", "-v", "blue", p("a", "file"))
        out = subprocess.run(["getfattr", "--only-values", "-n", "user.colour", p("a", "file")],
                             capture_output=True, check=True).stdout
        self.assertEqual(out, b"blue")
        # A new value replaces the old one.
        os.setxattr(p("a", "file"), "user.colour", b"red")
        self.assertEqual(os.getxattr(p("a", "file"), "user.colour"), b"red")
        with self.assertRaises(OSError) as e:
            os.setxattr(p("a", "file"), "user.none", b"x", os.XATTR_REPLACE)
        self.assertEqual(e.exception.errno, errno.ENODATA)
        # A link keeps the target it was given, a trailing "/" included, and reports its length.
        os.symlink("b/", p("a", "dirlink"))
        self.assertEqual(os.readlink(p("a", "dirlink")), "b/")
        self.assertEqual(os.lstat(p("a", "dirlink")).st_size, 2)
        self.assertEqual(os.lstat(p("a", "b", "soft")).st_size, len("../file"))
        # Links show lrwxrwxrwx, as the host's own do, whatever mode was stored with them.
        for link in (p("a", "dirlink"), p("a", "b", "soft")):
            self.assertEqual(os.lstat(link).st_mode, stat.S_IFLNK | 0o777, link)
        # A value too large for its record lives in a stream of its own.
        big = os.urandom(20000)
        os.setxattr(p("a", "file"), "user.big", big)
        self.assertEqual(os.getxattr(p("a", "file"), "user.big"), big)
        self.assertEqual(sorted(os.listxattr(p("a", "file"))), ["user.big", "user.colour"])
        with self.assertRaises(FileExistsError):
            os.setxattr(p("a", "file"), "user.big", b"x", os.XATTR_CREATE)
        run("setfattr", "-x", "user.colour", p("a", "file"))
        r = subprocess.run(["getfattr", "-n", "user.colour", p("a", "file")], capture_output=True)
        self.assertNotEqual(r.returncode, 0)
        run("mv", p("a", "b", "hard"), p("moved"))
        self.assertFalse(os.path.exists(p("a", "b", "hard")))
        with open(p("moved"), "rb") as f:
            self.assertEqual(len(f.read()), 1 << 20)
        run("chmod", "600", p("moved"))
        self.assertEqual(os.stat(p("moved")).st_mode & 0o777, 0o600)
        with self.assertRaises(OSError):
            os.rmdir(p("a"))
        run("rm", "-r", p("a"))
        self.assertEqual(sorted(os.listdir(mnt)), ["moved"])
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_truncate_shrinks_like_the_host(self):
        # Files on the mount and their host copies get the same writes and the same truncate(1)
        # calls; after each they compare byte for byte (also after a remount).
        host = os.path.join(self.root.path, "host")
        os.makedirs(host)
        self.root.mount()
        mnt = self.root.mnt
        pairs = lambda name: (os.path.join(host, name), os.path.join(mnt, name))

        def both(name, fn):
            for path in pairs(name):
                fn(path)

        def same(name):
            a, b = pairs(name)
            self.assertEqual(os.stat(a).st_size, os.stat(b).st_size, name)
            r = subprocess.run(["cmp", a, b], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        def trunc(name, size):
            for path in pairs(name):
                subprocess.run(["truncate", "-s", str(size), path], check=True, timeout=60)
            same(name)

        # Several extents: 256 KiB pieces of a 4 MiB file, written in turn with another file
        # (so the pieces do not join), some of them left as holes.
        chunk = 256 << 10
        for path in pairs("frag") + pairs("other"):
            open(path, "wb").close()
        for i in range(16):
            data = os.urandom(chunk)
            if i % 5 != 3:
                both("frag", lambda p: self._write_at(p, i * chunk, data))
            both("other", lambda p: self._write_at(p, i * 4096, data[:4096]))
        self.assertGreater(os.stat(os.path.join(mnt, "frag")).st_size, 3 << 20)
        for size in (3 * chunk * 4 + 12345, 7 * chunk, 3 * chunk + 1, 100001):
            with self.subTest(size=size):
                trunc("frag", size)
        trunc("frag", 4 << 20)  # grown again: zeros past the cut
        both("frag", lambda p: self._write_at(p, (5 << 20) + 7, b"after the cut"))
        same("frag")
        # A sparse file of 300 MiB.
        for path in pairs("sparse"):
            with open(path, "wb") as f:
                f.truncate(300 << 20)
            for off in (0, 150 << 20, (299 << 20) + 5):
                self._write_at(path, off, b"data at %d" % off)
        trunc("sparse", (280 << 20) + 3)  # over 256 MiB kept
        self.assertLess(os.stat(os.path.join(mnt, "sparse")).st_blocks * 512, 1 << 20)
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root.mount()
        for name in ("frag", "other", "sparse"):
            same(name)
        self.root.unmount()

    @staticmethod
    def _write_at(path, off, data):
        with open(path, "r+b") as f:
            f.seek(off)
            f.write(data)

    def test_rename(self):
        self.root.mount()
        mnt = self.root.mnt
        p = lambda *a: os.path.join(mnt, *a)
        os.makedirs(p("src", "sub", "deep"))
        os.makedirs(p("dst"))
        for n in ("a", "b", "old"):
            with open(p("src", n), "w") as f:
                f.write(n * 100)
        with open(p("src", "sub", "deep", "leaf"), "w") as f:
            f.write("leaf")
        ino = os.stat(p("src", "a")).st_ino
        sub_ino = os.stat(p("src", "sub")).st_ino
        cases = [
            # (from, to, expected error or None)
            (("src", "a"), ("src", "a2"), None),            # same directory
            (("src", "a2"), ("dst", "a3"), None),           # another directory
            (("src", "b"), ("dst", "a3"), None),            # replaces a file
            (("src", "sub"), ("dst", "sub"), None),         # a directory with its tree
            (("dst", "sub"), ("dst", "sub", "deep", "x"), 22),  # into its own subdirectory
            (("src", "old"), ("dst", "sub"), 21),           # a file over a directory
            (("dst",), ("src",), 39),                       # over a directory with entries
            (("missing",), ("dst", "m"), 2),
        ]
        for src, dst, error in cases:
            with self.subTest(src=src, dst=dst):
                if error is None:
                    os.rename(p(*src), p(*dst))
                    self.assertFalse(os.path.lexists(p(*src)))
                else:
                    with self.assertRaises(OSError) as e:
                        os.rename(p(*src), p(*dst))
                    self.assertEqual(e.exception.errno, error)
        # A move keeps the object: the directory keeps its inode number.
        self.assertEqual(os.stat(p("dst", "sub")).st_ino, sub_ino)
        with open(p("dst", "a3")) as f:
            self.assertEqual(f.read(), "b" * 100)
        with open(p("dst", "sub", "deep", "leaf")) as f:
            self.assertEqual(f.read(), "leaf")
        self.assertNotEqual(os.stat(p("dst", "a3")).st_ino, ino)
        os.rename(p("src", "old"), p("kept"))
        self.assertEqual(sorted(os.listdir(mnt)), ["dst", "kept", "src"])
        self.assertEqual(os.listdir(p("src")), [])
        self.assertEqual(sorted(os.listdir(p("dst"))), ["a3", "sub"])
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root.mount()
        self.assertEqual(sorted(os.listdir(p("dst"))), ["a3", "sub"])
        self.root.unmount()

    def test_read_only_mount_refuses_changes(self):
        self.root.mount()
        with open(os.path.join(self.root.mnt, "kept"), "w") as f:
            f.write("kept\n")
        self.root.unmount()
        self.root.mount("-o", "ro")
        with open(os.path.join(self.root.mnt, "kept")) as f:
            self.assertEqual(f.read(), "kept\n")
        with self.assertRaises(OSError):
            open(os.path.join(self.root.mnt, "new"), "w")
        self.root.unmount()

    def test_update_switches_read_only_and_read_write(self):
        self.root.mount()
        with open(os.path.join(self.root.mnt, "kept"), "w") as f:
            f.write("kept\n")
        self.root.unmount()
        self.root.mount("-o", "ro")
        mnt = self.root.mnt
        self.assertTrue(os.statvfs(mnt).f_flag & os.ST_RDONLY)
        with self.assertRaises(OSError):
            open(os.path.join(mnt, "new"), "w")
        # A listing held open across the switch reads on.
        d = os.open(mnt, os.O_RDONLY | os.O_DIRECTORY)
        r = self.root.attach("-o", "update,rw", source="/dev/disk1", target="/mnt")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertFalse(os.statvfs(mnt).f_flag & os.ST_RDONLY)
        self.assertEqual(sorted(os.listdir(d)), ["kept"])
        os.close(d)
        os.makedirs(os.path.join(mnt, "made", "below"))
        with open(os.path.join(mnt, "made", "below", "new"), "wb") as f:
            f.write(b"written after the update\n" * 5000)
        with open(os.path.join(mnt, "kept"), "a") as f:
            f.write("and more\n")
            # A file open for writing keeps the volume read-write.
            r = self.root.attach("-o", "update,ro", target="/mnt")
            self.assertEqual(r.returncode, 73, r.stderr)
            self.assertIn("Resource busy", r.stderr)
        r = self.root.attach("-o", "update,ro", target="/mnt")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(os.statvfs(mnt).f_flag & os.ST_RDONLY)
        with self.assertRaises(OSError):
            open(os.path.join(mnt, "refused"), "w")
        # The checkpoint before the switch holds the changes: they are on the disk now.
        r = subprocess.run([VELKVERIFY, "-fdn", self.root.image], env=self.root.env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.root.attach("-o", "update,rw", target="/mnt")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        with open(os.path.join(mnt, "second"), "w") as f:
            f.write("second\n")
        self.root.unmount()
        r = self.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root.mount("-o", "ro")
        with open(os.path.join(mnt, "kept")) as f:
            self.assertEqual(f.read(), "kept\nand more\n")
        with open(os.path.join(mnt, "made", "below", "new"), "rb") as f:
            self.assertEqual(f.read(), b"written after the update\n" * 5000)
        with open(os.path.join(mnt, "second")) as f:
            self.assertEqual(f.read(), "second\n")
        self.root.unmount()

    def test_update_of_a_directory_without_a_volume_is_refused(self):
        r = self.root.attach("-o", "update,rw", target="/mnt")
        self.assertEqual(r.returncode, 73, r.stderr)
        self.assertEqual(r.stderr, "velkattach: mount: Invalid argument\n")

    def test_noowners_reports_owner_99(self):
        self.root.mount()
        with open(os.path.join(self.root.mnt, "f"), "w") as f:
            f.write("f")
        self.root.unmount()
        self.root.mount("-o", "noowners")
        st = os.stat(os.path.join(self.root.mnt, "f"))
        self.assertEqual((st.st_uid, st.st_gid), (99, 99))
        self.root.unmount()

    def test_allow_other_lets_other_users_in_by_the_mode_bits(self):
        os.chmod(self.root.path, 0o755)  # the way to the mount point is open to everyone
        self.root.mount()
        mnt = self.root.mnt
        with open(os.path.join(mnt, "public"), "w") as f:
            f.write("for everyone\n")
        with open(os.path.join(mnt, "private"), "w") as f:
            f.write("mine\n")
        os.chmod(os.path.join(mnt, "private"), 0o600)
        os.mkdir(os.path.join(mnt, "drop"))
        os.chmod(os.path.join(mnt, "drop"), 0o777)
        self.assertEqual(as_other_user(lambda: os.stat(os.path.join(mnt, "public")) and 0),
                         errno.EACCES, "another user reached a mount without allow_other")
        self.root.unmount()
        self.root.mount("-o", "allow_other")
        with open("/proc/self/mounts") as f:
            line = [l for l in f if " %s " % mnt in l][0]
        self.assertIn("default_permissions", line)
        self.assertIn("allow_other", line)

        def read(name):
            with open(os.path.join(mnt, name)) as f:
                return f.read()

        def create(name):
            with open(os.path.join(mnt, name), "w") as f:
                f.write("x")
            return os.stat(os.path.join(mnt, name)).st_uid
        cases = [
            (lambda: read("public"), "for everyone\n"),
            (lambda: read("private"), errno.EACCES),
            (lambda: create("new"), errno.EACCES),  # the root directory is 0755, root's
            (lambda: create("drop/new"), OTHER_UID),
            (lambda: os.chmod(os.path.join(mnt, "public"), 0o666), errno.EPERM),
        ]
        for k, (fn, want) in enumerate(cases):
            with self.subTest(case=k):
                self.assertEqual(as_other_user(fn), want)
        self.assertEqual(os.stat(os.path.join(mnt, "public")).st_mode & 0o777, 0o644)
        self.root.unmount()

    def test_second_mount_of_the_same_image_is_refused(self):
        self.root.mount()
        os.makedirs(self.root.host("/other"))
        r = self.root.attach(target="/other")
        self.assertEqual(r.returncode, 73, r.stderr)
        self.assertIn("velkattach: mount: ", r.stderr)
        r = self.root.attach()
        self.assertEqual(r.returncode, 73, r.stderr)
        self.root.unmount()

    def test_volume_of_a_disk_slice(self):
        os.rename(self.root.host(self.root.image), self.root.host("/dev/disk1"))
        self.root.image = "/dev/disk1"
        r = self.root.attach(source="disk1s1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.root.mounted = True
        with open("/proc/self/mounts") as f:
            mounts = f.read()
        self.assertIn("/dev/disk1s1 %s fuse.velk" % self.root.mnt, mounts)
        self.assertEqual(os.listdir(self.root.mnt), [])
        self.root.unmount()
        r = self.root.attach(source="disk1s2")
        self.assertEqual(r.returncode, 73, r.stderr)


def server_pids(image):
    """Processes that hold the image open (the mount's server)."""
    pids = []
    real = os.path.realpath(image)
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == real:
                    pids.append(int(pid))
                    break
            except OSError:
                pass
    return pids


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class CryptoViewTest(unittest.TestCase):
    """-c and -C without update: the container's special files."""

    def setUp(self):
        self.root = Root(size="32m")
        self.addCleanup(self.root.close)

    def test_special_files_read_the_container(self):
        with open(self.root.host(self.root.image), "rb") as f:
            image = f.read()
        for args in (["-c", "-o", "rdonly"], ["-C"], ["-c"]):
            with self.subTest(args=args):
                r = self.root.attach(*args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.root.mounted = True
                self.assertEqual(sorted(os.listdir(self.root.mnt)), ["nx", "velk"])
                for name in ("nx", "velk"):
                    p = os.path.join(self.root.mnt, name)
                    self.assertEqual(os.path.getsize(p), len(image))
                    with open(p, "rb") as f:
                        self.assertEqual(f.read(), image)
                if "rdonly" in args:
                    with self.assertRaises(OSError) as e:
                        open(os.path.join(self.root.mnt, "nx"), "r+b")
                    self.assertEqual(e.exception.errno, 30)
                else:
                    # Read-write (a conversion): a block written through "velk" lands on the
                    # device at its own offset and reads back through "nx".
                    block = os.urandom(4096)
                    off = len(image) - 8192
                    with open(os.path.join(self.root.mnt, "velk"), "r+b") as f:
                        f.seek(off)
                        f.write(block)
                    with open(os.path.join(self.root.mnt, "nx"), "rb") as f:
                        f.seek(off)
                        self.assertEqual(f.read(4096), block)
                    with open(os.path.join(self.root.mnt, "nx"), "r+b") as f:
                        f.seek(off)
                        f.write(image[off:off + 4096])
                    # Nothing is written past the device's end.
                    with self.assertRaises(OSError) as e:
                        with open(os.path.join(self.root.mnt, "nx"), "r+b") as f:
                            f.seek(len(image))
                            f.write(b"x")
                    self.assertEqual(e.exception.errno, 28)
                # No volume of the container mounts beside the view.
                os.makedirs(self.root.host("/other"), exist_ok=True)
                r = self.root.attach(target="/other")
                self.assertEqual((r.returncode, r.stderr),
                                 (73, "velkattach: mount: Resource busy\n"))
                self.root.unmount()
                with open(self.root.host(self.root.image), "rb") as f:
                    self.assertEqual(f.read(), image)

    def test_no_view_beside_a_mounted_volume(self):
        self.root.mount()
        os.makedirs(self.root.host("/view"))
        r = self.root.attach("-c", "-o", "rdonly", target="/view")
        self.assertEqual((r.returncode, r.stderr), (73, "velkattach: mount: Resource busy\n"))
        self.root.unmount()


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class KilledServerTest(unittest.TestCase):
    def test_kill_mid_copy_leaves_a_consistent_image(self):
        root = Root()
        self.addCleanup(root.close)
        host = os.path.join(root.path, "host")
        for d in range(20):
            os.makedirs(os.path.join(host, "d%02d" % d))
            for f in range(50):
                with open(os.path.join(host, "d%02d" % d, "f%02d" % f), "wb") as fh:
                    fh.write(os.urandom(3000 + f * 100))
        root.mount()
        # A first part, unmounted cleanly, must survive the kill below.
        subprocess.run(["cp", "-a", os.path.join(host, "d00"), root.mnt], check=True, timeout=120)
        root.unmount()
        root.mount()
        cp = subprocess.Popen(["cp", "-a", host + "/.", root.mnt], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            # Kill once part of the tree is in.
            for _ in range(2000):
                if len(os.listdir(root.mnt)) > 3:
                    break
                time.sleep(0.01)
            pids = server_pids(root.host(root.image))
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], 9)
        finally:
            cp.wait(timeout=120)
        subprocess.run(["umount", "-l", root.mnt], timeout=60)
        root.mounted = False
        subprocess.run(["flock", root.host(root.image), "true"], check=True, timeout=60)
        r = root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        root.mount()
        r = subprocess.run(["diff", "-r", os.path.join(host, "d00"), os.path.join(root.mnt, "d00")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        root.unmount()
        r = root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class CommandLineTest(unittest.TestCase):
    """Refusals that end before any mount."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="velkattach_cli_")
        os.makedirs(os.path.join(cls.root, "mnt"))
        os.makedirs(os.path.join(cls.root, "etc"))
        with open(os.path.join(cls.root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\nmobile:x:501:501::/var/mobile:/bin/sh\n")
        with open(os.path.join(cls.root, "etc", "group"), "w") as f:
            f.write("wheel:x:0:\nmobile:x:501:\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_tool(self, *args):
        env = dict(os.environ, ORVANE_ROOT=self.root)
        return subprocess.run([VELKATTACH, *args], env=env, capture_output=True, text=True,
                              timeout=60)

    def test_refusals(self):
        usage = ("velkattach: [-o options] [-u UID] [-g GID] [-c|-C] [-s snapshot] "
                 "<volume | device>  <directory>\n")
        cases = [
            (["/dev/disk1s1"], 64, "velkattach: missing argument\n" + usage),
            (["a", "b", "c"], 64, "velkattach: unexpected argument\n" + usage),
            (["-x", "a", "b"], 64, "velkattach: unknown option '-x'\n" + usage),
            (["-o"], 64, "velkattach: missing operand for '-o'\n" + usage),
            (["-o", "ro,bogus", "a", "/mnt"], 64, "velkattach: unrecognized option 'bogus'\n" + usage),
            (["-C", "-c", "disk1", "/mnt"], 64, "velkattach: conflicting crypto mount options\n" + usage),
            (["-C", "-o", "update", "disk1", "/mnt"], 64,
             "velkattach: conflicting crypto mount options\n" + usage),
            (["ROLE=Data", "/mnt"], 64, "velkattach: Unknown role: Data\n" + usage),
            (["-u", "nobody-here", "disk1", "/mnt"], 67, "velkattach: invalid user name 'nobody-here'\n"),
            (["-u", "0xffffffff", "disk1", "/mnt"], 67, "velkattach: invalid user name '0xffffffff'\n"),
            (["-g", "staff", "disk1", "/mnt"], 67, "velkattach: unknown group name 'staff'\n"),
            (["disk1s1", "/no-such-dir"], 66,
             "velkattach: mount point '/no-such-dir': No such file or directory\n"),
            (["-s", "s1", "/no-such-fs", "/mnt"], 66,
             "velkattach: invalid filesystem '/no-such-fs': No such file or directory\n"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, err)

    def test_owner_names_come_from_the_device_directory(self):
        # Known names pass the owner step and fail later, at the mount of a missing device.
        for args in (["-u", "mobile", "-g", "mobile"], ["-u", "501", "-g", "0x1f5"]):
            with self.subTest(args=args):
                r = self.run_tool(*args, "/no-such-image", "/mnt")
                self.assertEqual(r.returncode, 73, r.stderr)
                self.assertTrue(r.stderr.startswith("velkattach: mount: "), r.stderr)


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)