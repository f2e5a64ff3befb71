"""Power cuts inside tolvar at the rows that personalise the update (the identity, bundle,
ticket and fstab rows), inside the replacement check's nested tables and inside the
conversion to a container, then the next boot.

A cut is a SIGKILL of the daemon and of every process of the device (its children, the
converter, the FUSE servers); the next boot unmounts what the cut left in the kernel,
detaches the RAM disk of the engine's records and moves the boot time on. A cut before the
point of no return lets the device boot its old system: the old tree is intact and the next
attempt is a run of its own. A cut after it leaves the device in the update environment and
the next boot retries inside the engine's retry zone ("ota-retry-enabled" is set). Either way
the run after the cut ends as an uncut run does.

PatchingCuts cuts inside the patching and copying rows, for each patch form.

By default a few representative cuts run; SUVEL_ALL_POWER_CUTS=1 cuts at every row."""
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import suvel_apply_e2e_test as apply_e2e  # noqa: E402
import suvel_replace_e2e_test as replace_e2e  # noqa: E402
import vomofixture  # noqa: E402
from devdir import DeviceDir  # noqa: E402
from suvel_devices import IMGATTACH  # noqa: E402

ALL_CUTS = os.environ.get("SUVEL_ALL_POWER_CUTS") == "1"
RETRY = {"ota-retry-enabled": "true"}
# Host seconds a run may take before the cut comes (a loaded machine is slow).
CUT_WAIT = 600
SKIP = apply_e2e.NOT_SYSTEM + (apply_e2e.ZUK,)


def row_start(engine, row):
    """The engine's record of a row's start (what the exit simulator would cut at)."""
    return r"CHECKPOINT BEGIN: %s:\[0x[0-9A-Fa-f]+\] %s\b" % (engine, row)


def device_processes(d):
    """The daemon and every process that runs for the device: its descendants and whatever
    carries the device directory in its environment (a FUSE server that left its parent)."""
    marks = {("ORVANE_ROOT=" + p).encode() for p in (d.dir, os.path.realpath(d.dir))}
    parents, found = {}, set()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            with open("/proc/%d/stat" % pid) as f:
                parents[pid] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%d/environ" % pid, "rb") as f:
                if marks & set(f.read().split(b"\0")):
                    found.add(pid)
        except (OSError, ValueError, IndexError):
            continue
    found.add(d.proc.pid)
    grew = True
    while grew:
        more = {p for p, pp in parents.items() if pp in found} - found
        grew = bool(more)
        found |= more
    found.discard(os.getpid())
    return found


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def power_cut(d):
    pids = device_processes(d)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    d.proc.wait()
    # Dead before the next boot: nothing of the last one holds a node open.
    deadline = time.time() + 120
    while not all(gone(p) for p in pids) and time.time() < deadline:
        time.sleep(0.05)


def cut_when(test, d, pattern, nth=1, delay=0.0):
    """Starts the daemon, cuts the power once the output has the Nth match of `pattern`
    (and `delay` host seconds more); returns the output before the cut."""
    d.start(server_only=True)
    deadline = time.time() + CUT_WAIT
    while len(re.findall(pattern, d.output())) < nth:
        test.assertIsNone(d.proc.poll(), "the run ended before the cut:\n" + d.output()[-3000:])
        test.assertLess(time.time(), deadline, "no cut point: " + pattern)
        time.sleep(0.005)
    if delay:
        time.sleep(delay)
    power_cut(d)
    return d.output()


def next_boot(d):
    """What a new boot finds: no kernel mount of the last one, no RAM disk, a later boot
    time. (The stand-ins' recorded mounts stay, as the old tests of the cut keep them.)"""
    dev = d.devdir
    for path in d.kernel_mounts():
        subprocess.run(["umount", "-l", path], capture_output=True, timeout=60)
    for m in dev.read_mounts():
        if m.get("path") != "/mnt5":
            continue
        # The RAM disk is gone after a boot: its node must not meet the next run's probe of
        # the firmware device (a detach on a loaded machine is tried again).
        for _ in range(10):
            r = subprocess.run([IMGATTACH, "-e", m["device"]], env=dev.env(),
                               capture_output=True, text=True, timeout=120)
            if not os.path.lexists(dev.host(m["device"])):
                break
            time.sleep(2)
        assert not os.path.lexists(dev.host(m["device"])), r.stdout + r.stderr
    dev.sysctl["kern.boottime"] += 600
    dev._dump("sysctl.plist", dev.sysctl)


def assert_tree(test, top, want):
    got, got_links = apply_e2e.walk(top, SKIP)
    exp, exp_links = apply_e2e.walk(want, SKIP)
    test.assertEqual(sorted(set(got.items()) ^ set(exp.items())), [])
    test.assertEqual(got_links, exp_links)


def before_failure(out):
    """The output up to the first failure record (all of it when there is none)."""
    at = out.find("CHECKPOINT FAILURE")
    return out[max(0, at - 5000):at + 500] if at >= 0 else out[-3000:]


def pick(rows, default):
    return rows if ALL_CUTS else default


class IdentityRows(unittest.TestCase):
    """The rows before the point of no return on a device without the secure co-processor:
    a cut leaves the old system and auto-boot alone; the next attempt installs the update."""

    ROWS = ("init_hw_model", "copy_from_personalized", "copy_identity_for_variant",
            "load_info_plist", "get_system_update_map", "ticket_update", "stash_fstab")
    DEFAULT = ("ticket_update", "stash_fstab")

    def test_cut_at_row_start(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        for row in pick(self.ROWS, self.DEFAULT):
            with self.subTest(row):
                r = apply_e2e.Run(self, nvram=RETRY)
                cut_when(self, r.d, row_start("SUVEL", row))
                nv = r.d.nvram()
                self.assertNotIn("ota-reboot-retry-zone", nv)
                self.assertNotEqual(nv.get("auto-boot"), "false")
                assert_tree(self, r.host("/mnt1"), r.old)
                next_boot(r.d)
                r.go()
                self.assertNotIn("-> (retry_engine", r.out)
                self.assertEqual(apply_e2e.failures(r.out), [], before_failure(r.out))
                self.assertEqual(r.nv.get("ota-result"), "success")
                assert_tree(self, r.host("/mnt1"), r.new)


def retry_after(test, r, pattern, nth=1):
    """A cut past the point of no return and the retry of the next boot."""
    cut_when(test, r.d, pattern, nth)
    test.assertEqual(r.d.nvram().get("ota-reboot-retry-zone"), "true")
    next_boot(r.d)
    r.go()
    test.assertIn("-> (retry_engine", r.out)


class IncrementalRows(unittest.TestCase):
    """The nested NOT_REPLACE rows of a delta on a container device: the retry ends in the new
    tree."""

    ROWS = ("incremental_verified", "delete_obsolete", "check_velk")
    DEFAULT = ("delete_obsolete",)

    def test_cut_at_row_start(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        for row in pick(self.ROWS, self.DEFAULT):
            with self.subTest(row):
                r = apply_e2e.Run(self, nvram=RETRY)
                retry_after(self, r, row_start("NOT_REPLACE", row))
                self.assertEqual(apply_e2e.failures(r.out), [], before_failure(r.out))
                self.assertEqual(r.nv.get("ota-result"), "success")
                assert_tree(self, r.host("/mnt1"), r.new)


class FullReplacementRows(unittest.TestCase):
    """The nested FULL_REPLACE rows of a full replacement on a container device (image file,
    the real velkmake, velkattach stand-in mounts). Cut before the System volume is deleted
    or once Data is mounted again, the retry makes the System volume again and ends with the
    new tree on it. Between the two the retry fails as the rows before the replacement check
    make it: they need what the deleted System volume held (the volume itself, then the data
    volume's mount point, then the /mnt1/var link to the data volume's Update.plist)."""

    NO_SYSTEM = [("1008", "SUVEL", "find_system_partition_reprobe")]
    NO_MOUNT_POINT = [("1012", "SUVEL", "mount_all_filesystems")]
    NO_VAR_LINK = [("1068", "SUVEL", "load_update_plist")]
    # row: the failures of the retry ([] when it ends in the new tree)
    ROWS = {"unmount_all_filesystems": [], "fsck_all_filesystems": [],
            "velk_delete_partition": [], "format_system_partition": NO_SYSTEM,
            "velk_prepare_upgrade": NO_MOUNT_POINT, "mount_system_partition": NO_MOUNT_POINT,
            "mkdir_private": NO_MOUNT_POINT, "mkdir_data_mount": NO_VAR_LINK,
            "symlink_private_var": NO_VAR_LINK, "mount_data_partition": [],
            "remove_all_obsolete": []}
    DEFAULT = ("format_system_partition", "mount_data_partition")

    def test_cut_at_row_start(self):
        sys.stderr.write("full replacement: container image file, real velkmake, velkattach "
                         "stand-in mounts\n")
        self.assertEqual(tuple(self.ROWS), tuple(n for _, n in replace_e2e.FULL_REPLACE_ROWS))
        for row in pick(tuple(self.ROWS), self.DEFAULT):
            with self.subTest(row):
                d = replace_e2e.full_replacement_device(self, nvram=RETRY)
                cut_when(self, d, row_start("FULL_REPLACE", row))
                self.assertEqual(d.nvram().get("ota-reboot-retry-zone"), "true")
                next_boot(d)
                rc, out = d.run()
                self.assertIn("-> (retry_engine", out)
                expected = self.ROWS[row]
                self.assertEqual(replace_e2e.failures(out), expected, before_failure(out))
                if expected:
                    self.assertIn("SUVEL:[0x054D] cleanup_unmount_all_filesystems", out)
                    self.assertNotIn("CHECKPOINT BEGIN: SUVEL:[0x0531]", out)
                    continue
                self.assertEqual(d.nvram().get("ota-result"), "success")
                mnt1 = d.devdir.host("/mnt1")
                self.assertEqual(replace_e2e.system_files(mnt1), replace_e2e.system_files(
                    os.path.join(d.dir, "trees/new")))
                self.assertEqual(os.readlink(os.path.join(mnt1, "var")), "private/var")
                c = subprocess.run([replace_e2e.VELKVERIFY, "-fdn", "/dev/rdisk0s1"],
                                   capture_output=True, text=True, env=d.devdir.env(),
                                   timeout=300)
                self.assertEqual(c.returncode, 0, c.stdout + c.stderr)


def big_trees(top):
    """The apply fixture's trees and three larger changed files (patching one takes long
    enough for a cut to fall inside it)."""
    old, new = apply_e2e.trees(top)
    for i in range(3):
        rng = random.Random(i)
        body = bytes(rng.getrandbits(8) for _ in range(384 * 1024))
        changed = bytearray(body)
        for k in range(0, len(changed), 4096):
            changed[k:k + 16] = b"changed %07d." % k
        apply_e2e.put(os.path.join(old, "usr/lib/big%d.dylib" % i), body, mode=0o755)
        apply_e2e.put(os.path.join(new, "usr/lib/big%d.dylib" % i), bytes(changed) + b"grown",
                      mode=0o755)
    return old, new


def file_digests(top):
    """{relative path: SHA-1} of the regular files of a tree, outside what is not the
    system's."""
    tree, _ = apply_e2e.walk(top, SKIP)
    return {rel: v[5] for rel, v in tree.items() if v[5] is not None}


class PatchingCuts(unittest.TestCase):
    """Cuts (SIGKILL of the daemon, the volume servers and every process of the device) at
    the progress lines of the patching row and of the copying rows after it, on a container
    device (the real velkattach over FUSE where it can mount, so that what was not synced is
    lost), for each patch form the driver applies: "BXDIFF50" with its in-place bit (the
    in-place engine), "BXDIFF50" into a new file, bsdiff's own "BSDIFF40", and the
    shared-cache "QJDIFF10" (in place on equal paths). After the cut every file of the
    system is its old bytes or its new ones (a patched file is never a mix), and the retry
    of the next boot ends with the new tree and "ota-result" success.

    By default a few rows run; SUVEL_ALL_POWER_CUTS=1 cuts at every progress line of every
    form, and also a random moment after each line (the seed is printed;
    SUVEL_CUT_SEED replays it)."""

    FORMATS = ("BXDIFF50", "BXDIFF50-new", "BSDIFF40", "QJDIFF10")
    PATCHES = 8  # the patched files of big_trees: one progress line each
    START = r"Applying patches in parallel\.\.\."
    PERCENT = r"parallelPatchCallback\(\d+\): percent \d+%"
    ARCHIVE = r"parallelArchiveCallback\(\d+\): percent \d+%"
    PREPARED = r"Copying 2 prepared files"
    DEFAULT = (("BXDIFF50", PERCENT, 6), ("BSDIFF40", PERCENT, 4), ("QJDIFF10", PERCENT, 3))

    def rows(self):
        if not ALL_CUTS:
            return [row + (0.0,) for row in self.DEFAULT]
        seed = int(os.environ.get("SUVEL_CUT_SEED", str(random.randrange(1 << 30))))
        sys.stderr.write("PatchingCuts seed %d\n" % seed)
        rng = random.Random(seed)
        out = []
        for fmt in self.FORMATS:
            points = [(self.START, 1)] + [(self.PERCENT, k) for k in range(1, self.PATCHES)]
            points += [(self.ARCHIVE, 1), (self.PREPARED, 1)]
            for pattern, nth in points:
                out.append((fmt, pattern, nth, 0.0))
                out.append((fmt, pattern, nth, round(rng.uniform(0.0, 0.3), 3)))
        return out

    def test_cuts(self):
        for fmt, pattern, nth, delay in self.rows():
            with self.subTest(form=fmt, at=pattern, nth=nth, delay=delay):
                r = apply_e2e.Run(self, nvram=RETRY, tree_maker=big_trees, real_attach=None,
                                  patch_format=fmt)
                if not getattr(self, "_said", False):
                    self._said = True
                    sys.stderr.write("container device: %s, disk image file\n" % (
                        "real velkattach (FUSE)" if r.d.real_attach else "velkattach stand-in"))
                old, new = file_digests(r.old), file_digests(r.new)
                out = cut_when(self, r.d, pattern, nth, delay)
                self.assertEqual(r.d.nvram().get("ota-reboot-retry-zone"), "true",
                                 out[-3000:])
                next_boot(r.d)
                if r.d.real_attach:
                    r.d.mount_volumes()
                got = file_digests(r.host("/mnt1"))
                for rel in sorted(set(old) | set(new)):
                    self.assertIn(got.get(rel), (old.get(rel), new.get(rel)),
                                  "%s is neither its old nor its new bytes" % rel)
                r.go()
                self.assertIn("-> (retry_engine", r.out)
                self.assertEqual(apply_e2e.failures(r.out), [], before_failure(r.out))
                self.assertEqual(r.nv.get("ota-result"), "success")
                assert_tree(self, r.host("/mnt1"), r.new)


class PatchedBeforeTheCut(unittest.TestCase):
    """The state a cut leaves between the rename of a patched file and the removal of its
    patch: the file holds its new bytes, its "BSDIFF40" patch (which names no input) is
    still there. The retry tells the file from an old one by post.qit's checksum and leaves
    it alone; the update ends with the new tree."""

    def test_retry_skips_the_patched_file(self):
        r = apply_e2e.Run(self, nvram=RETRY, tree_maker=big_trees, real_attach=None,
                          patch_format="BSDIFF40")
        cut_when(self, r.d, PatchingCuts.START)
        self.assertEqual(r.d.nvram().get("ota-reboot-retry-zone"), "true")
        next_boot(r.d)
        if r.d.real_attach:
            r.d.mount_volumes()
        # A file whose patch the cut left (the last one the driver would reach).
        patches = r.host(apply_e2e.ASSETS + "patches")
        left = sorted(os.path.relpath(os.path.join(b, f), patches)
                      for b, _, fs in os.walk(patches) for f in fs)
        self.assertTrue(left, "the cut left no patch")
        rel = left[-1]
        target = r.host("/mnt1/" + rel)
        with open(os.path.join(r.new, rel), "rb") as f, open(target, "r+b") as g:
            g.write(f.read())
            g.truncate()
            os.fsync(g.fileno())
        r.go()
        self.assertIn("-> (retry_engine", r.out)
        self.assertEqual(apply_e2e.failures(r.out), [], before_failure(r.out))
        self.assertEqual(r.nv.get("ota-result"), "success")
        assert_tree(self, r.host("/mnt1"), r.new)
        self.assertTrue("'/mnt1/%s' already holds its new contents" % rel in r.out, rel)


def medium_state(test, r):
    """"container" when disk0 holds a container that passes velkverify -fdn, "vomo" when it
    still holds the intact Vomo medium (anything else fails the test)."""
    c = subprocess.run([replace_e2e.VELKVERIFY, "-fdn", "/dev/rdisk0s1"], capture_output=True,
                       text=True, env=r.dev.env(), timeout=300)
    if c.returncode == 0:
        return "container"
    test.assertIsNotNone(vomofixture.header(r.d.disk), c.stdout[-3000:] + c.stderr[-3000:])
    return "vomo"


@unittest.skipUnless(DeviceDir.loop_devices_available(), "needs root and loop devices for the "
                     "Vomo medium of 4096-byte sectors (not counted as passing)")
class ConversionCuts(unittest.TestCase):
    """The VELK_CONVERT table on a Vomo device (loop device of 4096-byte sectors, the real
    velkmigrate reaching its view through the real velkattach over FUSE). A cut leaves the
    intact medium or a container passing velkverify. The retry completes the conversion,
    except where the converter was cut while the panic indicator held the target build: the
    retry's check of an earlier conversion then refuses to run the converter again (1061)."""

    # label: (pattern, Nth match, the medium after the cut, the retry converts)
    CUTS = {
        "unmount_all_filesystems": (row_start("VELK_CONVERT", "unmount_all_filesystems"), 1,
                                    "vomo", True),
        "fsck_all_filesystems": (row_start("VELK_CONVERT", "fsck_all_filesystems"), 1, "vomo",
                                 True),
        "prepare_and_upgrade": (row_start("VELK_CONVERT", "prepare_and_upgrade"), 1, "vomo",
                                True),
        "the converter's first line": (r"velkmigrate \(", 1, None, False),
        "mount_all_filesystems": (row_start("VELK_CONVERT", "mount_all_filesystems"), 1,
                                  "container", True),
    }
    DEFAULT = ("the converter's first line", "mount_all_filesystems")

    def test_cuts(self):
        sys.stderr.write("conversion: loop device of 4096-byte sectors, real velkmigrate and "
                         "velkattach, HFS Plus tools' stand-ins\n")
        for label in pick(tuple(self.CUTS), self.DEFAULT):
            pattern, nth, medium, converts = self.CUTS[label]
            with self.subTest(label):
                r = replace_e2e.VomoRun(self, nvram=RETRY)
                cut_when(self, r.d, pattern, nth)
                nv = r.d.nvram()
                self.assertEqual(nv.get("ota-reboot-retry-zone"), "true")
                next_boot(r.d)
                state = medium_state(self, r)
                if medium is not None:
                    self.assertEqual(state, medium)
                indicator = nv.get(replace_e2e.INDICATOR)
                r.go()
                self.assertIn("-> (retry_engine", r.out)
                out = r.out
                sys.stderr.write("%s: %s medium after the cut, indicator %r\n" % (
                    label, state, indicator))
                if converts or state == "container" or indicator is None:
                    # As an uncut conversion ends (the fixture's package installs no
                    # payload).
                    self.assertEqual(replace_e2e.failures(out),
                                     replace_e2e.PAYLOAD_NOT_INSTALLED, before_failure(out))
                    self.assertEqual(medium_state(self, r), "container")
                    self.assertIn(("/mnt1", "velk"),
                                  [(m["path"], m["type"]) for m in r.dev.read_mounts()])
                else:
                    # Cut inside the converter with the medium intact: the indicator names
                    # the target build, and the retry does not convert again.
                    self.assertEqual(indicator, replace_e2e.TARGET_BUILD)
                    self.assertIn("Skipping the converter on a retry",
                                  r.nv.get("ota-failure-reason", ""))
                    self.assertEqual(replace_e2e.failures(out)[0],
                                     ("1061", "SUVEL", "check_conversion_failure"))
                    self.assertEqual(replace_e2e.executed(out, replace_e2e.CONVERTER), [])
                    self.assertEqual(medium_state(self, r), "vomo")


if __name__ == "__main__":
    import skipmain
    skipmain.main()