"""Programmed faults at the trace points of suvel.tolvar inside tolvar ("SuvelFailAt" names
the point, "SuvelFailureType" the action), on a container device: the delta update of
suvel_apply_e2e_test.py for most points, the full replacement of suvel_replace_e2e_test.py
for 6, a device with the secure co-processor for 35 (and its 34), and a run that fails
before the clean-up for 25:

- fail at a step's point: the step that records the point fails with the point as its status
  and "Programmed failure at trace point N" in NVRAM, the main table stops there (the
  clean-up table still runs; at a clean-up point the clean-up table stops), and "auto-boot" is
  "false" only when the point comes after the point of no return;
- crash: the server dies of SIGTRAP at the point (the breadcrumbs end there, the monitor
  records the signal), with "Programmed crash at trace point N" in NVRAM;
- hang at a step's point: nothing happens, the run ends in success; at a firmware progress
  point (27 to 32) the firmware task blocks and the wait for it times out (1051).

By default a representative subset runs (one ctest entry per case); SUVEL_ALL_TRACE_FAULTS=1
runs every action at every point the runs reach (test_every_point; not 22 and the 25 of the
resize-failure report, which only a medium of HFS Plus volumes reaches, nor 32)."""
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_apply_e2e_test import UPDATE, Run, failures  # noqa: E402
from suvel_devices import UNINSTALLED_PAYLOAD_FAILURES, breadcrumbs  # noqa: E402

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
ALL = os.environ.get("SUVEL_ALL_TRACE_FAULTS") == "1"

# The points of the main table's rows on this device, with the row that records each.
MAIN = {2: "verify_preqit", 36: "verify_preqit", 1: "mount_all_filesystems",
        3: "verify_package_contents", 37: "load_info_plist", 4: "ticket_update",
        34: "no_ossel_auto_boot_false", 5: "incremental_verified", 8: "delete_obsolete",
        12: "copy_patched_files", 11: "copy_archived_files", 14: "set_hardlinks",
        33: "copy_prepared_files", 16: "install_kernel_cache", 17: "converted_modify_fstab",
        18: "write_sigpass", 19: "verify_postqit", 20: "wait_firmware_update_thread",
        21: "delete_update_partition", 23: "ota_result_success",
        # The full replacement's (FullRun).
        6: "check_replacement_package", 7: "check_replacement_package",
        9: "adjust_system_size_full_assets"}
# 7 and 9 are recorded by a delta update too; 6 only by a full replacement.
# The points of the rows of the incremental table, run by "check_replacement_package".
NESTED = (5, 8)
CLEANUP = {24: "cleanup_reenable_autoboot", 25: "cleanup_submit_logs",
           26: "cleanup_unmount_all_filesystems"}
FIRMWARE = (27, 28, 29, 30, 31, 32)
# The firmware operations of this update's updaters reach 27 to 31 (none asks for operation
# 5, point 32).
FIRMWARE_REACHED = (27, 28, 29, 30, 31)
# The points recorded before the point of no return (34).
BEFORE_NO_RETURN = (2, 36, 1, 3, 37, 4, 34)


def info_plist_on_update_partition(r):
    """The package's Info.plist only on the update partition: the row takes that copy and
    records point 37 (pre.build beside it, which the base update's list needs)."""
    shutil.move(r.host(UPDATE + "source/Info.plist"), r.host("/mnt2/Info.plist"))
    pre = r.host(UPDATE + "source/pre.build")
    if os.path.exists(pre):
        shutil.copyfile(pre, r.host("/mnt2/pre.build"))


def fault_options(point, action):
    options = {"SuvelFailAt": ALPHABET[point - 1]}
    if action != "fail":
        options["SuvelFailureType"] = action
    return options


def run(test, point, action):
    change = info_plist_on_update_partition if point == 37 else None
    r = Run(test, options=fault_options(point, action), change=change)
    if action == "hang" and point in FIRMWARE:
        # What this case looks at is the firmware task's own time-out (1800 device seconds):
        # the one wait of the run that is compressed.
        r.d.time_scale = 100
    return r.go()


class FullRun:
    """A full replacement on a container device (suvel_replace_e2e_test.py's device), whose
    rows record 6, 7 and 9."""

    def __init__(self, test, point, action):
        from suvel_devices import VELKDEV, SuvelDevice
        from suvel_replace_e2e_test import OLD_SYSTEM, install_volume_standins
        import subprocess
        self.d = SuvelDevice()
        test.addCleanup(self.d.close)
        self.d.add_container(volumes=("Spare", "System", "Data", "Baseband Data", "Update"),
                             real_attach=False)
        subprocess.run([VELKDEV, "/dev/disk0s1", "deletefs", "0"], check=True,
                       capture_output=True, env=self.d.devdir.env(), timeout=120)
        self.d.add_update(old=dict(OLD_SYSTEM), base=False, apply={"info_ints": {}},
                          options=fault_options(point, action))
        install_volume_standins(self.d.devdir)

    def go(self):
        self.rc, self.out = self.d.run(timeout=600)
        self.nv = self.d.nvram()
        return self


def run_full(test, point, action):
    return FullRun(test, point, action).go()


def check(test, point, action, runner=run):
    r = runner(test, point, action)
    crumbs = breadcrumbs(r.nv)
    reason = r.nv.get("ota-failure-reason", "")
    tail = r.out[-4000:]
    test.assertIn(point, crumbs, tail)
    at = crumbs.index(point)
    # The firmware task records its points on its own thread, at any time after it started.
    later = [p for p in crumbs[at + 1:] if p not in FIRMWARE]
    programmed = "WEX 15 (Programmed %s at trace point %d);"

    if action == "crash":
        # (At a firmware point the main thread may record a point before the signal lands.)
        if point not in FIRMWARE:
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
        if point in NESTED:
            # The nested row fails its table's engine, and so the main row that runs it,
            # with the same status.
            test.assertEqual(got, [(str(point), "check_replacement_package")], tail)
            test.assertRegex(r.out, r"CHECKPOINT FAILURE:\(FAILURE:%d\) \S+:\[0x[0-9A-F]+\] %s\n"
                             % (point, MAIN[point]))
        else:
            test.assertEqual(got, [(str(point), MAIN[point])], tail)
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
            # Once the final check mounted everything (the handler's result 1), the engine
            # sets auto-boot back to true as the process ends.
            test.assertEqual(r.nv.get("auto-boot"), "true" if point in (21, 23) else "false")
    else:
        # A clean-up point: the main table succeeded; the clean-up table stops at the row.
        test.assertEqual(got, [(str(point), CLEANUP[point])], tail)
        test.assertEqual(later, [], crumbs)
        test.assertIn(programmed % ("failure", point), reason)
    return r


def check_failed_run(test, point, action):
    """Point 25 of "cleanup_submit_logs", which writes the update log only after a failed run:
    the base update of suvel_verify_e2e_test.py, whose payload rows only log, so that the
    main table fails at the post-update verification (1040)."""
    from suvel_verify_e2e_test import Run as VerifyRun
    r = VerifyRun(test, options=fault_options(point, action)).go()
    crumbs = [p for p in breadcrumbs(r.nv) if p not in FIRMWARE]
    reason = r.nv.get("ota-failure-reason", "")
    tail = r.out[-4000:]
    test.assertIn(point, crumbs, tail)
    if action == "hang":
        test.assertEqual(failures(r.out), UNINSTALLED_PAYLOAD_FAILURES, tail)
        test.assertEqual(crumbs[-2:], [point, 26], crumbs)
        test.assertNotIn("Programmed", reason)
        return
    test.assertEqual(crumbs[-1], point, crumbs)
    if action == "crash":
        test.assertEqual(r.rc, -5, tail)
        test.assertIn("WEX 15 (Programmed crash at trace point %d);" % point, reason)
    else:
        # The clean-up table stops at the row.
        test.assertEqual(failures(r.out),
                         UNINSTALLED_PAYLOAD_FAILURES + [(str(point), CLEANUP[point])], tail)
        test.assertIn("WEX 15 (Programmed failure at trace point %d);" % point, reason)


def check_coprocessor(test, point, action):
    """A device with the secure co-processor (suvel_verify2_e2e_test.py: a base update whose
    payload rows only log, so a run ends at the post-update verification): "boot_ossel"
    records 35 and 34, before the point of no return."""
    from suvel_verify2_e2e_test import OSSEL_IMAGE, with_ossel
    from suvel_verify_e2e_test import Run as VerifyRun
    options = {"SuvelFailAt": ALPHABET[point - 1]}
    if action != "fail":
        options["SuvelFailureType"] = action
    r = VerifyRun(test, change=with_ossel(), ossel_firmware=OSSEL_IMAGE, options=options).go()
    crumbs = breadcrumbs(r.nv)
    reason = r.nv.get("ota-failure-reason", "")
    tail = r.out[-4000:]
    test.assertEqual(crumbs[:3], [2, 36, 35], crumbs)
    at = crumbs.index(point)
    later = [p for p in crumbs[at + 1:] if p not in FIRMWARE]
    if action == "hang":
        test.assertEqual(failures(r.out), UNINSTALLED_PAYLOAD_FAILURES, tail)
        test.assertEqual(r.nv.get("auto-boot"), "false")
        test.assertNotIn("Programmed", reason)
        return
    if action == "crash":
        test.assertEqual(r.rc, -5, tail)
        test.assertEqual(later, [], crumbs)
        test.assertIn("WEX 15 (Programmed crash at trace point %d);" % point, reason)
    else:
        test.assertEqual(failures(r.out), [(str(point), "boot_ossel")], tail)
        test.assertTrue(set(later) <= set(CLEANUP) and later[-1:] == [26], crumbs)
        test.assertIn("WEX 15 (Programmed failure at trace point %d);" % point, reason)
    test.assertNotIn("auto-boot", r.nv)
    test.assertNotIn("initial_engine_no_return", r.out)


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

    def test_fail_7(self):
        check(self, 7, "fail", run_full)

    def test_fail_25(self):
        check_failed_run(self, 25, "fail")

    def test_fail_35(self):
        check_coprocessor(self, 35, "fail")

    def test_every_point(self):
        if not ALL:
            self.skipTest("every point only with SUVEL_ALL_TRACE_FAULTS=1")
        for point in list(MAIN) + [24, 26] + list(FIRMWARE_REACHED):
            for action in ("fail", "crash", "hang"):
                with self.subTest(point=point, action=action):
                    check(self, point, action, run_full if point == 6 else run)
        for action in ("fail", "crash", "hang"):
            with self.subTest(point=25, action=action):
                check_failed_run(self, 25, action)
        for point in (35, 34):
            for action in ("fail", "crash", "hang"):
                with self.subTest(point=point, action=action, device="co-processor"):
                    check_coprocessor(self, point, action)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
