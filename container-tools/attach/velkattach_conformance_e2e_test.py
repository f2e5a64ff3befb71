"""velkattach against the host's own file system: one table of operations, each row run in a
directory of a velkattach mount and in a directory of the host's temporary file system (the
oracle), comparing what every call returned (values and errno names) and the tree it left:
names, types, permission bits, sizes, link counts, which names share an inode, contents,
link targets and "user." attributes. The mount's trees are compared again after a clean
unmount and a remount, and the image then checks clean.

Where the volume differs from the host by design (README: device nodes, symbolic-link targets
longer than the volume keeps), the row states the mount's own outcome. Rows that need another
user run only where the mount admits other users (-o allow_other).

Skipped (exit 77) without root, /dev/fuse or a working FUSE mount.
"""
import ctypes
import errno
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velkattach_e2e_test import Root, fuse_possible, server_pids  # noqa: E402


def outcome(fn, *args, **kw):
    """What a call gave: its value (None for none), or the name of its errno."""
    try:
        r = fn(*args, **kw)
        return "ok" if r is None else r
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def open_close(path, flags, mode=0o644):
    """Opens and closes path; "ok" or the errno name."""
    fd = os.open(path, flags, mode)
    os.close(fd)


def write(path, data, flags=os.O_WRONLY | os.O_CREAT, mode=0o644):
    fd = os.open(path, flags, mode)
    try:
        if data:
            os.write(fd, data)
    finally:
        os.close(fd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(top):
    """The tree below top as comparable lines (directory sizes and times left out: the volume
    reports a directory's entry count as its size)."""
    lines, first_name = [], {}
    for dirpath, dirs, files in os.walk(top):
        dirs.sort()
        for n in sorted(dirs + files):
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, top)
            st = os.lstat(p)
            kind = stat.S_IFMT(st.st_mode)
            line = "%s %o %o links=%d" % (rel, kind >> 12, st.st_mode & 0o7777, st.st_nlink)
            if stat.S_ISREG(kind):
                line += " size=%d sha=%s" % (st.st_size, hashlib.sha1(read(p)).hexdigest()[:12])
                if st.st_nlink > 1:
                    key = (st.st_dev, st.st_ino)
                    first_name.setdefault(key, rel)
                    line += " inode-of=%s" % first_name[key]
            elif stat.S_ISLNK(kind):
                line += " -> %s" % os.readlink(p)
            if not stat.S_ISLNK(kind):
                attrs = sorted((a, os.getxattr(p, a)) for a in os.listxattr(p)
                               if a.startswith("user."))
                if attrs:
                    line += " xattrs=%r" % attrs
            lines.append(line)
    return lines


_libc = ctypes.CDLL(None, use_errno=True)


def renameat2(old, new, flags):
    AT_FDCWD = -100
    if _libc.renameat2(AT_FDCWD, old.encode(), AT_FDCWD, new.encode(), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


RENAME_NOREPLACE = 1

# ---- the rows: each takes its own empty directory and returns a list of observations -------


def row_truncate_on_open(d):
    f = os.path.join(d, "f")
    write(f, b"0123456789")
    write(f, b"abc", os.O_WRONLY | os.O_TRUNC)
    out = [read(f)]
    write(f, b"", os.O_WRONLY | os.O_TRUNC)  # ": > f"
    out.append(os.stat(f).st_size)
    write(f, b"0123456789")
    subprocess.run("printf abc > '%s'" % f, shell=True, check=True)
    out.append(read(f))
    with open(f, "wb") as h:
        h.write(b"xy")
    out.append(read(f))
    return out


def row_cp_short_over_long(d):
    big, small = os.path.join(d, "big"), os.path.join(d, "small")
    write(big, os.urandom(100000))
    write(small, b"short")
    subprocess.run(["cp", small, big], check=True)
    return [read(big), os.stat(big).st_size]


def row_open_flags(d):
    f, g = os.path.join(d, "f"), os.path.join(d, "g")
    write(f, b"0123456789")
    out = [outcome(open_close, f, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)]
    fd = os.open(f, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)  # an existing name: truncated
    out.append(os.fstat(fd).st_size)
    os.write(fd, b"new")
    os.close(fd)
    fd = os.open(f, os.O_RDONLY | os.O_TRUNC)  # truncates too, with write permission
    out.append(os.read(fd, 10))
    os.close(fd)
    write(g, b"start-")
    write(g, b"appended", os.O_WRONLY | os.O_APPEND)
    fd = os.open(g, os.O_WRONLY | os.O_APPEND)
    os.lseek(fd, 0, os.SEEK_SET)
    os.write(fd, b"!")
    os.close(fd)
    out.append(read(g))
    out.append(outcome(open_close, d, os.O_WRONLY | os.O_TRUNC))
    out.append(outcome(open_close, os.path.join(d, "missing"), os.O_RDONLY))
    out.append(outcome(open_close, os.path.join(f, "x"), os.O_RDONLY))
    out.append(outcome(open_close, d, os.O_RDONLY | os.O_DIRECTORY))
    out.append(outcome(open_close, f, os.O_RDONLY | os.O_DIRECTORY))
    return out


def row_truncate_calls(d):
    f = os.path.join(d, "f")
    write(f, b"x" * 10000)
    os.truncate(f, 100)
    out = [os.stat(f).st_size, read(f) == b"x" * 100]
    os.truncate(f, 20000)
    data = read(f)
    out += [len(data), data[:100] == b"x" * 100, data[100:] == bytes(19900)]
    fd = os.open(f, os.O_RDWR)
    os.ftruncate(fd, 5)
    os.close(fd)
    out += [read(f), outcome(os.truncate, d, 0), outcome(os.truncate, f, -1)]
    return out


def row_holes(d):
    f = os.path.join(d, "sparse")
    fd = os.open(f, os.O_RDWR | os.O_CREAT, 0o644)
    os.pwrite(fd, b"end", 8 << 20)
    os.pwrite(fd, b"mid", 4 << 20)
    st = os.fstat(fd)
    out = [st.st_size, st.st_blocks * 512 < (1 << 20)]
    out.append(os.pread(fd, 8, (4 << 20) - 5))
    out.append(os.pread(fd, 4096, 1 << 20) == bytes(4096))
    os.close(fd)
    g = os.path.join(d, "zeros")
    write(g, bytes(64 << 10))  # whole blocks of zeros: the same bytes whatever is stored
    out.append(read(g) == bytes(64 << 10))
    return out


def row_fallocate(d):
    f, g = os.path.join(d, "f"), os.path.join(d, "g")
    fd = os.open(f, os.O_RDWR | os.O_CREAT, 0o644)
    os.posix_fallocate(fd, 0, 1 << 20)
    st = os.fstat(fd)
    out = [st.st_size, st.st_blocks * 512 >= (1 << 20), os.pread(fd, 16, 4096) == bytes(16)]
    os.close(fd)
    write(g, b"keep me")
    fd = os.open(g, os.O_RDWR)
    os.posix_fallocate(fd, 0, 100000)  # over data: the data stays
    os.close(fd)
    out += [read(g)[:7], os.stat(g).st_size]
    r = subprocess.run(["fallocate", "-l", "64K", os.path.join(d, "tool")], capture_output=True)
    out.append(r.returncode)
    return out


def row_rename_files_and_directories(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    write(p("a"), b"file a")
    write(p("b"), b"file b")
    for n in ("dir", "empty", "full", "dir/sub"):
        os.mkdir(p(n))
    write(p("full/x"), b"x")
    out = [
        outcome(os.rename, p("a"), p("b")),  # replaces b
        outcome(os.rename, p("b"), p("dir")),  # a file over a directory
        outcome(os.rename, p("dir"), p("full/x")),  # a directory over a file
        outcome(os.rename, p("dir"), p("full")),  # over a non-empty directory
        outcome(os.rename, p("dir"), p("dir/sub/in")),  # into itself
        outcome(os.rename, p("missing"), p("z")),
        outcome(os.rename, p("dir"), p("empty")),  # over an empty directory
        outcome(os.rename, p("empty/sub"), p("sub")),  # out of a subdirectory
        outcome(os.rename, p("sub"), p("full/sub")),  # into another
        outcome(os.rename, p("b"), p("b")),  # onto itself
    ]
    write(p("c"), b"c")
    out.append(outcome(renameat2, p("c"), p("full/x"), RENAME_NOREPLACE))
    out.append(outcome(renameat2, p("c"), p("c2"), RENAME_NOREPLACE))
    return out


def row_rename_hard_links(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    os.mkdir(p("other"))
    write(p("f"), b"two names")
    os.link(p("f"), p("f2"))
    write(p("g"), b"three names")
    os.link(p("g"), p("g2"))
    os.link(p("g"), p("other/g3"))
    write(p("victim"), b"replaced")
    out = [
        outcome(os.rename, p("f"), p("f-moved")),  # same directory, the primary name
        outcome(os.rename, p("f2"), p("other/f2")),  # another directory, the other name
        outcome(os.rename, p("g2"), p("g")),  # over another name of the same file: no change
        outcome(os.rename, p("other/g3"), p("victim")),  # over another file
        outcome(os.rename, p("g"), p("other/g")),
    ]
    os.unlink(p("f-moved"))
    out.append(os.stat(p("other/f2")).st_nlink)
    out.append(read(p("other/f2")))
    return out


def row_mv_and_rsync_keep_hard_links(d):
    src, dst = os.path.join(d, "src"), os.path.join(d, "dst")
    os.makedirs(os.path.join(src, "sub"))
    write(os.path.join(src, "one"), b"shared bytes")
    os.link(os.path.join(src, "one"), os.path.join(src, "sub", "two"))
    subprocess.run(["mv", os.path.join(src, "one"), os.path.join(src, "uno")], check=True)
    out = []
    if shutil.which("rsync"):
        os.makedirs(dst)
        write(os.path.join(dst, "stale"), b"old")
        r = subprocess.run(["rsync", "-aH", "--delete", src + "/", dst + "/"],
                           capture_output=True, text=True)
        out.append(r.returncode)
    return out


def row_hard_links(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    write(p("f"), b"data")
    os.mkdir(p("dir"))
    out = [
        outcome(os.link, p("f"), p("n" * 254)),
        outcome(os.link, p("f"), p("m" * 255)),
        outcome(os.link, p("f"), p("l" * 256)),
        outcome(os.link, p("dir"), p("dir2")),
        outcome(os.link, p("f"), p("dir")),
        outcome(os.link, p("missing"), p("x")),
        os.stat(p("f")).st_nlink,
    ]
    os.unlink(p("n" * 254))
    out.append(os.stat(p("f")).st_nlink)
    return out


def row_name_limits(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    return [
        outcome(write, p("a" * 255), b"x"),
        outcome(write, p("b" * 256), b"x"),
        outcome(os.mkdir, p("c" * 255)),
        outcome(os.mkdir, p("d" * 256)),
        outcome(os.symlink, "t", p("e" * 255)),
        outcome(os.symlink, "t", p("f" * 256)),
        outcome(os.rename, p("a" * 255), p("g" * 256)),
        outcome(os.mkfifo, p("h" * 256)),
    ]


def row_symlink_targets(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    out = []
    for n in (1, 1023, 1024, 2048, 3802):
        out.append(outcome(os.symlink, "t" * n, p("s%d" % n)))
        out.append(len(os.readlink(p("s%d" % n))))
    out.append(outcome(os.symlink, "dir/", p("slash")))
    out.append(os.readlink(p("slash")))
    out.append(outcome(os.symlink, "x", p("slash")))
    out.append(outcome(os.readlink, d))
    return out


def row_long_symlink_target(d):
    # The volume keeps a link target of at most 3802 bytes (README).
    return [outcome(os.symlink, "t" * 4095, os.path.join(d, "s4095"))]


def row_link_counts(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    out = [os.stat(d).st_nlink]
    for n in ("a", "b", "c"):
        os.mkdir(p(n))
    write(p("file"), b"f")
    os.mkdir(p("a/deep"))
    out += [os.stat(d).st_nlink, os.stat(p("a")).st_nlink, os.stat(p("b")).st_nlink]
    os.rmdir(p("c"))
    os.rename(p("b"), p("a/b"))
    out += [os.stat(d).st_nlink, os.stat(p("a")).st_nlink]
    fd = os.open(p("file"), os.O_RDONLY)
    os.unlink(p("file"))
    out += [os.fstat(fd).st_nlink, os.read(fd, 4)]
    os.close(fd)
    return out


def row_unlinked_open_file(d):
    f = os.path.join(d, "f")
    write(f, b"still here")
    fd = os.open(f, os.O_RDWR)
    os.unlink(f)
    os.pwrite(fd, b"STILL", 0)
    out = [os.pread(fd, 20, 0), os.fstat(fd).st_nlink, os.fstat(fd).st_size,
           outcome(os.stat, f)]
    os.close(fd)
    # A file replaced by a rename while it is open.
    a, b = os.path.join(d, "a"), os.path.join(d, "b")
    write(a, b"new")
    write(b, b"replaced")
    fd = os.open(b, os.O_RDONLY)
    os.rename(a, b)
    out += [os.fstat(fd).st_nlink, os.read(fd, 20), read(b)]
    os.close(fd)
    return out


def row_remove(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    os.makedirs(p("full/x"))
    write(p("f"), b"f")
    return [
        outcome(os.rmdir, p("full")),
        outcome(os.rmdir, p("f")),
        outcome(os.unlink, p("full")),
        outcome(os.unlink, p("missing")),
        outcome(os.rmdir, p("full/x")),
        outcome(os.rmdir, p("full")),
        outcome(os.unlink, p("f")),
        sorted(os.listdir(d)),
    ]


def row_modes_and_special_files(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    write(p("f"), b"f")
    os.chmod(p("f"), 0o4751)
    os.mkdir(p("sticky"))
    os.chmod(p("sticky"), 0o1777)
    os.mkfifo(p("fifo"), 0o640)
    out = [outcome(os.mknod, p("plain"), stat.S_IFREG | 0o600)]
    out.append(oct(stat.S_IMODE(os.stat(p("f")).st_mode)))
    os.symlink("f", p("link"))
    out.append(oct(os.lstat(p("link")).st_mode))
    return out


def row_device_nodes(d):
    # The volume keeps no device numbers: device nodes are refused (README).
    return [outcome(os.mknod, os.path.join(d, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3)),
            outcome(os.mknod, os.path.join(d, "blk"), stat.S_IFBLK | 0o600, os.makedev(7, 0))]


def row_xattrs(d):
    f = os.path.join(d, "f")
    write(f, b"f")
    big = bytes(range(256)) * 8
    return [
        outcome(os.setxattr, f, "user.a", b"one"),
        outcome(os.setxattr, f, "user.a", b"two", os.XATTR_CREATE),
        outcome(os.setxattr, f, "user.b", b"x", os.XATTR_REPLACE),
        outcome(os.setxattr, f, "user.a", b"three", os.XATTR_REPLACE),
        outcome(os.getxattr, f, "user.a"),
        outcome(os.getxattr, f, "user.none"),
        outcome(os.setxattr, f, "user.big", big),
        outcome(os.getxattr, f, "user.big") == big,
        outcome(os.setxattr, f, "user.empty", b""),
        outcome(os.getxattr, f, "user.empty"),
        sorted(a for a in os.listxattr(f) if a.startswith("user.")),
        outcome(os.removexattr, f, "user.a"),
        outcome(os.removexattr, f, "user.a"),
        outcome(os.setxattr, d, "user.dir", b"on a directory"),
    ]


# Rows: name, function, and the mount's own outcome where the volume differs by design
# (None: the oracle's).
ROWS = [
    ("truncate on open", row_truncate_on_open, None),
    ("cp of a short file over a long one", row_cp_short_over_long, None),
    ("open flags", row_open_flags, None),
    ("truncate and ftruncate", row_truncate_calls, None),
    ("holes", row_holes, None),
    ("fallocate", row_fallocate, None),
    ("rename of files and directories", row_rename_files_and_directories, None),
    ("rename of hard-linked names", row_rename_hard_links, None),
    ("mv and rsync -aH --delete keep hard links", row_mv_and_rsync_keep_hard_links, None),
    ("hard links", row_hard_links, None),
    ("name limits", row_name_limits, None),
    ("symbolic-link targets", row_symlink_targets, None),
    ("a 4095-byte symbolic-link target", row_long_symlink_target, ["ENAMETOOLONG"]),
    ("link counts", row_link_counts, None),
    ("an unlinked open file", row_unlinked_open_file, None),
    ("unlink and rmdir", row_remove, None),
    ("modes, FIFOs and plain mknod", row_modes_and_special_files, None),
    ("device nodes", row_device_nodes, ["EPERM", "EPERM"]),
    ("extended attributes", row_xattrs, None),
]


# ---- rows run as another user (they need -o allow_other) -----------------------------------

NOBODY = 65534


def as_user(fn, *args):
    """fn(*args) in a child process as uid/gid 65534; its outcome."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            res = repr(outcome(fn, *args))
        except BaseException as e:  # noqa: BLE001
            res = repr("child failed: %r" % e)
        os.write(w, res.encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return data.decode()


def row_other_user(d):
    p = lambda n: os.path.join(d, n)  # noqa: E731
    os.chmod(d, 0o755)
    write(p("private"), b"secret")
    os.chmod(p("private"), 0o600)
    write(p("public"), b"open")
    os.chmod(p("public"), 0o644)
    os.mkdir(p("closed"), 0o700)
    os.mkdir(p("shared"))
    os.chmod(p("shared"), 0o1777)
    write(p("shared/roots"), b"root's")
    return [
        as_user(read, p("private")),
        as_user(read, p("public")),
        as_user(write, p("public"), b"x", os.O_WRONLY),
        as_user(write, p("new"), b"x"),
        as_user(os.listdir, p("closed")),
        as_user(write, p("shared/mine"), b"mine"),
        as_user(os.unlink, p("shared/roots")),  # sticky directory: not its owner
        as_user(os.unlink, p("shared/mine")),
        as_user(os.chmod, p("public"), 0o777),
        as_user(os.setxattr, p("public"), "user.x", b"x"),
        as_user(os.truncate, p("public"), 0),
    ]


OTHER_USER_ROWS = [("another user", row_other_user, None)]


class Sides:
    """A velkattach mount and a host directory, each with one directory per row."""

    def __init__(self, test, mount_args=()):
        self.root = Root(size="256m")
        test.addCleanup(self.root.close)
        self.oracle = tempfile.mkdtemp(prefix="velkattach_oracle_")
        test.addCleanup(shutil.rmtree, self.oracle, True)
        self.root.mount(*mount_args)
        # Other users must reach both tops.
        for top in (self.root.path, self.oracle):
            os.chmod(top, 0o755)

    @property
    def mnt(self):
        return self.root.mnt


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class ConformanceTest(unittest.TestCase):
    maxDiff = None

    def run_rows(self, sides, rows):
        results = {}
        for k, (name, fn, mount_says) in enumerate(rows):
            mine, theirs = os.path.join(sides.mnt, "row%02d" % k), os.path.join(
                sides.oracle, "row%02d" % k)
            os.mkdir(mine)
            os.mkdir(theirs)
            got, want = outcome(fn, mine), outcome(fn, theirs)
            results[k] = (name, got, want, mount_says)
            with self.subTest(row=name):
                self.assertEqual(got, mount_says if mount_says is not None else want)
                if mount_says is None:
                    self.assertEqual(tree(mine), tree(theirs))
        return results

    def test_table_against_the_host(self):
        sides = Sides(self)
        self.run_rows(sides, ROWS)
        before = tree(sides.mnt)
        # The same trees after a clean unmount and a remount, and the image checks clean.
        sides.root.unmount()
        sides.root.mount()
        self.assertEqual(tree(sides.mnt), before)
        for k, (name, _, mount_says) in enumerate(ROWS):
            if mount_says is None:
                with self.subTest(row=name, after="remount"):
                    self.assertEqual(tree(os.path.join(sides.mnt, "row%02d" % k)),
                                     tree(os.path.join(sides.oracle, "row%02d" % k)))
        sides.root.unmount()
        r = sides.root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_truncating_opens_survive_a_kill_of_the_server(self):
        # Each way of rewriting a file from the start, over a longer old content: fsync'd, the
        # new bytes alone come back after a SIGKILL of the server; not fsync'd, the file holds
        # its old bytes, nothing, or the new bytes, never new bytes over an old tail.
        old = b"0123456789" * 10000
        ways = {
            "O_TRUNC": lambda f: write(f, b"abc", os.O_WRONLY | os.O_TRUNC),
            "shell": lambda f: subprocess.run("printf abc > '%s'" % f, shell=True, check=True),
            "cp": lambda f: subprocess.run(["cp", f + ".src", f], check=True),
            "wb": lambda f: open(f, "wb").write(b"abc"),
        }
        root = Root(size="128m")
        self.addCleanup(root.close)
        root.mount()
        for synced in (True, False):
            names = {}
            for way, rewrite in ways.items():
                f = os.path.join(root.mnt, "%s-%s" % (way, "synced" if synced else "loose"))
                write(f + ".src", b"abc")
                write(f, old)
                names[way] = f
            # The old contents are durable first.
            fd = os.open(root.mnt, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
            for way, f in names.items():
                ways[way](f)
                if synced:
                    fd = os.open(f, os.O_RDONLY)
                    os.fsync(fd)
                    os.close(fd)
            pids = server_pids(root.host(root.image))
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], signal.SIGKILL)
            subprocess.run(["flock", root.host(root.image), "true"], check=True, timeout=120)
            root.mounted = False
            root.mount()  # releases the dead mount point first
            for way, f in names.items():
                with self.subTest(way=way, synced=synced):
                    got = read(f)
                    kind = {old: "old", b"": "empty", b"abc": "new"}.get(
                        got, "%d other bytes starting %r" % (len(got), got[:12]))
                    self.assertIn(kind, ("new",) if synced else ("old", "empty", "new"))
        root.unmount()
        r = root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_another_user(self):
        probe = Root(size="64m")
        self.addCleanup(probe.close)
        r = probe.attach("-o", "allow_other")
        if r.returncode != 0:
            self.skipTest("the mount does not admit other users here (-o allow_other: %d)" %
                          r.returncode)
        probe.mounted = True
        probe.unmount()
        sides = Sides(self, ("-o", "allow_other"))
        self.run_rows(sides, OTHER_USER_ROWS)
        sides.root.unmount()


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)
