#!/usr/bin/env python3
"""velkmigrate beside btrfs-convert on the same tree.

For trees of 10k and 100k records (add 1000000 on the command line for 1M; 20 % of the files
carry an attribute, 5 % are hard links, 5 % symbolic links), an HFS Plus volume is made with
the fixture builder and converted by velkmigrate, and an ext4 image filled with the same tree
by `mkfs.ext4 -d` is converted by btrfs-convert. Prints the time of each phase of velkmigrate
(each verbose phase line timed as it arrives), records per second, the peak RSS of both
programs, the number and mean size of velkmigrate's device writes (its counting device), and
the ratio of the two conversion times. Aim: no slower than btrfs-convert, and a mean device
write of 256 KiB or more.

The temporary files lie under $TMPDIR, one image at a time (2 * 4096 bytes per record plus
256 MiB, sparse; for 1M records about 7 GB are written, and the ext4 image's host tree as much
again while the image is filled), and are removed as soon as they are used.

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
PHASE = re.compile(r"^\w\w\w \w\w\w [ \d]\d \d\d:\d\d:\d\d \d{4}: (.*)$")


def tree(n):
    """The tree of n records: (directory number, name, kind, data, with an attribute), in order."""
    per_dir = 1000
    made = 0
    dirs = 0
    while made < n:
        d = dirs
        dirs += 1
        yield d, None, "dir", None, False
        made += 1
        for j in range(min(per_dir, n - made)):
            name = "f%05d" % j
            if made % 20 == 0 and made > 2:
                yield d, name, "hardlink", b"h" * 100, False
            elif made % 20 == 1:
                yield d, name, "symlink", b"../d0000/f00002", False
            else:
                yield d, name, "file", b"x" * (made % 7 * 1000), made % 5 == 0
            made += 1


def image_size(n):
    # Room for the data (at most two blocks a file), the HFS Plus trees and the container's
    # metadata, which is placed in HFS Plus free space.
    return max(64 << 20, n * 2 * 4096 + (256 << 20))


def make_hfs(n, tmp):
    v = hf.Volume(block_size=4096, size=image_size(n), journal=True, node_size=8192)
    dirs = []
    for d, name, kind, data, attr in tree(n):
        if kind == "dir":
            dirs.append(v.mkdir(v.root, "d%04d" % d))
        elif kind == "hardlink":
            v.hardlinks([(dirs[d], name), (dirs[d], name + ".b")], data=data)
        elif kind == "symlink":
            v.symlink(dirs[d], name, data)
        else:
            v.file(dirs[d], name, data, xattrs={"user.tag": (b"v" * 40, "inline")} if attr else {})
    path = os.path.join(tmp, "hfs.img")
    v.write(path)
    return path


def make_ext4(n, tmp):
    host = os.path.join(tmp, "tree")
    os.makedirs(host)
    for d, name, kind, data, attr in tree(n):
        hd = os.path.join(host, "d%04d" % d)
        if kind == "dir":
            os.makedirs(hd)
            continue
        p = os.path.join(hd, name)
        if kind == "symlink":
            os.symlink(data.decode(), p)
            continue
        with open(p, "wb") as f:
            f.write(data)
        if kind == "hardlink":
            os.link(p, p + ".b")
        elif attr:
            os.setxattr(p, "user.tag", b"v" * 40)
    path = os.path.join(tmp, "ext4.img")
    with open(path, "wb") as f:
        f.truncate(image_size(n))
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-N", str(n + 1000), "-d", host, path],
                   check=True, capture_output=True)
    shutil.rmtree(host)
    return path


def timed(cmd, lines=None):
    """Runs cmd; returns (seconds, exit status, stdout, stderr, peak RSS in bytes). With a
    list `lines`, every stdout line is appended with the seconds since the start."""
    t0 = time.monotonic()
    err = tempfile.TemporaryFile()
    # The peak RSS comes from /usr/bin/time: a child forked from this (large) process would
    # count this process's pages in its own high-water mark.
    rss = tempfile.NamedTemporaryFile()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd,
                         stdout=subprocess.PIPE, stderr=err)
    out = []
    for raw in p.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        out.append(line)
        if lines is not None:
            lines.append((time.monotonic() - t0, line))
    p.wait()
    t = time.monotonic() - t0
    err.seek(0)
    kib = re.findall(rb"^(\d+)$", open(rss.name, "rb").read(), re.M)
    return (t, p.returncode, "\n".join(out), err.read().decode("utf-8", "replace"),
            int(kib[-1]) * 1024 if kib else 0)


def grouped(v):
    return "{:,}".format(v)


for n in counts:
    # One image at a time on disk: the HFS Plus volume is converted and removed before the
    # ext4 tree is made.
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.monotonic()
        hfs = make_hfs(n, tmp)
        print("records %d: HFS Plus volume made in %.1f s" % (n, time.monotonic() - t0), flush=True)
        lines = []
        t_m, rc, out, err, rss_m = timed([migrate, "-v", "--watchdog=0", hfs], lines)
        os.unlink(hfs)
        if rc:
            print("velkmigrate failed:", err[-500:])
            continue
        io = re.search(r"([\d,]+) device writes, mean ([\d,]+) bytes", out)
        t0 = time.monotonic()
        ext = make_ext4(n, tmp)
        print("records %d: ext4 image made in %.1f s" % (n, time.monotonic() - t0), flush=True)
        t_b, rb, _, _, rss_b = timed(["btrfs-convert", ext])
        os.unlink(ext)
        print("records %d: velkmigrate %.2f s (%.0f records/s), btrfs-convert %.2f s%s, ratio %.2f" %
              (n, t_m, n / t_m, t_b, "" if rb == 0 else " (failed)", t_m / t_b if t_b else 0))
        phases = [(t, m.group(1)) for t, line in lines for m in [PHASE.match(line)] if m]
        for k, (t, what) in enumerate(phases):
            end = phases[k + 1][0] if k + 1 < len(phases) else t_m
            print("    %8.3f s  %s" % (end - t, what.strip()))
        print("    peak RSS: velkmigrate %s bytes, btrfs-convert %s bytes" % (grouped(rss_m), grouped(rss_b)))
        if io:
            print("    device writes %s, mean %s bytes (aim: 262,144 or more)" % (io.group(1), io.group(2)))
        sys.stdout.flush()
