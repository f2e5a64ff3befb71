"""Programmed faults at the trace points of suvel.tolvar inside tolvar, on the container device
with the delta update of suvel_apply_e2e_test.py ("SuvelFailAt" names the point,
"SuvelFailureType" the action):

- fail at a step's point: the step that records the point fails with the point as its status
  and "Programmed failure at trace point N" in NVRAM, the main table stops there (the
  clean-up table still runs; at a clean-up point the clean-up table stops), and "auto-boot" is
  "false" only when the point comes after the point of no return;
- crash: the server dies of SIGTRAP at the point (the breadcrumbs end there, the monitor
  records the signal), with "Programmed crash at trace point N" in NVRAM;
- hang at a step's point: nothing happens, the run ends in success; at a firmware progress
  point (27 to 32) the firmware task blocks and the wait for it times out (1051).

By default a representative subset runs (one ctest entry per case); SUVEL_ALL_TRACE_FAULTS=1
runs every action at every point the runs reach (test_every_point)."""
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_apply_e2e_test import UPDATE, Run, failures  # noqa: E402
from suvel_devices import breadcrumbs  # noqa: E402

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
ALL = os.environ.get("SUVEL_ALL_TRACE_FAULTS") == "1"

# The points of the main table's rows on this device, with the row that records each.
MAIN = {2: "verify_preqit", 36: "verify_preqit", 1: "mount_all_filesystems",
        3: "verify_package_contents", 37: "load_info_plist", 4: "ticket_update",
        34: "no_ossel_auto_boot_false", 5: "incremental_verified", 8: "delete_obsolete",
        12: "copy_patched_files", 11: "copy_archived_files", 14: "set_hardlinks",
        33: "copy_prepared_files", 16: "install_kernel_cache", 17: "converted_modify_fstab",
        18: "write_sigpass", 19: "verify_postqit", 20: "wait_firmware_update_thread",
        21: "delete_update_partition", 23: "ota_result_success"}
CLEANUP = {24: "cleanup_reenable_autoboot", 25: "cleanup_submit_logs",
           26: "cleanup_unmount_all_filesystems"}
FIRMWARE = (27, 28, 29, 30, 31, 32)
# The points recorded before the point of no return (34).
BEFORE_NO_RETURN = (2, 36, 1, 3, 37, 4, 34)


def info_plist_on_update_partition(r):
    """The package's Info.plist only on the update partition: the row takes that copy and
    records point 37 (pre.build beside it, which the base update's list needs)."""
    shutil.move(r.host(UPDATE + "source/Info.plist"), r.host("/mnt2/Info.plist"))
    pre = r.host(UPDATE + "source/pre.build")
    if os.path.exists(pre):
        shutil.copyfile(pre, r.host("/mnt2/pre.build"))


def run(test, point, action):
    options = {"SuvelFailAt": ALPHABET[point - 1]}
    if action != "fail":
        options["SuvelFailureType"] = action
    change = info_plist_on_update_partition if point == 37 else None
    return Run(test, options=options, change=change).go()


def check(test, point, action):
    r = run(test, point, action)
    crumbs = breadcrumbs(r.nv)
    reason = r.nv.get("ota-failure-reason", "")
    tail = r.out[-4000:]
    test.assertIn(point, crumbs, tail)
    at = crumbs.index(point)
    # The firmware task records its points on its own thread, at any time after it started.
    later = [p for p in crumbs[at + 1:] if p not in FIRMWARE]
    programmed = "WEX 15 (Programmed %s at trace point %d);"

    if action == "crash":
        test.assertEqual(later, [], crumbs)
        test.assertIn(programmed % ("crash", point), reason)
        test.assertEqual(r.rc, -5, tail)  # the server died of SIGTRAP
        test.assertNotEqual(r.nv.get("ota-result"), "success")
        return r

    if action == "hang" and point not in FIRMWARE:
        # Nothing happens at a step's point.
        test.assertEqual(failures(r.out), [], tail)
        test.assertEqual(r.nv.get("ota-result"), "success")
        test.assertNotIn("Programmed", reason)
        return r

    if action == "hang":
        # The firmware task blocks: the wait times out, the main table ends there (the
        # time-out's record replaces the hang's).
        test.assertIn("Programmed hang at trace point %d" % point, r.out)
        test.assertIn("WEX 1051 (timeout after 1800 seconds", reason)
        test.assertEqual(failures(r.out)[0], ("1051", "wait_firmware_update_thread"), tail)
        test.assertNotEqual(r.nv.get("ota-result"), "success")
        return r

    if point in FIRMWARE:
        # A failure at a firmware progress point is only recorded; the run goes on.
        test.assertEqual(failures(r.out), [], tail)
        test.assertEqual(r.nv.get("ota-result"), "success")
        return r

    # fail at a step's point
    got = failures(r.out)
    test.assertTrue(got, tail)
    if point in MAIN:
        test.assertEqual(got[0], (str(point), MAIN[point]), tail)
        test.assertTrue(all(code == str(point) for code, _ in got), got)
        # Only the clean-up rows' points follow, the last row's last (24 only once auto-boot
        # was to be restored, 25 once the update log was written).
        test.assertTrue(set(later) <= set(CLEANUP), crumbs)
        test.assertEqual(later[-1:], [26], crumbs)
        test.assertIn(programmed % ("failure", point), reason)
        test.assertNotEqual(r.nv.get("ota-result"), "success")
        if point in BEFORE_NO_RETURN:
            test.assertNotIn("auto-boot", r.nv)
            test.assertNotIn("initial_engine_no_return", r.out)
        else:
            test.assertIn("-> (initial_engine_no_return)", r.out)
            test.assertEqual(r.nv.get("auto-boot"), "true" if point == 23 else "false")
    else:
        # A clean-up point: the main table succeeded; the clean-up table stops at the row.
        test.assertEqual(got, [(str(point), CLEANUP[point])], tail)
        test.assertEqual(later, [], crumbs)
        test.assertIn(programmed % ("failure", point), reason)
    return r


class TraceFaults(unittest.TestCase):
    # The representative subset: the rows that once recorded their point and went on (4 and
    # 37), a point after the point of no return, a clean-up point, a crash, and a hang at a
    # step's and at a firmware point.
    def test_fail_4(self):
        r = check(self, 4, "fail")
        # The run stops at the ticket row: nothing of the update is applied.
        self.assertEqual(breadcrumbs(r.nv)[:5], [2, 36, 1, 3, 4])

    def test_fail_37(self):
        check(self, 37, "fail")

    def test_fail_12(self):
        check(self, 12, "fail")

    def test_fail_26(self):
        check(self, 26, "fail")

    def test_crash_4(self):
        check(self, 4, "crash")

    def test_hang_4(self):
        check(self, 4, "hang")

    def test_hang_28(self):
        check(self, 28, "hang")

    def test_every_point(self):
        if not ALL:
            self.skipTest("every point only with SUVEL_ALL_TRACE_FAULTS=1")
        for point in list(MAIN) + list(CLEANUP) + list(FIRMWARE):
            for action in ("fail", "crash", "hang"):
                with self.subTest(point=point, action=action):
                    check(self, point, action)


if __name__ == "__main__":
    unittest.main()
