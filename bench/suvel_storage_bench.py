#!/usr/bin/env python3
"""The plug-in's storage rows inside tolvar beside a file system's own check and mount tools.

Ours: one run of the daemon with suvel.tolvar on the container device of
update/plugin/flow/suvel_devices.py (a GPT image whose partition holds a container with the
volumes System, Data and Update; the real velkverify; velkattach's stand-in for the mounts,
or the real velkattach with SUVEL_STORAGE_BENCH_REAL_ATTACH=1). The rows from
"libpartition_callbacks" to "mount_all_filesystems" are timed from the engine's BEGIN and
END records (stamped to the millisecond). The checker, the mount tools, the RAM disk's
attach, format, check and mount tools and the daemon's NVRAM program (which its engine runs
for every record) run through a small timing wrapper (its own forks count as the tools'
time), so the time spent in those programs is known; the rest of the rows' time is the
plug-in's own share (with the daemon's code it calls in process). The wrapper is a static C
program built with `cc` when there is one (SUVEL_STORAGE_BENCH_SHELL_WRAPPER=1 asks for the
shell script instead, whose start-up falls outside its stamps and so counts as ours).

The peer: `e2fsck -fn` of three ext4 images of the volumes' sizes, then a fuse2fs mount of
each (the unmounts are not timed).

The two sides run turn about, PAIRS pairs (default 5), each on a fresh device and fresh
images; each side's result is checked first (no storage row failed and the three volumes are
mounted; the peer's three mounts are there). Aim: within 1.5x; the plug-in's own share of
the rows under 10 %.

Needs root and /dev/fuse for fuse2fs, mkfs.ext4, e2fsck and fuse2fs; otherwise it says so
and ends. Usage: bench/suvel_storage_bench.py [build dir (default build/release)] [pairs]
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SRC, "build/release"))
PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ.setdefault("ORVANE_BUILD_DIR", BUILD)
os.environ.setdefault("ORVANE_SOURCE_DIR", SRC)
sys.path.insert(0, os.path.join(SRC, "update/plugin/flow"))
from suvel_devices import SUVEL, VELK_FS, SuvelDevice  # noqa: E402

VOLUMES = ("System", "Data", "Update")
MIB = 1 << 20
FIRST, LAST = "libpartition_callbacks", "mount_all_filesystems"
STAMP = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d+)-GMT\].*CHECKPOINT (BEGIN|END|FAILURE):"
                   r"(?:\(\S+\))? SUVEL:\[0x[0-9A-Fa-f]+\] (\S+)", re.M)
# Runs the tool moved aside and appends its start and end (host nanoseconds) to the times
# file. A small static C program when a C compiler is there: it takes its first stamp as it
# starts and the last as the tool ends, so that almost nothing of its own start-up is left
# outside the stamps (and counted as the plug-in's share). Otherwise a shell script, whose
# start-up and first `date` run fall outside the stamps (the figures then say so).
WRAPPER_C = r"""
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}
int main(int argc, char** argv) {
  long long start = now();
  char self[4096], cfg[4200], tool[4096], times[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return 127;
  self[n] = 0;
  snprintf(cfg, sizeof cfg, "%s.timing", self);
  FILE* f = fopen(cfg, "r");
  if (!f || !fgets(tool, sizeof tool, f) || !fgets(times, sizeof times, f)) return 127;
  fclose(f);
  tool[strcspn(tool, "\n")] = 0;
  times[strcspn(times, "\n")] = 0;
  (void)argc;
  argv[0] = tool;
  pid_t pid;
  if (posix_spawn(&pid, tool, NULL, NULL, argv, environ) != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  long long end = now();
  FILE* t = fopen(times, "a");
  if (t) {
    fprintf(t, "%lld %lld\n", start, end);
    fclose(t);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
"""
WRAPPER_SH = ('#!/bin/sh\nstart=$(date +%%s%%N)\n"%s" "$@"\nrc=$?\n'
              'echo "$start $(date +%%s%%N)" >> "%s"\nexit $rc\n')
WRAPPER_BIN = None  # the compiled C wrapper, once built


def build_wrapper(tmp):
    """Compiles the C wrapper into tmp; its path, or None (the shell script is used)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    src, out = os.path.join(tmp, "timed.c"), os.path.join(tmp, "timed")
    with open(src, "w") as f:
        f.write(WRAPPER_C)
    r = subprocess.run([cc, "-O2", "-static", "-o", out, src], capture_output=True)
    return out if r.returncode == 0 else None


# The programs the rows and the daemon's services run: the checker, the mount tools, the RAM
# disk's attach, format, check and mount tools and the daemon's NVRAM program (its engine
# records every row there).
TIMED = (VELK_FS + "velkverify", VELK_FS + "velkattach", "/sbin/mount", "/usr/sbin/imgattach",
         "/usr/sbin/nvram", "/sbin/plusmake", "/sbin/plusverify", "/sbin/plusattach")


def need():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "fuse2fs mounts need root and /dev/fuse"
    for t in ("mkfs.ext4", "e2fsck", "fuse2fs", "fusermount"):
        if not shutil.which(t):
            return t + " not installed"
    if not os.access(SUVEL, os.R_OK):
        return "suvel.tolvar not built in " + BUILD
    return None


def stamp(groups):
    h, mi, s, ms = groups[:4]
    # The records print the milliseconds with four digits.
    return int(h) * 3600 + int(mi) * 60 + int(s) + int(ms) / 1000.0


def timed_tool(dev, device_path):
    """Moves the tool at device_path aside (same name, in /timed-bin/N) and puts the timing
    wrapper in its place."""
    host = dev.host(device_path)
    if not os.path.lexists(host):
        return
    aside = dev.host("/timed-bin/%d" % TIMED.index(device_path))
    os.makedirs(aside, exist_ok=True)
    aside = os.path.join(aside, os.path.basename(device_path))
    os.rename(host, aside)
    if WRAPPER_BIN:
        shutil.copyfile(WRAPPER_BIN, host)
        with open(os.path.realpath(host) + ".timing", "w") as f:
            f.write("%s\n%s\n" % (aside, dev.host("/tool-times")))
    else:
        with open(host, "w") as f:
            f.write(WRAPPER_SH % (aside, dev.host("/tool-times")))
    os.chmod(host, 0o755)


def union_seconds(spans):
    """The time covered by the spans (a mount program's nested attach counts once)."""
    total, end = 0.0, None
    for a, b in sorted(spans):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total


def ours(real_attach):
    d = SuvelDevice()
    try:
        d.add_container(volumes=VOLUMES, real_attach=real_attach)
        for tool in TIMED:
            timed_tool(d.devdir, tool)
        rc, out = d.run()
        begun, ended, failed = {}, {}, []
        for m in STAMP.finditer(out):
            what, name = m.group(5), m.group(6)
            if what == "BEGIN":
                begun.setdefault(name, stamp(m.groups()))
            elif what == "END":
                ended[name] = stamp(m.groups())
            else:
                failed.append(name)
        assert FIRST in begun and LAST in ended, out[-3000:]
        rows = ended[LAST] - begun[FIRST]
        assert not [f for f in failed if begun.get(f, 1e12) <= ended[LAST]], failed
        mounted = {m["path"] for m in d.devdir.read_mounts()} | set(
            p[len(os.path.realpath(d.dir)):] for p in d.kernel_mounts())
        assert {"/mnt1", "/mnt1/private/var", "/mnt2"} <= mounted, mounted
        # The tools' time inside the rows' window (the clock of the records is host time).
        spans = []
        path = d.devdir.host("/tool-times")
        if os.path.exists(path):
            for line in open(path):
                a, b = (int(x) / 1e9 % 86400 for x in line.split())
                if begun[FIRST] <= a and b <= ended[LAST] + 0.001:
                    spans.append((a, b))
        tools = union_seconds(spans)
        return rows, tools
    finally:
        d.close()


def peer(tmp, size):
    images, mounts = [], []
    for i in range(len(VOLUMES)):
        img = os.path.join(tmp, "v%d.img" % i)
        with open(img, "wb") as f:
            f.truncate(size)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", img], check=True,
                       capture_output=True)
        mnt = os.path.join(tmp, "m%d" % i)
        os.makedirs(mnt, exist_ok=True)
        images.append(img)
        mounts.append(mnt)
    try:
        t = time.monotonic()
        for img in images:
            subprocess.run(["e2fsck", "-fn", img], check=True, capture_output=True)
        for img, mnt in zip(images, mounts):
            subprocess.run(["fuse2fs", img, mnt], check=True, capture_output=True)
        spent = time.monotonic() - t
        assert all(os.path.ismount(m) for m in mounts)
        return spent
    finally:
        for m in mounts:
            subprocess.run(["fusermount", "-u", m], capture_output=True)
        for img in images:
            os.remove(img)


def main():
    why = need()
    if why:
        print("(%s: skipped)" % why)
        return 0
    real_attach = os.environ.get("SUVEL_STORAGE_BENCH_REAL_ATTACH") == "1"
    # The container device's partition: 512 MiB per volume and 64 MiB; each ext4 image gets
    # the volumes' equal share of it.
    size = (512 * len(VOLUMES) + 64) * MIB // len(VOLUMES) // 4096 * 4096
    tmp = tempfile.mkdtemp(prefix="suvel-storage-bench.")
    global WRAPPER_BIN
    if os.environ.get("SUVEL_STORAGE_BENCH_SHELL_WRAPPER") != "1":
        WRAPPER_BIN = build_wrapper(tmp)
    try:
        ratios, shares = [], []
        for i in range(PAIRS):
            rows, tools = ours(real_attach)
            theirs = peer(tmp, size)
            ratios.append(rows / theirs)
            shares.append((rows - tools) / rows)
            print("pair %d: storage rows %.3f s (tools %.3f s, own share %.1f %%), "
                  "e2fsck -fn + fuse2fs %.3f s, ratio %.2f" % (
                      i + 1, rows, tools, 100 * shares[-1], theirs, ratios[-1]))
        print("mounts: %s; tools timed by %s" % (
            "real velkattach" if real_attach else "velkattach stand-in",
            "the C wrapper" if WRAPPER_BIN else "the shell wrapper (its start-up counts as ours)"))
        print("median ratio %.2f (aim: within 1.5x); median own share %.1f %% (aim: under 10 %%)"
              "; load %s" % (statistics.median(ratios), 100 * statistics.median(shares),
                             open("/proc/loadavg").read().split()[0]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
