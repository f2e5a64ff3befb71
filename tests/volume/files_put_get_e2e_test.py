"""velkdev put and get of a generated host tree, on 4 KiB and 16 KiB blocks: files of 0, 1,
4095 to 4097 bytes, 1 MiB + 1 and a large random file (VELK_FILES_BIG bytes, 8 MiB by
default; the full check uses 100m), sparse files made with truncate, long and non-ASCII
names, symbolic links and user attributes under and over 3804 bytes. diff -r, sha256 sums
and getfattr find no difference after the round trip, holes come back as holes, and
velkverify -fdn passes; then files are changed, truncated and deleted through velkdev (the
purgatory is released at the next mount) and a second get equals the changed tree. The
same on encrypted, effaceable and case-insensitive volumes. A FIFO comes back as a FIFO; a
device node is refused with a message."""
import hashlib
import os
import random
import stat
import subprocess
import sys
import tempfile

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")
MIB = 1 << 20


def size_arg(text):
    units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    text = text.strip().lower()
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


BIG = size_arg(os.environ.get("VELK_FILES_BIG", "8m"))


def run(*args, stdin=None, env=None, ok=True):
    r = subprocess.run(list(args), input=stdin, capture_output=True, env=env, timeout=1200)
    if ok:
        assert r.returncode == 0, (args, r.stdout[-2000:], r.stderr[-3000:])
    return r


def xattrs_work(d):
    probe = os.path.join(d, ".probe")
    open(probe, "w").close()
    try:
        os.setxattr(probe, "user.p", b"x" * 3900)
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


def make_tree(top, rng, with_attrs):
    os.makedirs(os.path.join(top, "dir", "deeper", "deepest"))
    files = {"empty": 0, "one": 1, "b4095": 4095, "b4096": 4096, "b4097": 4097,
             "mib_plus_one": MIB + 1, "dir/big.bin": BIG}
    for name, size in files.items():
        with open(os.path.join(top, name), "wb") as f:
            f.write(rng.randbytes(size))
    # Sparse files: all hole, and data between holes.
    run("truncate", "-s", "20M", os.path.join(top, "dir", "sparse_empty"))
    sp = os.path.join(top, "dir", "deeper", "sparse_data")
    run("truncate", "-s", "9M", sp)
    with open(sp, "r+b") as f:
        f.seek(3 * MIB + 17)
        f.write(rng.randbytes(10000))
        f.seek(8 * MIB)
        f.write(b"end")
    # Names: long ASCII, non-ASCII, a long multi-byte one.
    for name in ("n" * 255, "ñandú-日本語-ü", "ü" * 127, "with space and #"):
        with open(os.path.join(top, "dir", name), "wb") as f:
            f.write(name.encode())
    os.symlink("../one", os.path.join(top, "dir", "rel_link"))
    os.symlink("/absolute/target/that/is/not/there", os.path.join(top, "dangling"))
    os.symlink("deeper/deepest", os.path.join(top, "dir", "dir_link"))
    with open(os.path.join(top, "dir", "deeper", "deepest", "leaf"), "w") as f:
        f.write("leaf\n")
    if with_attrs:
        os.setxattr(os.path.join(top, "one"), "user.small", b"v")
        os.setxattr(os.path.join(top, "b4096"), "user.exact", rng.randbytes(3804))
        os.setxattr(os.path.join(top, "b4097"), "user.over", rng.randbytes(3900))
        os.setxattr(os.path.join(top, "dir"), "user.on_dir", b"directory attribute")
        os.setxattr(os.path.join(top, "empty"), "user.empty_value", b"")


def sums(top):
    out = {}
    for dirpath, _, names in os.walk(top):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


def attrs(top):
    r = subprocess.run(["getfattr", "-R", "-h", "-d", "-e", "hex", "-m", "^user\\.", "."],
                       cwd=top, capture_output=True, env=dict(os.environ, LC_ALL="C"))
    assert r.returncode == 0, r.stderr
    return r.stdout


def compare(a, b, with_attrs):
    r = run("diff", "-r", "--no-dereference", a, b, ok=False)
    assert r.returncode == 0, r.stdout[-3000:]
    assert sums(a) == sums(b)
    if with_attrs:
        assert attrs(a) == attrs(b), (attrs(a)[:500], attrs(b)[:500])


def verify(root):
    r = run(VELKVERIFY, "-fdn", "/v.img", env=dict(os.environ, ORVANE_ROOT=root), ok=False)
    assert r.returncode == 0, (r.stdout + r.stderr)[-3000:]


def exercise(block_size, with_attrs, volume_opts=""):
    rng = random.Random(block_size)
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_FILES_TMP")) as root:
        os.makedirs(os.path.join(root, "var", "log"))
        src, out = os.path.join(root, "src"), os.path.join(root, "out")
        make_tree(src, rng, with_attrs)
        img = os.path.join(root, "v.img")
        opts = ",".join(o for o in (volume_opts, "" if block_size == 4096 else
                                    "blocksize=%d" % block_size) if o) or "-"
        run(VELKDEV, "newfs", img, str(BIG * 2 + 128 * MIB), opts)
        run(VELKDEV, img, "mkdir", "/in")
        run(VELKDEV, img, "put", src, "/in")
        run(VELKDEV, img, "get", "/in", out)
        compare(src, out, with_attrs)
        # Holes stay holes.
        st = os.stat(os.path.join(out, "dir", "sparse_empty"))
        assert st.st_size == 20 * MIB and st.st_blocks * 512 < MIB, st
        st = os.stat(os.path.join(out, "dir", "deeper", "sparse_data"))
        assert st.st_blocks * 512 < 2 * MIB, st
        verify(root)
        # The data counted below /in: each file's allocated bytes less its holes.
        r = run(VELKDEV, img, "dirsize", "/in")
        words = r.stdout.decode().split()
        assert words[0] == "size" and int(words[1]) >= BIG + MIB, words
        # Changes through velkdev, mirrored on the host tree.
        change = rng.randbytes(5000)
        run(VELKDEV, img, "write", "/in/b4095", "4000", stdin=change)
        with open(os.path.join(src, "b4095"), "r+b") as f:
            f.seek(4000)
            f.write(change)
        run(VELKDEV, img, "write", "/in/dir/sparse_empty", str(5 * MIB + 3), stdin=b"hello")
        with open(os.path.join(src, "dir", "sparse_empty"), "r+b") as f:
            f.seek(5 * MIB + 3)
            f.write(b"hello")
        run(VELKDEV, img, "truncate", "/in/mib_plus_one", "0")
        open(os.path.join(src, "mib_plus_one"), "wb").close()
        before = run(VELKDEV, img, "df").stdout.decode()
        run(VELKDEV, img, "rm", "/in/dir/big.bin")
        os.unlink(os.path.join(src, "dir", "big.bin"))
        # The next mount releases the deleted file's blocks.
        r = run(VELKDEV, img, "purge")
        after = run(VELKDEV, img, "df").stdout.decode()
        avail = lambda t: int(t.split()[t.split().index("available") + 1])
        assert avail(after) - avail(before) >= BIG // block_size, (before, after)
        r = run(VELKDEV, img, "cat", "/in/b4095")
        with open(os.path.join(src, "b4095"), "rb") as f:
            assert r.stdout == f.read()
        out2 = os.path.join(root, "out2")
        run(VELKDEV, img, "get", "/in", out2)
        compare(src, out2, with_attrs)
        verify(root)
        print("%s%d-byte blocks: put/get of %d files (%d MiB) agrees%s; changes read back; "
              "velkverify passes" % (volume_opts + " " if volume_opts else "", block_size, len(sums(src)) + 1, BIG // MIB,
                                     ", attributes too" if with_attrs else ""))


def special_files():
    """A FIFO goes in and comes back as a FIFO with its mode; a device node is refused with a
    message (the volume keeps no device numbers)."""
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_FILES_TMP")) as root:
        os.makedirs(os.path.join(root, "var", "log"))
        src, out = os.path.join(root, "src"), os.path.join(root, "out")
        os.makedirs(os.path.join(src, "d"))
        os.mkfifo(os.path.join(src, "d", "pipe"), 0o640)
        os.chmod(os.path.join(src, "d", "pipe"), 0o640)
        img = os.path.join(root, "v.img")
        run(VELKDEV, "newfs", img, str(64 * MIB), "-")
        run(VELKDEV, img, "put", src, "/in")
        run(VELKDEV, img, "get", "/in", out)
        st = os.lstat(os.path.join(out, "d", "pipe"))
        assert stat.S_ISFIFO(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o640, oct(st.st_mode)
        verify(root)
        if os.geteuid() != 0:
            print("not root: the device-node refusal is not tried")
            return
        dev = os.path.join(root, "devs")
        os.makedirs(dev)
        os.mknod(os.path.join(dev, "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        r = run(VELKDEV, img, "put", dev, "/devs", ok=False)
        assert r.returncode != 0, r
        assert b"device nodes are not kept on the volume" in r.stderr, r.stderr
        print("a FIFO goes through put and get; a device node is refused")


def main():
    special_files()
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_FILES_TMP")) as d:
        with_attrs = xattrs_work(d)
    if not with_attrs:
        print("the temporary directory takes no user attributes: they are not compared")
    for bs in (4096, 16384):
        exercise(bs, with_attrs)
    for opts in ("encrypted", "effaceable", "case=insensitive,fstree=mtree"):
        exercise(4096, with_attrs, opts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
