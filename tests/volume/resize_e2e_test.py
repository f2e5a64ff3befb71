"""Container resize through velkdev on an image file: a host tree is put in above a freed
filler, the container shrinks (its data moves below the new end), the image is cut to the
new size with truncate and still mounts with the same files (get, diff -r, cat) and passes
velkverify -fdn; then the image is extended with truncate, the container grows into it, a
large file fills the new space, and the files and the check stay right. A shrink below the
data is refused and keeps the old size."""
import os
import random
import sys
import tempfile

from volume_image import VELKDEV, Image, run
BS = 4096
MIB = 1 << 20


def main():
    rng = random.Random(31)
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "var", "log"))
        img = os.path.join(root, "r.img")
        v = Image(root, "r.img")
        verify = v.verify

        def same_tree(host, tag):
            dest = os.path.join(root, tag)
            os.makedirs(dest)
            v("get", "/t", dest)
            r = run("diff", "-r", host, dest, ok=False)
            assert r.returncode == 0, (tag, r.stdout[-2000:])

        def resize(blocks, ok=True):
            r = v("resize", str(blocks), ok=ok)
            if ok:
                assert ("container of %d blocks" % blocks).encode() in r.stdout, r.stdout
            return r

        run(VELKDEV, "newfs", img, "64m", "-")
        host = os.path.join(root, "host")
        os.makedirs(os.path.join(host, "sub"))
        files = {"a.bin": 3 * MIB + 5, "sub/b.txt": 12, "one": 1, "empty": 0, "b4097": 4097,
                 "sub/c.bin": 700001}
        for name, size in files.items():
            with open(os.path.join(host, name), "wb") as f:
                f.write(rng.randbytes(size))
        os.symlink("a.bin", os.path.join(host, "link"))
        # The tree lands above a filler that is then removed.
        v("write", "/filler", "0", stdin=rng.randbytes(44 * MIB))
        v("put", host, "/t")
        v("rm", "/filler")
        verify()

        # Shrink to 40 MiB: the image cut to that size mounts with the same files.
        small = 40 * MIB // BS
        resize(small)
        os.truncate(img, small * BS)
        same_tree(host, "after-shrink")
        with open(os.path.join(host, "a.bin"), "rb") as f:
            assert v("cat", "/t/a.bin").stdout == f.read()
        verify()

        # Shrinking below the data is refused; the size stays.
        r = resize(2 * MIB // BS, ok=False)
        assert r.returncode != 0, r.stdout
        same_tree(host, "after-refusal")
        verify()

        # Grow into an extended image and use the new space.
        big = 96 * MIB // BS
        os.truncate(img, big * BS)
        resize(big)
        blob = rng.randbytes(60 * MIB)
        v("write", "/t/new.bin", "0", stdin=blob)
        assert v("cat", "/t/new.bin").stdout == blob
        with open(os.path.join(host, "new.bin"), "wb") as f:
            f.write(blob)
        same_tree(host, "after-grow")
        verify()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
