"""Power cuts over the finishing, firmware and clean-up rows of suvel.tolvar, inside tolvar on
the container device (suvel_devices.py: a disk image file, the velkattach stand-in, the real
velkverify) with the delta update of suvel_apply_e2e_test.py (a few dozen files, firmware
images, the kernel cache).

A cut at a row's start is the engine's exit simulator ("ota-sim-command" "_exit": the
process ends as the row begins); a cut inside a long row (each firmware operation's first
progress line, the post-update verification, the final check) is a SIGKILL of the daemon and
its children once the line is out. What the cut leaves: the RAM disk of the engine's
records detached, the mount table as it was. The next boot comes 600 device seconds later
with "ota-retry-enabled", and the engine retries the run. Each row's outcome:
- cut up to "remove_scratch_path" or inside a long row: the retry ends as the uncut run
  does (the new tree on the system volume, "ota-result" "success", "auto-boot" "true",
  Update.plist removed, the Update volume deleted);
- cut at "delete_update_partition": the scratch directory with the package is gone, the
  Update volume is not: the retry stops at "copy_from_personalized" (1017);
- cut after it: no update volume is left, so the retry stops at "find_update_partition"
  (1053).
In both the new system stays in place. They follow from the rows' order (the package is
removed, then the volume that held the update), not from a fault of the retry.

CTest runs a few cuts by default (see CMakeLists.txt: the first finishing row, the two
rows where the outcome changes, the last of each table, and inner cuts in the firmware,
the verification and the final check); SUVEL_ALL_POWER_CUTS=1 runs test_every_row, every
row and every inner cut."""
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_apply_e2e_test import NOT_SYSTEM, ZUK, Run, failures, walk  # noqa: E402

UPDATE_PLIST = "/mnt1/private/var/Zupkit/Update.plist"

# The rows cut at their start and the retry's outcome: "new" (the retry ends as the uncut
# run) or the failure (code, row) it stops at, the new system in place.
PACKAGE_GONE = ("1017", "copy_from_personalized")
UPDATE_VOLUME_GONE = ("1053", "find_update_partition")
ROWS = (
    ("install_kernel_cache", "new"),
    ("write_previous_fstab", "new"),
    ("converted_modify_fstab", "new"),
    ("write_sigpass", "new"),
    ("dispatch_firmware_update", "new"),
    ("verify_postqit", "new"),
    ("wait_firmware_update_thread", "new"),
    ("store_failure_info", "new"),
    ("unmount_filesystems_final_fsck", "new"),
    ("final_fsck", "new"),
    ("mount_filesystems_final_fsck", "new"),
    ("remove_scratch_path", "new"),
    ("delete_update_partition", PACKAGE_GONE),
    ("not_velk_resize", UPDATE_VOLUME_GONE),
    ("unlink_update_plist", UPDATE_VOLUME_GONE),
    ("reenable_autoboot", UPDATE_VOLUME_GONE),
    ("unlink_restore_log", UPDATE_VOLUME_GONE),
    ("set_progress_100", UPDATE_VOLUME_GONE),
    ("ota_result_success", UPDATE_VOLUME_GONE),
    ("cleanup_release_resources", UPDATE_VOLUME_GONE),
    ("cleanup_nvram_display", UPDATE_VOLUME_GONE),
    ("cleanup_reenable_autoboot", UPDATE_VOLUME_GONE),
    ("cleanup_submit_logs", UPDATE_VOLUME_GONE),
    ("cleanup_unmount_all_filesystems", UPDATE_VOLUME_GONE),
)

# Cuts inside the long rows: name: (pattern, Nth match, outcome). The firmware updaters'
# operations, each at its first progress line: 0 the boot images, 2 the gas gauge, 1 the
# infrared controller, 4 the Brenn controller, 3 the baseband.
INNER = {
    "firmware_op%d" % op: (r"firmware_update_progress\(\d+\): operation %d progress" % op, 1, "new")
    for op in (0, 2, 1, 4, 3)
}
INNER.update({
    # The post-update verification once it has logged its first line.
    "postqit": (r"CHECKPOINT BEGIN: SUVEL:\[0x053E\] verify_postqit\n.*?\n", 1, "new"),
    # The final check as it begins its second volume.
    "final_fsck": (r"CHECKPOINT BEGIN: SUVEL:\[0x0556\] final_fsck\n(?:.*\n)*?.*Checking "
                   r"/dev/rdisk0s1\n(?:.*\n)*?.*Checking /dev/rdisk0s1\n", 1, "new"),
})


class FinishingCuts(unittest.TestCase):
    def cut_and_retry(self, pattern=None, nth=1, row=None):
        """The first run cut at the start of `row` (the engine's exit simulator: the process
        ends as the row begins) or at the Nth line matching `pattern` (SIGKILL of the daemon
        and its children), then the next boot's run."""
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        nvram = {"ota-retry-enabled": "true"}
        if row is not None:
            nvram.update({"ota-sim-command": "_exit", "ota-sim-step": row})
        r = Run(self, nvram=nvram)
        d = r.d
        d.start(server_only=True)
        deadline = time.time() + 600
        if row is not None:
            d.proc.wait(timeout=600)
            self.assertRegex(d.output()[-30000:], r"CHECKPOINT SIM_?EXIT")
            self.assertNotRegex(d.output(), r"CHECKPOINT END:(?:\(\S+\))? SUVEL:\[0x[0-9A-Fa-f]+\]"
                                r" %s\n" % row)
        else:
            rx = re.compile(pattern)
            while len(rx.findall(d.output())) < nth:
                self.assertIsNone(d.proc.poll(), "the run ended before the cut:\n" +
                                  d.output()[-3000:])
                self.assertLess(time.time(), deadline)
                time.sleep(0.005)
        d.stop()
        r.first = d.output()
        self.assertEqual(d.nvram().get("ota-reboot-retry-zone"), "true")
        r.next_boot()
        r.go()
        self.assertIn("-> (retry_engine", r.out)
        return r

    def check_new_system(self, r, skip=()):
        got, got_links = walk(r.host("/mnt1"), NOT_SYSTEM + (ZUK,) + skip)
        want, want_links = walk(r.new, NOT_SYSTEM + (ZUK,) + skip)
        self.assertEqual(sorted(set(got.items()) ^ set(want.items())), [])
        self.assertEqual(got_links, want_links)

    def check_outcome(self, r, outcome):
        tail = r.out[-4000:]
        if outcome == "new":
            self.assertEqual(failures(r.out), [], tail)
            self.assertEqual(r.rc, 0, tail)
            self.assertEqual(r.nv.get("ota-result"), "success", tail)
            self.assertEqual(r.nv.get("auto-boot"), "true")
            self.assertFalse(os.path.lexists(r.host(UPDATE_PLIST)))
            self.assertIn("Deleted Update Filesystem!", r.out)
            self.check_new_system(r)
        else:
            self.assertEqual(failures(r.out), [outcome], tail)
            self.assertNotEqual(r.nv.get("ota-result"), "success")
            # The clean-up of an unsuccessful run with System mounted dumps the update log
            # to /mnt1/restore.log; the data volume here has no Faultlogs directory to
            # submit it to, so the dump stays.
            if os.path.lexists(r.host("/mnt1/restore.log")):
                self.assertIn("Failed to copy restore log into Faultlogs folder", r.out)
            self.check_new_system(r, skip=("restore.log",))

    def cut_at_row(self, row, outcome):
        r = self.cut_and_retry(row=row)
        self.check_outcome(r, outcome)

    def test_every_row(self):
        if os.environ.get("SUVEL_ALL_POWER_CUTS") != "1":
            self.skipTest("every row only with SUVEL_ALL_POWER_CUTS=1")
        for row, outcome in ROWS:
            with self.subTest(row):
                self.cut_at_row(row, outcome)
        for name, (pattern, nth, outcome) in INNER.items():
            with self.subTest(name):
                self.check_outcome(self.cut_and_retry(pattern, nth), outcome)


# One test per cut, so that CTest runs the default ones side by side: test_row_<row> and
# test_inner_<name>.
def _add_cuts():
    for row, outcome in ROWS:
        setattr(FinishingCuts, "test_row_" + row,
                lambda self, row=row, outcome=outcome: self.cut_at_row(row, outcome))
    for name, (pattern, nth, outcome) in INNER.items():
        setattr(FinishingCuts, "test_inner_" + name,
                lambda self, p=pattern, n=nth, o=outcome:
                self.check_outcome(self.cut_and_retry(p, n), o))


_add_cuts()


if __name__ == "__main__":
    import skipmain
    skipmain.main()