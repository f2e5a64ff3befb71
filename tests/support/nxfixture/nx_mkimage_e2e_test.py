"""nx_mkimage builds formatted container images: block 0 carries the superblock magic and
the block size asked for, and a second run with mappings leaves a cleanly unmounted image."""
import os
import struct
import subprocess
import sys
import tempfile

BUILD = os.environ["ORVANE_BUILD_DIR"]
TOOL = os.path.join(BUILD, "tests", "support", "nxfixture", "nx_mkimage")


def superblock(path):
    with open(path, "rb") as f:
        b = f.read(4096)
    magic = b[32:36]
    block_size, block_count = struct.unpack_from("<IQ", b, 36)
    flags = struct.unpack_from("<Q", b, 1264)[0]
    return magic, block_size, block_count, flags


def main():
    with tempfile.TemporaryDirectory() as d:
        img = os.path.join(d, "c.img")
        for size, opts, bs in (("64M", "-", 4096), ("1G", "blocksize=16k", 16384)):
            r = subprocess.run([TOOL, img, size, opts], capture_output=True, text=True)
            assert r.returncode == 0, r.stdout + r.stderr
            magic, block_size, count, _ = superblock(img)
            assert magic == b"NXSB", magic
            assert block_size == bs, block_size
            assert count * bs == {"64M": 64 << 20, "1G": 1 << 30}[size], count
        r = subprocess.run([TOOL, img, "64M", "-", "500"], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        assert superblock(img)[3] & 2, "clean unmount flag"
        r = subprocess.run([TOOL, img, "64M", "blocksize=3000"], capture_output=True, text=True)
        assert r.returncode == 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
