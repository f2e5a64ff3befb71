"""The finishing rows of suvel.tolvar inside tolvar on the container device (suvel_devices.py,
velkattach stand-in mounts, the real velkverify, the simulated container driver): the
verification against post.qit, the final check, the removal of the scratch directory, the
Update volume, Update.plist and the old restore log, 100 % on the display and "ota-result"
"success".

The updates here carry no assets, so the payload installs nothing and the system volume
keeps its tree: the runs that must succeed use an update whose new tree is the installed one
(post.qit then describes the system volume as it is)."""
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import BUILD, CONTAINER_VOLUMES, SuvelDevice, breadcrumbs  # noqa: E402

PARTITION_DRIVE = os.path.join(BUILD, "update/plugin/partition/partition_drive")
SCRATCH = "/mnt1/private/var/Zupkit/update"
UPDATE_PLIST = "/mnt1/private/var/Zupkit/Update.plist"
OLD_LOG = "/mnt1/private/var/Zupkit/restore.log"
INSTALLED = {"System/Library/a.txt": b"system a\n", "usr/bin/tool": b"tool\n",
             "usr/lib/tool-link": ("link", "/usr/bin/tool")}


def main_points(nv):
    """The breadcrumbs of the main table: without the clean-up's (24 auto-boot reset, 25 the
    update log dumped, 26 the clean-up's end)."""
    return [p for p in breadcrumbs(nv) if p not in (24, 25, 26)]


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


def ended(out):
    return re.findall(r"CHECKPOINT END:(?:\(\S+\))? SUVEL:\[0x[0-9A-Fa-f]+\] (\S+)", out)


def row_output(out, name):
    """What the main table's row `name` logged, from its BEGIN record to its END one."""
    m = re.search(r"CHECKPOINT BEGIN: SUVEL:\[0x[0-9A-Fa-f]+\] %s\n(.*?)CHECKPOINT END:"
                  r"(?:\(\S+\))? SUVEL:\[0x[0-9A-Fa-f]+\] %s\n" % (name, name), out, re.S)
    return m.group(1) if m else ""


def system_tree(device):
    """INSTALLED with what the device already has on its system volume (the stand-in tools)
    outside private/var, as suvelpkg trees."""
    return dict(INSTALLED, **device.system_volume_entries())


class Run:
    """One run of the daemon on a container device whose system volume holds INSTALLED."""

    def __init__(self, test, change=None, **update):
        self.test = test
        self.d = SuvelDevice()
        test.addCleanup(self.d.close)
        self.d.add_container(real_attach=False)
        tree = system_tree(self.d)
        update.setdefault("old", tree)
        update.setdefault("new", tree)
        self.source = self.d.add_update(**update)
        self.dev = self.d.devdir
        with open(self.host(OLD_LOG), "w") as f:
            f.write("the restore log of an earlier attempt\n")
        if change:
            change(self)

    def host(self, path):
        return self.dev.host(path)

    def go(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        self.rc, self.out = self.d.run()
        self.nv = self.d.nvram()
        self.ended = ended(self.out)
        return self

    def update_node(self):
        """The Update volume's node as the partition library finds it ("" when gone)."""
        r = subprocess.run([PARTITION_DRIVE, "probe"], env=self.dev.env(), capture_output=True,
                           text=True, timeout=300)
        m = re.search(r"^node3: (.*)$", r.stdout, re.M)
        self.test.assertIsNotNone(m, r.stdout + r.stderr)
        return m.group(1).strip()

    def progress_after(self, row):
        """The display values logged inside the main table's row `row`, those logged after
        it, and the values the always-moving task's nudges set in the run."""
        end = re.search(r"CHECKPOINT END:(?:\(\S+\))? SUVEL:\[0x[0-9A-Fa-f]+\] %s\n" % row,
                        self.out)
        self.test.assertIsNotNone(end, row)
        later = self.out[end.end():]
        shown = r"tolvar_display_set_granular_progress: ([0-9.]+)"
        nudged = r"nudging progress bar to ([0-9.]+)%"
        return ([float(v) for v in re.findall(shown, row_output(self.out, row))],
                [float(v) for v in re.findall(shown, later)],
                set(float(v) for v in re.findall(nudged, self.out)))


def refuse_volume_deletion(r):
    # The container driver's user client: deleting the volume of a slot fails (EBUSY).
    with open(r.host("/velk-container.plist"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                '<key>fail</key><dict><key>1</key><integer>16</integer></dict></dict></plist>')


def fail_remount(at):
    """A change for Run: the container's volume mounts at `at` fail once the re-mount row
    after the final check runs (the step's name is in NVRAM while it runs)."""
    def change(r):
        os.makedirs(r.host("/standin"), exist_ok=True)
        with open(r.host("/standin/velkattach.json"), "w") as f:
            json.dump({"fail-while": {"path": "/nvram.plist", "argument": at, "exit": 1,
                                      "contains": ":mount_filesystems_final_fsck"}}, f)
    return change


class Success(unittest.TestCase):
    def test_finishing_rows_leave_the_new_system_and_success(self):
        r = Run(self).go()
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        self.assertEqual(r.rc, 0, r.out[-3000:])  # the handler's result 1
        self.assertIn("suvel: step_mount_filesystems_final_fsck(", r.out)
        self.assertIn("): Success!\n", r.out)
        self.assertEqual(r.nv.get("ota-result"), "success")
        # Trace points 19 (post.qit verified), 21 (update volume deleted), 23 (success).
        self.assertEqual([p for p in main_points(r.nv) if p in (19, 20, 21, 23)], [19, 20, 21, 23])
        for row in ("verify_postqit", "unmount_filesystems_final_fsck", "final_fsck",
                    "mount_filesystems_final_fsck", "remove_scratch_path",
                    "delete_update_partition", "unlink_update_plist", "reenable_autoboot",
                    "unlink_restore_log", "set_progress_100", "ota_result_success"):
            self.assertIn(row, r.ended)
        # The final check ran the real checker over every volume once more: three checks of
        # the four volumes in the run (before the update, after the patches, the final one).
        self.assertIn("Unmounting update partition to run fsck after update.", r.out)
        self.assertEqual(r.out.count("Checking /dev/rdisk0s1\n"), 3 * len(CONTAINER_VOLUMES))
        final = row_output(r.out, "final_fsck")
        self.assertEqual(final.count("Checking /dev/rdisk0s1\n"), len(CONTAINER_VOLUMES), final)
        for n in range(1, len(CONTAINER_VOLUMES) + 1):
            self.assertIn("velkverify -fdn /dev/disk0s1s%d\n" % n, final)
        self.assertNotIn("fsck returned an error", r.out)
        # What the update left behind is gone, the system and the user's data are not.
        self.assertIn("): scratch removed\n", r.out)
        self.assertFalse(os.path.lexists(r.host(SCRATCH)))
        self.assertIn("'/mnt1/var/Zupkit/Update.plist' unlinked.", r.out)
        self.assertFalse(os.path.lexists(r.host(UPDATE_PLIST)))
        self.assertIn("old log file unlinked.", r.out)
        self.assertFalse(os.path.lexists(r.host(OLD_LOG)))
        with open(r.host("/mnt1/System/Library/a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"system a\n")
        self.assertIn("Deleted Update Filesystem!", r.out)
        self.assertIn("delete partition succeeded at slice 3 /dev/disk0s1s4", r.out)
        self.assertEqual(r.update_node(), "")
        self.assertNotIn("/mnt2", [m["path"] for m in r.dev.read_mounts()])
        # The row shows 100 %. The always-moving task goes on nudging the bar until its own
        # sweep is full, so a run quicker than the sweep shows its nudges after that row, and
        # nothing else.
        inside, later, nudges = r.progress_after("set_progress_100")
        self.assertIn(100.0, inside)
        self.assertEqual([v for v in later if v not in nudges], [])

    def test_mismatch_cleared_on_the_uncached_reading_only_warns(self):
        # Update.plist absent from the system volume as well: its unlink logs errno 2. A base
        # update (a full one would make the System volume again): the forced mismatch is met
        # by both verifications, before the update against pre.qit and after it.
        r = Run(self, change=lambda run: os.remove(run.host(UPDATE_PLIST)),
                options={"SuvelCRCFailOnce": "/System/Library/a.txt"}).go()
        self.assertEqual(r.out.count("CRC matched on uncached attempt"), 2, r.out[-3000:])
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        # Both are warnings: the engine records them on their rows, and both go to the
        # reason, whose 128 characters cut the second one short.
        for row in ("0516] failed to verify against pre.qit",
                    "053E] failed to verify against post.qit"):
            self.assertIn("CHECKPOINT WARNING: SUVEL:[0x" + row, r.out)
        reason = r.nv.get("ota-failure-reason", "")
        self.assertTrue(reason.startswith("WEX 1055 (failed to verify against pre.qit);"), reason)
        self.assertIn(";WEX 1040", reason)
        self.assertLessEqual(len(reason), 128)
        self.assertIn(19, breadcrumbs(r.nv))
        self.assertIn("'/mnt1/var/Zupkit/Update.plist' could not be unlinked (2).", r.out)
        self.assertIn("unlink_update_plist", r.ended)
        self.assertEqual(r.nv.get("ota-result"), "success")
        self.assertEqual(r.rc, 0)


class Failures(unittest.TestCase):
    def test_post_qit_naming_a_file_the_payload_does_not_make(self):
        r = Run(self, post_extra={"System/Library/never-made.txt": b"x\n"}).go()
        self.assertEqual(failures(r.out), [("1040", "verify_postqit")], r.out[-3000:])
        self.assertIn("'./System/Library/never-made.txt' is missing", r.out)
        self.assertIn("WEX 1040 (failed to verify against post.qit);WEX 3",
                      r.nv.get("ota-failure-reason", ""))
        self.assertNotEqual(r.nv.get("ota-result"), "success")
        self.assertNotIn(19, breadcrumbs(r.nv))
        self.assertEqual(r.rc, 1)  # the handler's result 2
        self.assertNotIn("mount_filesystems_final_fsck", r.ended)
        # Nothing was removed.
        self.assertTrue(os.path.isdir(r.host(SCRATCH)))
        self.assertTrue(os.path.isfile(r.host(UPDATE_PLIST)))
        self.assertNotEqual(r.update_node(), "")

    def test_failed_remount_after_the_final_check_is_no_success(self):
        # The Update volume's re-mount, then (with Update back) the system's volumes.
        for at, code, what in (("/mnt2", "1054", "unable to re-mount update filesystem"),
                               ("/mnt1", "1012", "unable to mount all filesystems")):
            with self.subTest(at=at):
                r = Run(self, change=fail_remount(at)).go()
                self.assertEqual(failures(r.out), [(code, "mount_filesystems_final_fsck")],
                                 r.out[-3000:])
                self.assertIn("WEX %s (%s after update)" % (code, what),
                              r.nv.get("ota-failure-reason", ""))
                self.assertNotIn("): Success!\n", r.out)
                self.assertNotEqual(r.nv.get("ota-result"), "success")
                self.assertEqual(r.rc, 1)  # the handler's result 2, not its success
                for row in ("remove_scratch_path", "delete_update_partition",
                            "ota_result_success"):
                    self.assertNotIn(row, r.ended)
                # The update stays for another attempt.
                self.assertTrue(os.path.isdir(r.host(SCRATCH)))
                self.assertTrue(os.path.isfile(r.host(UPDATE_PLIST)))

    def test_update_volume_deletion_refused_warns_and_ends_the_table(self):
        r = Run(self, change=refuse_volume_deletion).go()
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        self.assertIn("failed to delete partition at slice 3", r.out)
        self.assertIn("WEX 1042 (failed to delete update filesystem)",
                      r.nv.get("ota-failure-reason", ""))
        self.assertIn("Deleted Update Filesystem!", r.out)
        self.assertEqual([p for p in main_points(r.nv) if p in (19, 20, 21, 23)], [19, 20, 21])
        self.assertIn("delete_update_partition", r.ended)
        for row in ("unlink_update_plist", "reenable_autoboot", "unlink_restore_log",
                    "set_progress_100", "ota_result_success"):
            self.assertNotIn(row, r.ended)
        self.assertNotEqual(r.nv.get("ota-result"), "success")
        self.assertEqual(r.rc, 0)  # the handler's result stays 1
        self.assertNotEqual(r.update_node(), "")
        self.assertFalse(os.path.lexists(r.host(SCRATCH)))  # removed by the row before
        self.assertTrue(os.path.isfile(r.host(UPDATE_PLIST)))


if __name__ == "__main__":
    import skipmain
    skipmain.main()