"""The storage rows of suvel.tolvar inside tolvar on a container device, fed bad input and
failing tools: each row of the table ends the main table with its code and message, leaves
the volumes as they were, and the clean-up table still runs."""
import os
import plistlib
import plistxml
import re
import subprocess
import sys
import unittest

from suvel_devices import (BUILD, UNINSTALLED_PAYLOAD_FAILURES, VELKDEV,  # noqa: E402
                           VELK_FS, SuvelDevice, breadcrumbs, fuse_mounts_possible,
                           nvram_fault)
from devdir import STANDIN_SCRIPT, DeviceDir, entry  # noqa: E402

VELKATTACH = os.path.join(BUILD, "container-tools/attach/velkattach")
CLEANUP = ["cleanup_release_resources", "cleanup_nvram_display", "cleanup_reenable_autoboot",
           "cleanup_submit_logs", "cleanup_unmount_all_filesystems"]
ALL = ("System", "Data", "Baseband Data", "Update")


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


def checker_fails(dev, device, status):
    dev.install_standin("velkverify", VELK_FS + "velkverify")
    dev.standin_answer("velkverify", fail_on={device: status})


def mount_fails(dev, tool, argument, status=1):
    dev.standin_answer(tool, fail_on={argument: status})


def velkmake_answers(dev, status):
    dev.install_standin("velkmake", VELK_FS + "velkmake")
    dev.standin_answer("velkmake", exit=status)


def baseband_mount_fails_once(dev):
    """The device's mount program fails its first mount of the baseband data volume, then
    mounts as the stand-in does."""
    path = dev.host("/sbin/mount")
    os.remove(path)
    os.makedirs(dev.host("/standin-bin"), exist_ok=True)
    os.symlink(STANDIN_SCRIPT, dev.host("/standin-bin/mount"))  # named as the tool it plays
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\nimport os, sys\n"
                "root = os.environ['ORVANE_ROOT']\n"
                "marker = os.path.join(root, 'baseband-mount-failed')\n"
                "if '/dev/disk0s1s3' in sys.argv and not os.path.exists(marker):\n"
                "    open(marker, 'w').close()\n    sys.exit(1)\n"
                "tool = os.path.join(root, 'standin-bin', 'mount')\n"
                "os.execv(tool, [tool] + sys.argv[1:])\n")
    os.chmod(path, 0o755)


def baseband_requires(dev, size):
    with open(dev.host("/baseband.plist"), "wb") as f:
        plistxml.dump({"RequireSystemPartitionMount": False,
                       "RequiredRemoteFSPartitionSize": size}, f)


# (label, volumes, set-up, failing row, code, texts the log holds)
ROWS = [
    ("update partition missing", ("System", "Data", "Baseband Data"), None,
     "find_update_partition", 1053, ["unable to find update partition"]),
    ("system partition missing", ("Data", "Baseband Data", "Update"), None,
     "find_system_partition_reprobe", 1008, ["unable to find system partition after reprobe"]),
    ("update mount fails", ALL, lambda dev: mount_fails(dev, "velkattach", "/mnt2"),
     "mount_update_partition", 1054, ["unable to mount update partition",
                                      "Creating dirty exit file"]),
    ("damaged data volume", ALL, lambda dev: checker_fails(dev, "/dev/disk0s1s2", 8),
     "fsck_before_update", 1079, ["fsck failed before the update",
                                  "fsck returned an error 8 for /dev/disk0s1s2"]),
    ("baseband data volume will not mount nor format", ALL,
     lambda dev: (mount_fails(dev, "mount", "/dev/disk0s1s3"), velkmake_answers(dev, 1)),
     "mount_all_filesystems", 1012, ["unable to mount all filesystems",
                                     "newfs /dev/disk0s1s3 failed. error 1"]),
    ("remap-mode variable cannot be deleted", ALL,
     lambda dev: nvram_fault(dev, "enable-remap-mode"),
     "clear_remap_mode", 1006, ["nvram variable 'enable-remap-mode' could not be cleared."]),
    ("baseband data volume required and missing", ("System", "Data", "Update"),
     lambda dev: baseband_requires(dev, 4 << 20),
     "update_required_baseband", 1010,
     ["baseband data filesystem is required but does not exist"]),
]


class StorageRowsBadInput(unittest.TestCase):
    def run_row(self, volumes, setup):
        d = SuvelDevice()
        self.addCleanup(d.close)
        d.add_container(volumes=volumes, real_attach=False)
        if setup:
            setup(d.devdir)
        with open(d.disk, "rb") as f:
            before = f.read()
        rc, out = d.run()
        return d, rc, out, before

    def test_table(self):
        for label, volumes, setup, row, code, texts in ROWS:
            with self.subTest(label):
                d, rc, out, before = self.run_row(volumes, setup)
                self.assertEqual(rc, 1, out[-3000:])
                fails = re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] "
                                   r"(\S+)", out)
                self.assertEqual(fails, [(str(code), row)], out[-3000:])
                for t in texts:
                    self.assertIn(t, out)
                begun = re.findall(r"CHECKPOINT BEGIN: SUVEL:\[0x[0-9A-F]+\] (\S+)", out)
                self.assertEqual(begun[-5:], CLEANUP)
                if row != "clear_remap_mode":  # the failure record needs a working nvram
                    self.assertTrue(d.nvram().get("ota-result", "").startswith("WEX %d" % code),
                                    d.nvram())
                # Only checks and mounts ran: the container is byte for byte as it was.
                with open(d.disk, "rb") as f:
                    self.assertTrue(f.read() == before, "the container changed")
                if row == "mount_update_partition":
                    # The marker and the live log are made even though /mnt2 did not mount
                    # (the last clean-up row removes the marker).
                    self.assertIn("Unlinking dirty exit file", out)
                    self.assertFalse(os.path.exists(d.devdir.host("/mnt2/.suvel-dirty")))
                    self.assertTrue(any(re.fullmatch(r"suvel-\d{10}\.log", n)
                                        for n in os.listdir(d.devdir.host("/mnt2"))))
                    self.assertNotIn("/mnt2", [m["path"] for m in d.devdir.read_mounts()])
                if row == "mount_all_filesystems":
                    self.assertIn("WEX 1012 (unable to mount all filesystems);WEX 1059 (newfs "
                                  "/dev/disk0s1s3 failed. error 1)",
                                  d.nvram().get("ota-failure-reason", ""))
                if row == "fsck_before_update":
                    self.assertIn("WEX 1079 (fsck failed before the update);WEX 1070 (fsck "
                                  "returned an error 8 for /dev/disk0s1s2",
                                  d.nvram().get("ota-failure-reason", ""))


class BasebandReformat(unittest.TestCase):
    def test_baseband_volume_that_will_not_mount_is_formatted_once(self):
        d = SuvelDevice()
        self.addCleanup(d.close)
        d.add_container(real_attach=False)
        baseband_mount_fails_once(d.devdir)
        velkmake_answers(d.devdir, 0)
        d.add_update()  # the rows after the mounts need an update to verify
        rc, out = d.run()
        self.assertEqual(failures(out), UNINSTALLED_PAYLOAD_FAILURES)
        self.assertIn("re-trying mount of /dev/disk0s1s3 after newfs", out)
        self.assertEqual([c["argv"] for c in d.devdir.standin_calls("velkmake")],
                         [["-A", "-v", "Baseband Data", "/dev/disk0s1s3"]])
        self.assertIn(("/dev/disk0s1s3", "/mnt1/private/var/wireless/baseband_data"),
                      [(m["device"], m["path"]) for m in d.devdir.read_mounts()])


def seed_key_locker(dev):
    """The effaceable storage's service with a stale "Vomo" key locker."""
    dev.add_entry(entry("TavixEffaceableStorage"))
    dev.write()
    with open(dev.host("/effaceable-lockers.plist"), "wb") as f:
        plistxml.dump({"lockers": {"Vomo": b"stale key"}}, f)


def key_lockers(dev):
    with open(dev.host("/effaceable-lockers.plist"), "rb") as f:
        return plistlib.load(f).get("lockers", {})


class VomoDevice(unittest.TestCase):
    """The storage rows on a fixture Vomo medium whose partitions are HFS Plus volumes."""

    def test_hfs_tools_in_table_order(self):
        loop = DeviceDir.loop_devices_available()
        sys.stderr.write("Vomo device: %s, HFS Plus tools' stand-ins\n" %
                         ("loop device of 4096-byte sectors" if loop else "image file"))
        # The fault simulator ends the main table at the start of the replacement check, which
        # would convert this device (suvel_replace_e2e_test.py runs that, real converter).
        d = SuvelDevice(nvram={"ota-sim-command": "_ERROR",
                               "ota-sim-step": "check_replacement_package"})
        self.addCleanup(d.close)
        d.add_vomo(loop=loop)
        seed_key_locker(d.devdir)
        d.add_update()  # the rows after the mounts need an update to verify
        rc, out = d.run()
        self.assertEqual(rc, 1, out[-3000:])
        self.assertIn("Could not probe media for Velk container, device is HFS formatted.", out)
        # No storage row fails.
        self.assertNotIn("CHECKPOINT FAILURE", out.split("SUVEL:[0x0531]")[0])
        self.assertNotIn("Converting from HFS to VELK", out)
        dev = d.devdir
        nodes = ["/dev/disk0s1s%d" % k for k in (4, 1, 2, 3)]  # Update, System, Data, Baseband
        checks = [c["argv"] for c in dev.standin_calls("plusverify")]
        # After the RAM disk's: the check before the update, followed by the mounts in table
        # order (the run stops before the system changes).
        self.assertEqual(checks[1:], [["-fdy", n] for n in nodes])
        mounts = [(m["device"], m["path"], m["type"]) for m in dev.read_mounts()]
        self.assertEqual(sorted(mounts[1:]), sorted([
            ("/dev/disk0s1s4", "/mnt2", "hfs"), ("/dev/disk0s1s1", "/mnt1", "hfs"),
            ("/dev/disk0s1s2", "/mnt1/private/var", "hfs"),
            ("/dev/disk0s1s3", "/mnt1/private/var/wireless/baseband_data", "hfs")]))
        self.assertEqual([c["argv"] for c in dev.standin_calls("mount")], [
            ["-t", "hfs", "/dev/disk0s1s1", "/mnt1"],
            ["-t", "hfs", "/dev/disk0s1s2", "/mnt1/private/var"],
            ["-t", "hfs", "/dev/disk0s1s3", "/mnt1/private/var/wireless/baseband_data"]])
        # No container: the key locker stays, and the effaceable storage is not even asked.
        self.assertEqual(key_lockers(dev), {"Vomo": b"stale key"})
        self.assertFalse(os.path.exists(dev.host("/effaceable-calls.log")))
        self.assertNotIn("keylocker", out)
        self.assertIn("Unlinking dirty exit file", out)
        self.assertFalse(os.path.exists(dev.host("/mnt2/.suvel-dirty")))
        self.assertIn(1, breadcrumbs(d.nvram()))


class ContainerKeyLocker(unittest.TestCase):
    def test_stale_key_locker_is_removed(self):
        d = SuvelDevice()
        self.addCleanup(d.close)
        # The real velkattach where FUSE mounting is possible, else the stand-in.
        d.add_container()
        sys.stderr.write("container device: %s, disk image file\n" % (
            "real velkattach (FUSE)" if d.real_attach else "velkattach stand-in"))
        seed_key_locker(d.devdir)
        rc, out = d.run()
        self.assertIn("device is Velk formatted", out)
        if d.real_attach:
            self.assertEqual(len(d.left_mounted), 4, d.left_mounted)
        self.assertIn("Removed old Vomo keylocker.", out, re.findall(r".*keylocker.*", out))
        self.assertEqual(key_lockers(d.devdir), {})


HALTSCRIBE = "/System/Library/Keelwork/haltscribe"


class PanicLogsOnRebootRetry(unittest.TestCase):
    """An attempt cut after the point of no return: the first run collects no panic logs, its
    reboot retry collects them into the data volume at "mount_all_filesystems"; a collector
    that fails only leaves its error in the log."""

    def test_retry_collects_the_interrupted_attempts_panic_logs(self):
        from suvel_ident_e2e_test import Run  # noqa: E402 (its reboot leaves what a cut does)
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")

        def collector(r):
            r.dev.install_standin("haltscribe", HALTSCRIBE)
            r.dev.standin_answer("haltscribe", exit=5)

        # "_exit": the process ends as the row begins.
        r = Run(self, change=collector,
                nvram={"ota-retry-enabled": "true", "ota-sim-command": "_exit",
                       "ota-sim-step": "install_kernel_cache"}).go()
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        self.assertEqual(r.nv.get("ota-reboot-retry-zone"), "true")
        self.assertNotIn("Checking for panic/force reset from initial boot.", r.out)
        self.assertEqual(r.dev.standin_calls("haltscribe"), [])
        r.reboot()
        r.go()
        self.assertIn("ota-retry-names", r.out)  # the engine ran the retry
        row = r.out.split("SUVEL:[0x051C] mount_all_filesystems")[1]
        row = row.split("CHECKPOINT END: SUVEL:[0x051C]")[0]
        self.assertIn("Checking for panic/force reset from initial boot.", row)
        self.assertIn("haltscribe failure: 5", row)
        self.assertRegex(row, r"Error .*haltscribe failed: 5.* calling dump_panic_logs\(\)")
        self.assertEqual([c["argv"] for c in r.dev.standin_calls("haltscribe")],
                         [["-r/mnt1/private/var/mobile/Library/Logs/Faultlogs"]])
        # The failed collection fails no row of the storage road.
        self.assertNotIn("mount_all_filesystems", [name for _, name in failures(r.out)])


@unittest.skipUnless(fuse_mounts_possible(), "FUSE mounting is not available here: needs root "
                     "and /dev/fuse (not counted as passing)")
class BusySystemVolume(unittest.TestCase):
    """A process holding /mnt1 when the volumes are unmounted before the first check: a
    real FUSE mount (the real velkattach on a container image of its own) lies under the
    system volume's mount point with a process whose working directory is inside it."""

    def test_busy_mount_point_fails_with_1025_and_lists_open_files(self):
        sys.stderr.write("busy /mnt1: real FUSE mount (velkattach) under the stand-in's\n")
        d = SuvelDevice()
        self.addCleanup(d.close)
        d.add_container(real_attach=False)
        dev = d.devdir
        holder_image = dev.host("tmp/holder.img")
        with open(holder_image, "wb") as f:
            f.truncate(600 << 20)
        os.symlink(holder_image, dev.host("dev/disk5"))
        env = dev.env()
        subprocess.run([VELKDEV, "newfs", "/dev/disk5", "-", "volname=Holder"], check=True,
                       capture_output=True, env=env, timeout=120)
        mnt1 = dev.host("/mnt1")
        r = subprocess.run([VELKATTACH, "/dev/disk5", "/mnt1"], capture_output=True, text=True,
                           env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        holder = subprocess.Popen(["sleep", "600"], cwd=mnt1)

        def release():
            holder.kill()
            holder.wait()
            subprocess.run(["umount", "-l", mnt1], capture_output=True, timeout=60)
            subprocess.run(["flock", holder_image, "true"], capture_output=True, timeout=120)
        self.addCleanup(release)
        # The system volume's open-file listing, on the volume itself.
        os.makedirs(os.path.join(mnt1, "usr/sbin"))
        os.makedirs(os.path.join(mnt1, "private/var/wireless"))
        dev.install_standin("lsof", "/mnt1/usr/sbin/lsof")
        dev.standin_answer("lsof", stdout="COMMAND PID USER FD TYPE NAME\n"
                                          "sleep %d root cwd DIR /mnt1\n" % holder.pid)
        rc, out = d.run()
        fails = re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)",
                           out)
        self.assertEqual(fails, [("1025", "unmount_filesystems_before_initial_fsck")],
                         out[-3000:])
        self.assertIn("unable to unmount all filesystems before the update", out)
        self.assertIn("unable to unmount partition at '/mnt1' (16)", out)
        self.assertIn("sleep %d root cwd DIR /mnt1\n" % holder.pid, out)
        self.assertEqual(d.nvram().get("ota-result"), "WEX 1025")


if __name__ == "__main__":
    import skipmain
    skipmain.main()