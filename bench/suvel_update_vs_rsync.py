#!/usr/bin/env python3
"""A whole update of two trees from the host inside tolvar beside rsync onto a Velk volume.

The trees: about 450 entries (about 28 MB) of the host's /usr/lib and /usr/share; the new
tree changes a third of the files' bytes, removes a tenth, adds others, changes some modes and
adds a symbolic link and a hard-link pair. Ours: the delta package of tests/support/suvelpkg
(patches, payload, removal and link lists, signed) applied by `tolvar -server` with the
plug-in on the container device of update/plugin/flow/suvel_devices.py with the real
velkattach (FUSE mounts), timed from the daemon's start to its end ("ota-result" "success").
The peer: `rsync -aHX --delete` of the new tree over a copy of the old one on a Velk volume of
a container mounted by velkattach, then `sync -f` of the volume (ours syncs every file it
writes). Before the figures, each side's result is compared with the new tree (kinds, modes,
owners, link targets, bytes, hard-link groups).

The two sides run turn about, PAIRS pairs (default 5), ours first. Ours is broken down: the
FUSE mount cycles (the rows that unmount, check and mount the volumes, and how many
velkattach runs), the NVRAM program (its runs counted in the output, each costed by timing
the device's nvram program afterwards), the firmware rows, the file rows (removal, patches,
archive, links, prepared files, kernel cache) and the rest. The median ratio is printed with
the load average (`uptime`). Aim: within 5x of the rsync.

Usage: bench/suvel_update_vs_rsync.py [build dir (default build/release)] [pairs]
Needs root, /dev/fuse and rsync; otherwise it says so and exits 0.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Reads the arguments (build directory, pairs) and sets the environment from them.
import suvel_apply_bench as apply_bench  # noqa: E402
from suvel_apply_bench import Holder, e2e, row_seconds  # noqa: E402

import suvel_devices  # noqa: E402

TARGET_ENTRIES = 450
TARGET_BYTES = 28 << 20
LARGEST = 2 << 20
ROWS = {
    "FUSE mount cycles": lambda n: ("mount" in n or "fsck" in n) and "progress" not in n,
    "firmware": lambda n: "firmware" in n,
    "file work": lambda n: n in ("delete_obsolete", "copy_patched_files", "copy_archived_files",
                                 "set_hardlinks", "copy_prepared_files", "install_kernel_cache"),
}
NVRAM_RUN = re.compile(r"^executing /usr/sbin/nvram\b", re.M)
VELKATTACH_RUN = re.compile(r"^executing \S*velkattach\b", re.M)


def host_files():
    """Regular files of /usr/lib and /usr/share in a fixed order, (path, size)."""
    for top in ("/usr/lib/x86_64-linux-gnu", "/usr/share/doc", "/usr/share", "/usr/lib"):
        for base, dirs, files in os.walk(top):
            dirs.sort()
            for f in sorted(files):
                p = os.path.join(base, f)
                try:
                    st = os.lstat(p)
                except OSError:
                    continue
                if os.path.islink(p) or not os.path.isfile(p) or not 512 <= st.st_size <= LARGEST:
                    continue
                if not os.access(p, os.R_OK):
                    continue
                yield p, st.st_size


def pick(top):
    """The old and new trees below top, from the host's files: files are taken in order while
    each is at most three times the mean size the remaining entries may have."""
    chosen, seen, size, dirs = [], set(), 0, set()
    extra = []
    files = TARGET_ENTRIES - 5
    for p, n in host_files():
        if p in seen:
            continue
        seen.add(p)
        rel = os.path.relpath(p, "/")
        slots = files - len(chosen) - len(dirs)
        if slots > 0 and n <= max(8192, 3 * (TARGET_BYTES - size) // slots):
            chosen.append(rel)
            size += n
            d = os.path.dirname(rel)
            while d and d not in dirs:
                dirs.add(d)
                d = os.path.dirname(d)
        elif slots <= 0 and len(extra) < 30 and n < 64 << 10:
            extra.append(rel)
        if slots <= 0 and len(extra) >= 30:
            break
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    for t in (old, new):
        for rel in chosen:
            os.makedirs(os.path.dirname(os.path.join(t, rel)), exist_ok=True)
            shutil.copyfile("/" + rel, os.path.join(t, rel))
            os.chmod(os.path.join(t, rel), 0o644)
    for i, rel in enumerate(chosen):
        p = os.path.join(new, rel)
        if i % 10 == 9:
            os.unlink(p)
        elif i % 3 == 0:
            with open(p, "r+b") as f:
                data = f.read()
                mid = len(data) // 2
                f.seek(0)
                f.write(data[:mid] + b"changed by the update %d\n" % i + data[mid + 64:] +
                        b"appended\n")
                f.truncate()
        elif i % 20 == 1:
            os.chmod(p, 0o755)
    for rel in extra:
        dst = os.path.join(new, "usr/share/added", rel.replace("/", "_"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile("/" + rel, dst)
    os.symlink("../" + os.path.basename(chosen[1]), os.path.join(new, "usr/share/added/link"))
    first = os.path.join(new, "usr/share/added", extra[0].replace("/", "_"))
    os.link(first, os.path.join(new, "usr/share/added/hard-link"))
    return old, new, len(chosen) + len(dirs), size


class Trees:
    """The host trees, made once and copied into each run's device."""

    def __init__(self, work):
        self.old, self.new, self.entries, self.bytes = pick(work)

    def maker(self, top):
        old, new = os.path.join(top, "old"), os.path.join(top, "new")
        for src, dst in ((self.old, old), (self.new, new)):
            apply_bench.copy_tree(src, dst)
        return old, new


def tree_walk(top, skip=()):
    return e2e.walk(top, skip)


def ours(holder, trees):
    """One daemon run: its wall time, the breakdown, the run."""
    r = e2e.Run(holder, tree_maker=trees.maker, real_attach=True)
    t = time.perf_counter()
    r.go()
    total = time.perf_counter() - t
    assert e2e.failures(r.out) == [], r.out[-3000:]
    assert r.nv.get("ota-result") == "success", r.out[-3000:]
    skip = list(e2e.NOT_SYSTEM) + [e2e.ZUK]
    got, want = tree_walk(r.host("/mnt1"), skip), tree_walk(r.new, skip)
    assert got == want, ("the system differs", sorted(set(got[0].items()) ^
                                                     set(want[0].items()))[:10])
    spent = row_seconds(r.out)
    parts = {k: sum(s for n, s in spent.items() if f(n)) for k, f in ROWS.items()}
    nvram_runs = len(NVRAM_RUN.findall(r.out))
    # The cost of one run of the device's nvram program, as the daemon runs it.
    tool = r.host("/usr/sbin/nvram")
    runs = []
    for i in range(21):
        t = time.perf_counter()
        subprocess.run([tool, "bench-probe=%d" % i], env=r.dev.env(), check=True,
                       capture_output=True)
        runs.append(time.perf_counter() - t)
    per_run = statistics.median(runs)
    parts["NVRAM program (estimate)"] = nvram_runs * per_run
    counts = {"velkattach runs": len(VELKATTACH_RUN.findall(r.out)),
              "nvram runs": nvram_runs, "per nvram run ms": per_run * 1000}
    others = sorted(((s, n) for n, s in spent.items()
                     if not any(f(n) for f in ROWS.values())), reverse=True)
    counts["longest other rows"] = ", ".join("%s %.2fs" % (n, s) for s, n in others[:4])
    return total, parts, counts, r


def peer(holder, trees):
    """rsync of the new tree over the old one on a Velk volume mounted by velkattach."""
    d = suvel_devices.SuvelDevice()
    holder.addCleanup(d.close)
    d.add_container(real_attach=True)
    target = d.devdir.host("/mnt1/rsync-target")
    apply_bench.copy_tree(trees.old, target)
    subprocess.run(["sync", "-f", target], check=True)
    t = time.perf_counter()
    subprocess.run(["rsync", "-aHX", "--delete", trees.new + "/", target + "/"], check=True,
                   capture_output=True)
    subprocess.run(["sync", "-f", target], check=True)
    elapsed = time.perf_counter() - t
    assert tree_walk(target) == tree_walk(trees.new), "the rsync copy differs"
    return elapsed


def main():
    if not suvel_devices.fuse_mounts_possible() or not shutil.which("rsync"):
        print("needs root, /dev/fuse and rsync")
        return 0
    ratios, rows = [], []
    with tempfile.TemporaryDirectory(prefix="suvel-rsync-bench-") as work:
        trees = Trees(work)
        print("trees: %d entries, %.1f MB of host files" % (trees.entries, trees.bytes / 1e6))
        for i in range(apply_bench.pairs):
            holder = Holder()
            try:
                total, parts, counts, _ = ours(holder, trees)
            finally:
                holder.doCleanups()
            holder = Holder()
            try:
                theirs = peer(holder, trees)
            finally:
                holder.doCleanups()
            parts["the rest"] = total - sum(parts.values())
            ratios.append(total / theirs)
            rows.append(parts)
            print("pair %d: ours %.2fs (%s; %s); rsync %.3fs; ours/rsync %.1f"
                  % (i + 1, total, ", ".join("%s %.2fs" % kv for kv in parts.items()),
                     ", ".join("%s %s" % (k, v if not isinstance(v, float) else "%.1f" % v)
                               for k, v in counts.items()), theirs, total / theirs))
    print("%-26s median %.1f (aim 5.0 or less)" % ("whole update / rsync", statistics.median(ratios)))
    for k in rows[0]:
        print("  %-24s median %.2fs" % (k, statistics.median(p[k] for p in rows)))
    print("uptime: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("at %s" % datetime.datetime.utcnow().isoformat())
    return 0


if __name__ == "__main__":
    sys.exit(main())
