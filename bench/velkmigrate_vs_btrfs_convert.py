#!/usr/bin/env python3
"""velkmigrate beside btrfs-convert on the same tree.

For trees of 10k and 100k records (add 1000000 on the command line for 1M; 20 % of the files
carry an attribute, 5 % are hard links, 5 % symbolic links), an HFS Plus volume is made with
the fixture builder and converted by velkmigrate, and an ext4 image filled with the same tree
by `mkfs.ext4 -d` is converted by btrfs-convert. Prints the time of each phase of velkmigrate
(from its verbose timestamps), records per second, peak RSS, the number and mean size of its
device writes, and the ratio of the two conversion times. Aim: no slower than btrfs-convert,
and a mean device write of 256 KiB or more.

Usage: bench/velkmigrate_vs_btrfs_convert.py [build dir (default build/release)] [counts...]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(src, "tests/support/hfsfixture"))
import hfsfixture as hf  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
counts = [int(a) for a in sys.argv[2:]] or [10000, 100000]
migrate = os.path.join(build, "container-tools/convert/velkmigrate")


def make_trees(n, tmp):
    per_dir = 1000
    size = max(64 << 20, n * 6 * 4096 + (256 << 20))
    v = hf.Volume(block_size=4096, size=size, journal=True, node_size=8192)
    host = os.path.join(tmp, "tree")
    os.makedirs(host)
    dirs = []
    made = 0
    files = []
    while made < n:
        i = len(dirs)
        d = v.mkdir(v.root, "d%04d" % i)
        hd = os.path.join(host, "d%04d" % i)
        os.makedirs(hd)
        dirs.append((d, hd))
        made += 1
        for j in range(min(per_dir, n - made)):
            name = "f%05d" % j
            kind = made % 20
            if kind == 0 and files:
                (pe, ph) = files[-1]
                v.hardlinks([(d, name), (d, name + ".b")], data=b"h" * 100)
                open(os.path.join(hd, name), "wb").write(b"h" * 100)
                os.link(os.path.join(hd, name), os.path.join(hd, name + ".b"))
            elif kind == 1:
                v.symlink(d, name, b"../d0000/f00002")
                os.symlink("../d0000/f00002", os.path.join(hd, name))
            else:
                data = b"x" * (made % 7 * 1000)
                xattrs = {"user.tag": (b"v" * 40, "inline")} if made % 5 == 0 else {}
                e = v.file(d, name, data, xattrs=xattrs)
                p = os.path.join(hd, name)
                with open(p, "wb") as f:
                    f.write(data)
                if xattrs:
                    os.setxattr(p, "user.tag", b"v" * 40)
                files.append((e, p))
            made += 1
    hfs = os.path.join(tmp, "hfs.img")
    v.write(hfs)
    ext = os.path.join(tmp, "ext4.img")
    with open(ext, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-d", host, ext], check=True, capture_output=True)
    shutil.rmtree(host)
    return hfs, ext


def timed(cmd):
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True)
    return time.monotonic() - t0, r


for n in counts:
    with tempfile.TemporaryDirectory() as tmp:
        hfs, ext = make_trees(n, tmp)
        t_m, r = timed([migrate, "-v", "--watchdog=0", hfs])
        if r.returncode:
            print("velkmigrate failed:", r.stderr[-500:])
            continue
        phases = re.findall(r"^(\w\w\w \w\w\w [ \d]\d \d\d:\d\d:\d\d \d{4}): (.*)$", r.stdout, re.M)
        rss = re.search(r"^([\d,]+) max resident set size", r.stdout, re.M)
        io = re.search(r"([\d,]+) device writes, mean ([\d,]+) bytes", r.stdout)
        t_b, rb = timed(["btrfs-convert", ext])
        print("records %d: velkmigrate %.2f s (%.0f records/s), btrfs-convert %.2f s%s, ratio %.2f" %
              (n, t_m, n / t_m, t_b, "" if rb.returncode == 0 else " (failed)", t_m / t_b if t_b else 0))
        for stamp, what in phases:
            print("    %s  %s" % (stamp[11:19], what))
        if rss:
            print("    peak RSS %s bytes" % rss.group(1))
        if io:
            print("    device writes %s, mean %s bytes (aim: 262,144 or more)" % (io.group(1), io.group(2)))
