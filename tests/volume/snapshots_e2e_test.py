"""Snapshots, clones, revert and block-out through velkdev on an image file: a host tree is
put in and snapshotted, then changed; reading at the snapshot gives the old tree and the
live volume the new one (diff -r); a clone of a 4 MiB file takes no data blocks and a write
to it leaves the original alone; deleting every snapshot and then the files brings the
available count back; a block-out moves everything out of the upper part of the container
and the files read the same; revert brings the snapshot's tree back; velkverify -fdn passes
after each step."""
import os
import random
import re
import sys
import tempfile

from volume_image import VELKDEV, Image, run


def main():
    rng = random.Random(24)
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "var", "log"))
        img = os.path.join(root, "s.img")
        v = Image(root, "s.img")
        verify = v.verify

        def available():
            out = v("df").stdout.decode()
            return int(re.search(r"available (\d+)", out).group(1))

        def get(at, dest):
            os.makedirs(dest)
            if at:
                v("at", at, "get", "/t", dest)
            else:
                v("get", "/t", dest)

        def same(a, b):
            r = run("diff", "-r", a, b, ok=False)
            return r.returncode == 0

        run(VELKDEV, "newfs", img, "128m", "-")
        host = os.path.join(root, "host")
        os.makedirs(os.path.join(host, "sub", "deeper"))
        for name, size in {"a.bin": 100000, "sub/b.txt": 12, "sub/deeper/c.bin": 70001,
                           "empty": 0, "one": 1, "b4097": 4097}.items():
            with open(os.path.join(host, name), "wb") as f:
                f.write(rng.randbytes(size))
        os.symlink("a.bin", os.path.join(host, "link"))
        fresh = available()
        v("put", host, "/t")
        v("snap", "create", "before")
        verify()
        # Changes after the snapshot.
        v("write", "/t/sub/b.txt", "0", stdin=b"a new beginning of the file")
        v("rm", "/t/a.bin")
        v("write", "/t/new.bin", "0", stdin=rng.randbytes(50000))
        get("before", os.path.join(root, "old"))
        assert same(host, os.path.join(root, "old")), "the snapshot does not show the old tree"
        get(None, os.path.join(root, "live"))
        assert not os.path.exists(os.path.join(root, "live", "a.bin"))
        assert os.path.getsize(os.path.join(root, "live", "new.bin")) == 50000
        listing = v("snap", "list").stdout.decode().split()
        assert listing[1] == "before", listing
        verify()

        # A clone shares the data: no blocks for a 4 MiB file.
        v("write", "/t/big.bin", "0", stdin=rng.randbytes(4 << 20))
        avail = available()
        v("clone", "/t/big.bin", "/t/big-copy.bin")
        assert avail - available() < 16, (avail, available())
        v("write", "/t/big-copy.bin", "4096", stdin=b"CHANGED")
        big = v("cat", "/t/big.bin").stdout
        copy = v("cat", "/t/big-copy.bin").stdout
        assert big != copy and big[:4096] == copy[:4096] and copy[4096:4103] == b"CHANGED"
        verify()

        # A second snapshot, a revert to the first: the old tree again.
        v("snap", "create", "second")
        v("rm", "/t/sub/deeper/c.bin")
        v("revert", "before")
        get(None, os.path.join(root, "reverted"))
        assert same(host, os.path.join(root, "reverted")), "revert did not bring the tree back"
        assert v("snap", "list").stdout.decode().split()[1::2] == ["before"]
        verify()

        # Block-out refused while a snapshot exists; then snapshots deleted, block-out moves
        # everything above the first quarter.
        r = v("blockout", "8192", "-", ok=False)
        assert r.returncode != 0 and b"1 - " in r.stdout, r.stdout
        v("snap", "delete", "before")
        v("blockout", "8192", "-")
        get(None, os.path.join(root, "moved"))
        assert same(host, os.path.join(root, "moved")), "block-out changed the files"
        verify()

        # Everything deleted: the available count is that of the fresh volume.
        v("rm", "/t/link")
        for name in ["a.bin", "sub/b.txt", "sub/deeper/c.bin", "empty", "one", "b4097"]:
            v("rm", "/t/" + name)
        v("rmdir", "/t/sub/deeper")
        v("rmdir", "/t/sub")
        v("rmdir", "/t")
        v("purge", ok=False)
        left = available()
        assert abs(left - fresh) <= 4, (fresh, left)
        verify()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
