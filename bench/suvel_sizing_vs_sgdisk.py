#!/usr/bin/env python3
"""The partition library's sizing beside sgdisk and resize2fs.

On a Vomo medium (tests/support/vomofixture.py: System 64 MiB, Data 400 MiB, Baseband Data
and Update 16 MiB each, as HFS Plus volumes) on a loop device of 4096-byte sectors, with
System and Data mounted through the mount stand-in, partition_drive grows System by 64 MiB
(taking the room from Data) and then maximises Data. Beside it, on a GPT image with the same
four partitions, sgdisk rewrites the same two entries (System 64 MiB larger, Data over the
rest) and resize2fs grows an ext4 volume of System's size by 64 MiB. The two sides run turn
about, five pairs, each on a fresh copy; the median ratio is printed. Aim: within 2x.

Needs root (loop devices), sgdisk, mkfs.ext4 and resize2fs; otherwise it says so and ends.
Usage: bench/suvel_sizing_vs_sgdisk.py [build dir (default build/release)] [pairs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(src, "tests/support"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(src, "build/release"))
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ.setdefault("ORVANE_BUILD_DIR", build)
os.environ.setdefault("ORVANE_SOURCE_DIR", src)
from devdir import DeviceDir  # noqa: E402
import vomofixture  # noqa: E402

MIB = 1 << 20
SIZES = (64, 400, 16, 16)
DRIVE = os.path.join(build, "update/plugin/partition/partition_drive")


def need():
    if os.geteuid() != 0 or not DeviceDir.loop_devices_available():
        return "loop devices need root"
    for t in ("sgdisk", "mkfs.ext4", "resize2fs"):
        if not shutil.which(t):
            return t + " not installed"
    if not os.access(DRIVE, os.X_OK):
        return "partition_drive not built in " + build
    return None


def ours(master):
    with DeviceDir() as dev:
        dev.install_standins()
        dev.write()
        image = dev.host("tmp/vomo.img")
        subprocess.run(["cp", "--sparse=always", master, image], check=True)
        loop = vomofixture.attach(image)
        try:
            os.symlink(loop, dev.host("dev/disk0"))
            os.makedirs(dev.host("/mnt1/private/var"), exist_ok=True)
            env = dev.env(time_scale=1000)

            def run(*a):
                r = subprocess.run([DRIVE, *a], env=env, capture_output=True, text=True,
                                   check=True)
                assert r.stdout.rstrip().endswith("result: 0"), r.stdout[-2000:]

            run("mount", "0", "/mnt1")
            run("mount", "1", "/mnt1/private/var")
            t = time.monotonic()
            run("grow-system", str(64 * MIB))
            run("maximize-data")
            return time.monotonic() - t
        finally:
            subprocess.run(["losetup", "-d", loop], capture_output=True)


def peer(tmp):
    gpt = os.path.join(tmp, "gpt.img")
    ext = os.path.join(tmp, "ext4.img")
    with open(gpt, "wb") as f:
        f.truncate(512 * MIB)
    args = ["sgdisk"]
    for i, (mib, name) in enumerate(zip(SIZES, ("System", "Data", "Baseband Data", "Update")), 1):
        args += ["-n", "%d:0:+%dM" % (i, mib), "-c", "%d:%s" % (i, name)]
    subprocess.run(args + [gpt], check=True, capture_output=True)
    with open(ext, "wb") as f:
        f.truncate((SIZES[0] + 64) * MIB)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", ext, "%dk" % (SIZES[0] * 1024)],
                   check=True, capture_output=True)
    t = time.monotonic()
    # The same two entries: System 64 MiB larger, Data over the rest of its room.
    subprocess.run(["sgdisk", "-d", "1", "-d", "2", "-n", "1:2048:+%dM" % (SIZES[0] + 64),
                    "-c", "1:System", "-n", "2:0:+%dM" % (SIZES[1] - 64), "-c", "2:Data", gpt],
                   check=True, capture_output=True)
    subprocess.run(["resize2fs", "-f", ext], check=True, capture_output=True)
    return time.monotonic() - t


def main():
    why = need()
    if why:
        print("(%s: skipped)" % why)
        return 0
    tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), "suvel_sizing.%d" % os.getpid())
    os.makedirs(tmp)
    try:
        master = os.path.join(tmp, "vomo.img")
        vomofixture.build(master, sizes=SIZES)
        ratios = []
        for i in range(pairs):
            a = ours(master)
            b = peer(tmp)
            ratios.append(a / b)
            print("pair %d: ours %.3f s, sgdisk + resize2fs %.3f s, ratio %.2f" % (i + 1, a, b,
                                                                                a / b))
        print("median ratio %.2f (aim: within 2x); load %s" % (
            statistics.median(ratios), open("/proc/loadavg").read().split()[0]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
