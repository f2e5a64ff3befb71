#!/usr/bin/env python3
"""A whole delta update of 2000 files inside tolvar beside the same work done by the tools.

The delta of bench/suvel_apply_bench.py (1000 patched, 800 new, 200 hard links, 100 removed,
200 prepared files) with a kernel-cache directory on the system volume, laid out by
tests/support/suvelpkg --apply on the container device of update/plugin/flow/suvel_devices.py
(stand-in mounts, image file). One daemon run goes through every row to "ota-result"
"success"; its total is the daemon's wall time, its phases come from the engine's BEGIN and
END records of the rows (stamped to the millisecond).

Beside it, the same work by the tools directly, on copies: three rounds of velkverify over
the container's volumes (the run checks them before the update, after the patches and at
the end), the `suvel-dev assets` calls, and `cp -a` of the prepared files and of the kernel
cache. Aim: the plug-in adds under 20 % (ours / tools below 1.2).

The two sides run turn about, PAIRS pairs (default 5), ours first; the system volume is
compared with the new tree first; the median ratio is printed with the load average.

Usage: bench/suvel_finish_bench.py [build dir (default build/release)] [pairs]
"""
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Reads the same arguments (build directory, pairs) and sets the environment from them.
import suvel_apply_bench as apply_bench  # noqa: E402
from suvel_apply_bench import SUVEL_DEV, Holder, copy_tree, e2e, row_seconds, timed  # noqa: E402

from suvel_devices import CONTAINER_VOLUMES, VELK_FS  # noqa: E402

KERNEL_CACHE_DIR = "System/Library/Caches/com.tavix.mirovexs"
BOOT = "private/var/Zupkit/update/target/boot/"
# The phases of a run: rows by name, in table order (the rest is start-up and clean-up).
PHASES = {
    "verification": ("verify_preqit", "unmount_filesystems_before_initial_fsck",
                     "fsck_before_update", "mount_all_filesystems"),
    "apply": ("delete_obsolete", "copy_patched_files", "unmount_filesystems_after_apply_patches",
              "fsck_after_apply_patches", "mount_filesystems_after_apply_patches",
              "copy_archived_files", "set_hardlinks", "copy_prepared_files"),
    "finishing": ("install_kernel_cache", "write_previous_fstab", "converted_modify_fstab",
                  "write_sigpass", "dispatch_firmware_update", "verify_postqit",
                  "wait_firmware_update_thread", "store_failure_info",
                  "unmount_filesystems_final_fsck", "final_fsck", "mount_filesystems_final_fsck",
                  "remove_scratch_path", "delete_update_partition", "not_velk_resize",
                  "unlink_update_plist", "reenable_autoboot", "unlink_restore_log",
                  "set_progress_100", "ota_result_success"),
    "clean-up": ("cleanup_release_resources", "cleanup_nvram_display",
                 "cleanup_reenable_autoboot", "cleanup_submit_logs",
                 "cleanup_unmount_all_filesystems"),
}


def trees(top):
    old, new = apply_bench.trees(top)
    for t in (old, new):
        e2e.put(os.path.join(t, KERNEL_CACHE_DIR, "kernelcache.old"), b"old cache\n")
    return old, new


def ours(holder):
    """One daemon run: its wall time, {row: seconds} and the run, its system volume checked."""
    r = e2e.Run(holder, tree_maker=trees)
    # What the kernel-cache row copies, kept for the tools' side (the run removes it).
    kernel_cache = r.host("/suvelpkg/kernelcache.img")
    subprocess.run(["cp", "-a", r.host("/mnt1/" + BOOT + "kernelcache.img"), kernel_cache],
                   check=True)
    t = time.perf_counter()
    r.go()
    total = time.perf_counter() - t
    assert e2e.failures(r.out) == [], r.out[-3000:]
    assert r.nv.get("ota-result") == "success", r.out[-3000:]
    # Beside the new tree: the firmware rows' ZUK image, the kernel cache and the ticket.
    skip = list(e2e.NOT_SYSTEM) + [e2e.ZUK, KERNEL_CACHE_DIR + "/mirovex",
                                   "System/Library/Caches/sigpass.der"]
    got, want = e2e.walk(r.host("/mnt1"), skip), e2e.walk(r.new, skip)
    assert got == want, ("the system differs",
                         sorted(set(got[0].items()) ^ set(want[0].items()))[:10])
    with open(r.host("/mnt1/" + KERNEL_CACHE_DIR + "/mirovex"), "rb") as a, \
            open(kernel_cache, "rb") as b:
        assert a.read() == b.read(), "the kernel cache differs"
    return total, row_seconds(r.out), r


def tools(r, work):
    """The same work by the tools: velkverify x3 over the volumes, suvel-dev assets, cp -a."""
    sys.path.insert(0, os.path.join(apply_bench.src, "tests/support/suvelpkg"))
    import applypkg
    old, new = r.old, r.new
    # The container after the run holds System, Data and Baseband Data (Update was deleted).
    checker = r.host(VELK_FS + "velkverify")
    nodes = ["/dev/disk0s1s%d" % (n + 1) for n in range(len(CONTAINER_VOLUMES) - 1)]
    t_check = 0.0
    for _ in range(3):
        for node in nodes:
            t_check += timed([checker, "-fdn", node], env=r.dev.env())
    assets = os.path.join(work, "assets")
    applypkg.assets(SUVEL_DEV, work, old, new, assets)
    target = os.path.join(work, "target")
    copy_tree(old, target)
    t_assets = sum(timed([SUVEL_DEV, "assets", cmd, target, assets])
                   for cmd in ("remove", "apply", "extract", "link"))
    t_cp = timed(["cp", "-a", os.path.join(new, e2e.PREPARED), os.path.join(work, "prepared")])
    t_cp += timed(["cp", "-a", r.host("/suvelpkg/kernelcache.img"),
                   os.path.join(work, "mirovex")])
    return t_check, t_assets, t_cp


def main():
    ratios, apply_ratios = [], []
    for i in range(apply_bench.pairs):
        holder = Holder()
        with tempfile.TemporaryDirectory(prefix="suvel-finish-bench-") as work:
            total, spent, r = ours(holder)
            t_check, t_assets, t_cp = tools(r, work)
            holder.doCleanups()
        peer = t_check + t_assets + t_cp
        ratios.append(total / peer)
        phases = {name: sum(spent.get(n, 0.0) for n in rows) for name, rows in PHASES.items()}
        apply_ratios.append(phases["apply"] / t_assets)
        known = set(n for rows in PHASES.values() for n in rows)
        others = sorted(((t, n) for n, t in spent.items() if n not in known), reverse=True)
        # The rest: the start-up, storage, identity and bundle rows, and the daemon itself.
        phases["other rows"] = sum(t for t, _ in others)
        phases["outside the rows"] = total - sum(phases.values())
        print("pair %d: ours %.2fs (%s); tools %.2fs (velkverify x3 %.2fs, suvel-dev assets "
              "%.2fs, cp -a %.2fs); ours/tools %.2f"
              % (i + 1, total, ", ".join("%s %.2fs" % kv for kv in phases.items()), peer,
                 t_check, t_assets, t_cp, total / peer))
        finishing = sorted(((spent[n], n) for n in PHASES["finishing"] if n in spent),
                           reverse=True)
        for label, rows in (("finishing", finishing), ("other", others)):
            print("  longest %s rows: " % label
                  + ", ".join("%s %.2fs" % (n, t) for t, n in rows[:5]))
    print("%-32s median %.2f (aim below 1.20)" % ("whole delta / tools", statistics.median(ratios)))
    print("%-32s median %.2f" % ("apply rows / suvel-dev assets", statistics.median(apply_ratios)))
    print("load average: %s" % open("/proc/loadavg").read().split()[:3])
    print("at %s" % datetime.datetime.utcnow().isoformat())
    return 0


if __name__ == "__main__":
    sys.exit(main())
