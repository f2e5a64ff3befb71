#!/usr/bin/env python3
"""The plug-in's file rows inside tolvar beside the same work done by hand.

A delta of 2000 files (1000 patched, 800 new, 200 hard links, 100 removed, 200 prepared)
laid out by tests/support/suvelpkg --apply on the container device of
update/plugin/flow/suvel_devices.py (stand-in mounts, image file). One run of the daemon
goes through the rows; their times come from the rows' own lines (the gap between each row's
"... in parallel..." or "Copying ..." line and its "seconds elapsed" line is too coarse, so
the engine's BEGIN and END records of each row, stamped to the millisecond, are used).
Beside it, on a copy of the old tree:
  - `suvel-dev assets remove|apply|extract|link` on a copy of the same assets
    (aim: the rows add under 10 %);
  - the prepared copy beside `cp -a` of the prepared tree (aim: at least 0.7x);
  - the whole delta beside a `bspatch` loop over Debian bsdiff patches of the same files
    plus `bsdtar -x` of a tar of the new entries (aim: at least 1.5x).
The two sides run turn about, PAIRS pairs (default 5), each on fresh copies; the outputs are
compared first; the median ratios are printed.

Usage: bench/suvel_apply_bench.py [build dir (default build/release)] [pairs]
"""
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(src, "build/release"))
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ["ORVANE_BUILD_DIR"] = build
os.environ["ORVANE_SOURCE_DIR"] = src
sys.path.insert(0, os.path.join(src, "tests/support"))
sys.path.insert(0, os.path.join(src, "update/plugin/flow"))
import suvel_apply_e2e_test as e2e  # noqa: E402
from suvel_devices import SUVEL_DEV  # noqa: E402

COUNTS = {"patched": 1000, "new": 800, "links": 200, "removed": 100, "prepared": 200}
STAMP = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d+)-GMT\].*CHECKPOINT (BEGIN|END):(?:\(\S+\))? "
                   r"SUVEL:\[0x[0-9A-Fa-f]+\] (\S+)", re.M)
PATCH_ROWS = ("copy_patched_files", "copy_archived_files", "set_hardlinks")
PREPARED_ROW = "copy_prepared_files"


def trees(top):
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    for i in range(COUNTS["patched"]):
        rel = "System/Library/p%02d/file%04d.bin" % (i % 20, i)
        e2e.put(os.path.join(old, rel), (b"old %d " % i) * 400)
        e2e.put(os.path.join(new, rel), (b"new %d " % i) * 390 + b"tail")
    for i in range(COUNTS["new"]):
        e2e.put(os.path.join(new, "usr/share/n%02d/new%04d.dat" % (i % 16, i)),
                os.urandom(512) * 4)
    for i in range(COUNTS["links"]):
        first = os.path.join(new, "usr/lib/l%03d.first" % i)
        e2e.put(first, b"linked %d\n" % i * 50)
        os.link(first, os.path.join(new, "usr/lib/l%03d.second" % i))
    for i in range(COUNTS["removed"]):
        e2e.put(os.path.join(old, "usr/obsolete/o%03d.txt" % i), b"bye\n")
    for i in range(COUNTS["prepared"]):
        e2e.put(os.path.join(new, e2e.PREPARED, "f%03d.bin" % i), os.urandom(4096))
    return old, new


def row_seconds(out):
    """{row: seconds} from the engine's BEGIN and END records."""
    begun, spent = {}, {}
    for m in STAMP.finditer(out):
        h, mi, s, frac, what, name = m.groups()
        # The fraction is the millisecond, written in four digits ("54.0254" is 254 ms).
        t = int(h) * 3600 + int(mi) * 60 + int(s) + int(frac) / 1000
        if what == "BEGIN":
            begun[name] = t
        elif name in begun:
            spent[name] = t - begun.pop(name)
    return spent


def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True, **kw)
    return time.perf_counter() - t


class Holder(unittest.TestCase):
    """Keeps the run's clean-ups (the device directory) until the pair is done."""

    def runTest(self):
        pass


def copy_tree(src_dir, dst):
    os.makedirs(dst)
    subprocess.run(["cp", "-a", src_dir + "/.", dst + "/"], check=True)


def ours(holder):
    """One daemon run: {row: seconds} and the run, its system volume checked first."""
    r = e2e.Run(holder, tree_maker=trees).go()
    assert e2e.failures(r.out) == [], r.out[-3000:]
    skip = list(e2e.NOT_SYSTEM) + [e2e.ZUK]
    assert e2e.walk(r.host("/mnt1"), skip) == e2e.walk(r.new, skip), "the system differs"
    return row_seconds(r.out), r


def peers(r, work):
    """The same work by hand on copies: suvel-dev assets, cp -a, bspatch + bsdtar."""
    sys.path.insert(0, os.path.join(src, "tests/support/suvelpkg"))
    import applypkg
    old, new = r.old, r.new
    # The run used its assets up: the same ones again.
    assets = os.path.join(work, "assets")
    applypkg.assets(SUVEL_DEV, work, old, new, assets)
    target = os.path.join(work, "target")
    copy_tree(old, target)
    steps = ("remove", "apply", "extract", "link")
    t_assets = sum(timed([SUVEL_DEV, "assets", cmd, target, assets]) for cmd in steps)
    t_cp = timed(["cp", "-a", os.path.join(new, e2e.PREPARED), os.path.join(work, "prepared")])
    # Debian's bsdiff patches of the changed files and a tar of the new entries.
    plain = os.path.join(work, "plain")
    copy_tree(old, plain)
    patches, added = [], []
    for base, _, files in os.walk(new):
        for f in files:
            rel = os.path.relpath(os.path.join(base, f), new)
            if e2e.PREPARED in rel:
                continue
            o = os.path.join(old, rel)
            if not os.path.exists(o):
                added.append(rel)
                continue
            p = os.path.join(work, "bsdiff", rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            subprocess.run(["bsdiff", o, os.path.join(base, f), p], check=True)
            patches.append((rel, p))
    listing = os.path.join(work, "added.txt")
    with open(listing, "w") as fh:
        fh.write("\n".join(added) + "\n")
    tar = os.path.join(work, "new.tar")
    subprocess.run(["bsdtar", "-cf", tar, "-C", new, "-T", listing], check=True)
    t = time.perf_counter()
    for rel, p in patches:
        dst = os.path.join(plain, rel)
        subprocess.run(["bspatch", dst, dst + ".new", p], check=True)
        os.replace(dst + ".new", dst)
    subprocess.run(["bsdtar", "-xpf", tar, "-C", plain], check=True)
    return t_assets, t_cp, time.perf_counter() - t


def main():
    for tool in ("bsdiff", "bspatch", "bsdtar"):
        if not shutil.which(tool):
            print("needs %s" % tool)
            return 0
    ratios = {"rows / suvel-dev assets": [], "cp -a / prepared copy": [],
              "bspatch+bsdtar / whole delta": []}
    for i in range(pairs):
        holder = Holder()
        with tempfile.TemporaryDirectory(prefix="suvel-apply-bench-") as work:
            spent, r = ours(holder)
            rows = sum(spent.get(n, 0.0) for n in PATCH_ROWS + ("delete_obsolete",))
            prepared = spent.get(PREPARED_ROW, 0.0)
            t_assets, t_cp, t_peer = peers(r, work)
            holder.doCleanups()
        ratios["rows / suvel-dev assets"].append(rows / t_assets)
        ratios["cp -a / prepared copy"].append(t_cp / prepared if prepared else 0.0)
        ratios["bspatch+bsdtar / whole delta"].append(t_peer / (rows + prepared))
        print("pair %d: rows %.3fs, prepared copy %.3fs; suvel-dev assets %.3fs, cp -a %.3fs, "
              "bspatch+bsdtar %.3fs" % (i + 1, rows, prepared, t_assets, t_cp, t_peer))
        print("  rows: " + ", ".join("%s %.3fs" % (n, spent[n]) for n in
                                     PATCH_ROWS + ("delete_obsolete", PREPARED_ROW) if n in spent))
    for k, v in ratios.items():
        print("%-32s median %.2f" % (k, statistics.median(v)))
    print("load average: %s" % open("/proc/loadavg").read().split()[:3])
    print("at %s" % datetime.datetime.utcnow().isoformat())
    return 0


if __name__ == "__main__":
    sys.exit(main())
