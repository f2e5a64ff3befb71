"""The identity, bundle, package-information, ticket and fstab rows of suvel.tolvar and the
kernel cache, fstab write-back and ticket rows, inside tolvar on the container device
(suvel_devices.py, velkattach stand-in mounts, the real velkverify) with the fixture's update
(tests/support/suvelpkg, its personalised bundle below target/boot/): the failures of the
package information, the bundle and the ticket, the ticket through the daemon, the fstab
stash on a first attempt and on a reboot retry, the kernel cache and the ticket file."""
import hashlib
import os
import plistlib
import plistxml
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import (FSTAB, IMGATTACH, UNINSTALLED_PAYLOAD_FAILURES,  # noqa: E402
                           SuvelDevice, breadcrumbs)

SCRATCH = "/mnt1/private/var/Zupkit/update/"
SOURCE = SCRATCH + "source/"
BOOT = SCRATCH + "target/boot/"
CACHES = "/mnt1/System/Library/Caches/"
KERNEL_CACHE_DIR = CACHES + "com.tavix.mirovexs"
KERNEL_CACHE = KERNEL_CACHE_DIR + "/mirovex"
TICKET = CACHES + "sigpass.der"


def logged(test, out, text):
    test.assertTrue(text in out, "not in the output: %r" % text)


def not_logged(test, out, text):
    test.assertFalse(text in out, "in the output: %r" % text)


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


# The firmware task's trace points (one per updater operation), recorded by the daemon's
# updater threads while verify_postqit runs and, when that row fails, during the clean-up.
FIRMWARE_POINTS = range(27, 33)
# The handler's points from the point of no return: the replacement check, the payload rows,
# the kernel cache, fstab and ticket rows, then (verify_postqit failing, see outcome) the
# clean-up's.
AFTER_NO_RETURN = [34, 5, 8, 7, 9, 12, 11, 14, 33, 16, 17, 18, 25, 26]


def row_points(test, nv):
    """The trace points of the rows on the handler's thread, in order; the firmware task's
    points, which come at the updaters' pace, are left out, once checked to follow the
    ticket file's point 18 (the task starts after that row)."""
    crumbs = breadcrumbs(nv)
    firmware = [k for k, p in enumerate(crumbs) if p in FIRMWARE_POINTS]
    if 18 in crumbs:
        test.assertTrue(firmware, crumbs)
        test.assertGreater(min(firmware), crumbs.index(18), crumbs)
    return [p for p in crumbs if p not in FIRMWARE_POINTS]


def outcome(expected):
    """The failures of a run: those of a row of these tables, or (a run that goes on) the
    post-update verification's, as the payload rows of this build install nothing."""
    return expected if expected else UNINSTALLED_PAYLOAD_FAILURES


def trees(kernel_cache_dir=True, fstab=FSTAB):
    """The old and new trees: a changed file, the fstab, and (unless asked otherwise) the
    kernel-cache directory and the directory of the ticket file."""
    common = {"usr/bin/tool": b"tool\n"}
    if fstab is not None:
        common["private/etc/fstab"] = fstab
    if kernel_cache_dir:
        common["System/Library/Caches/com.tavix.mirovexs/kernelcache.old"] = b"old cache\n"
    else:
        common["System/Library/Caches/other"] = b"other cache\n"
    old = dict(common, **{"System/Library/a.txt": b"old a\n"})
    new = dict(common, **{"System/Library/a.txt": b"new a\n"})
    return old, new


class Run:
    """One run of the daemon on a container device with a laid-out update; `change` edits the
    device directory before the run."""

    def __init__(self, test, change=None, nvram=None, sysctl=None, **tree_options):
        self.test = test
        self.d = SuvelDevice(nvram=nvram)
        test.addCleanup(self.d.close)
        self.d.add_container(real_attach=False)
        old, new = trees(**tree_options)
        self.source = self.d.add_update(old=old, new=new, fstab=None)
        self.dev = self.d.devdir
        if sysctl:
            self.dev.sysctl.update(sysctl)
            self.dev.write()
        if change:
            change(self)

    def host(self, path):
        return self.dev.host(path)

    def read(self, path):
        with open(self.host(path), "rb") as f:
            return f.read()

    def go(self):
        self.rc, self.out = self.d.run()
        self.nv = self.d.nvram()
        return self

    def reboot(self, seconds=300):
        """What a power cut leaves after the daemon was killed: nothing mounted, the RAM
        disk gone, and a later boot time; NVRAM as the run left it."""
        self.d.stop()
        for path in self.d.kernel_mounts():
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=60)
        for m in self.dev.read_mounts():
            if m.get("path") == "/mnt5":
                subprocess.run([IMGATTACH, "-e", m["device"]], env=self.dev.env(),
                               capture_output=True, timeout=60)
        self.dev._dump("mount-table.plist", {"mounts": []})
        self.dev.nvram = self.d.nvram()
        self.dev.sysctl["kern.boottime"] += seconds
        self.dev.write()


# -- changes made to the laid-out update before a run

def move_info_plist_to_update_partition(r):
    os.replace(r.host(SOURCE + "Info.plist"), r.host("/mnt2/Info.plist"))


def remove_info_plist(r):
    os.remove(r.host(SOURCE + "Info.plist"))


def combo_base(pre_build, listed):
    """Info.plist gains "ComboBaseUpdates" with the build `listed`; pre.build holds
    `pre_build`."""
    def change(r):
        with open(r.host(SOURCE + "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        info["ComboBaseUpdates"] = {listed: {"MinimumSystemPartition": 64}}
        with open(r.host(SOURCE + "Info.plist"), "wb") as f:
            plistxml.dump(info, f)
        with open(r.host(SOURCE + "pre.build"), "wb") as f:
            f.write(pre_build)
    return change


def manifest_without(key):
    """The bundle's manifest names no `key` for either variant (its file goes too)."""
    def change(r):
        path = r.host(BOOT + "BuildManifest.plist")
        with open(path, "rb") as f:
            manifest = plistlib.load(f)
        for identity in manifest["BuildIdentities"]:
            name = identity["Components"].pop(key)
        with open(path, "wb") as f:
            plistxml.dump(manifest, f)
        os.remove(r.host(BOOT + name))
    return change


def variant(name):
    def change(r):
        for path in ("/mnt2/Update.plist", "/mnt1/private/var/Zupkit/Update.plist"):
            with open(r.host(path), "rb") as f:
                plist = plistlib.load(f)
            plist["personalization-variant"] = name
            with open(r.host(path), "wb") as f:
                plistxml.dump(plist, f)
    return change


def both(*changes):
    def change(r):
        for c in changes:
            c(r)
    return change


def remove_ticket(r):
    os.remove(r.host(BOOT + "sigpass.der"))


def ticket_for_another_device(r):
    r.dev.chosen["boot-manifest-hash"] = hashlib.sha384(b"another device").digest()
    r.dev.write()


class PackageInfoAndBundle(unittest.TestCase):
    """Failures of the package information and of the bundle: the row, its code, the codes
    below it in "ota-failure-reason", and that nothing on /mnt1 changed."""

    def test_table(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        rows = [
            # label, change, nvram, expected failures, text in ota-failure-reason, log text
            ("Info.plist only on /mnt2", move_info_plist_to_update_partition, None, [],
             "WEX 1016 (Could not load Info.plist at " + SOURCE + "Info.plist.)", None),
            ("Info.plist nowhere", remove_info_plist, None,
             [("1016", "load_info_plist")], "WEX 1016 (Could not load Info.plist at "
             "/mnt2/Info.plist.)", "failed to load Info.plist"),
            ("pre.build of 256 bytes", combo_base(b"1" * 256, "1" * 256), None,
             [("1016", "load_info_plist")], "WEX 1016", "error reading 'pre.build' file"),
            ("build not in ComboBaseUpdates", combo_base(b"11A1", "11A2"), None,
             [("1016", "load_info_plist")], "WEX 1016",
             "build version is not listed in Info.plist"),
            ("bundle without the logo", manifest_without("TavixLogo"), None, [], None, None),
            # The kernel-cache row asks the bundle for the kernel cache only: a bundle without
            # it fails there with the bundle's code 2; the RAM disk is asked by later rows.
            ("bundle without the kernel cache", manifest_without("Mirovex"), None,
             [("1017", "copy_from_personalized")],
             'WEX 1017 (failed to copy paths for board config: WEX 2 (Could not determine '
             'URL for key "Mirovex": 8)', None),
            ("bundle without the RAM disk", manifest_without("RestoreRamDisk"), None, [], None,
             None),
            # A variant the manifest lacks fails the bundle's first row (1017 over 2, the
            # bundle's status 9); with that row skipped, the build identity's row gives 1018.
            ("variant not in the manifest", variant("Customer Other Install"), None,
             [("1017", "copy_from_personalized")],
             'WEX 1017 (failed to copy paths for board config: WEX 2 (Could not determine '
             'URL for key "Mirovex": 9)', None),
            ("variant not in the manifest, bundle row skipped",
             variant("Customer Other Install"),
             {"ota-sim-command": "SKIP", "ota-sim-step": "copy_from_personalized"},
             [("1018", "copy_identity_for_variant")], "WEX 1018 (failed to copy build "
             "identity);WEX 7 (Could not copy build identity: 9)", None),
        ]
        for label, change, nvram, expected, reason, text in rows:
            with self.subTest(label):
                r = Run(self, change=change, nvram=nvram)
                before = r.read("/mnt1/private/etc/fstab")
                r.go()
                self.assertEqual(failures(r.out), outcome(expected), r.out[-3000:])
                if reason is not None:
                    logged(self, r.out, "setting ota-failure-reason=" + reason)
                if text is not None:
                    logged(self, r.out, text)
                if expected:
                    self.assertEqual(r.rc, 1)
                    # Nothing of the finishing rows ran: no kernel cache, no ticket file.
                    self.assertFalse(os.path.exists(r.host(KERNEL_CACHE)))
                    self.assertFalse(os.path.exists(r.host(TICKET)))
                    logged(self, r.out,
                           "CHECKPOINT BEGIN: SUVEL:[0x054D] cleanup_unmount_all_filesystems")
                else:
                    self.assertEqual(r.read(KERNEL_CACHE), r.read(BOOT + "kernelcache.img"))
                self.assertEqual(r.read("/mnt1/private/etc/fstab"), before)
                if label == "Info.plist only on /mnt2":
                    self.assertIn(37, breadcrumbs(r.nv))


class Ticket(unittest.TestCase):
    """The ticket update through the daemon: the two codes tolerated on W21 models."""

    def test_table(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        rows = [
            # label, change, hw.model, expected failures, the daemon's error (code 8 or 3)
            ("no ticket, W21DEV", remove_ticket, "W21DEV", [], None),
            ("another device's ticket, W21DEV", ticket_for_another_device, "W21DEV", [], None),
            ("no ticket, W21AP", remove_ticket, "W21AP", [], None),
            ("no ticket, another model", remove_ticket, "N27aAP",
             [("1022", "ticket_update")], "TVD 8 (tolvar_ticket_update: no ticket available)"),
            ("another device's ticket, another model", ticket_for_another_device, "N27aAP",
             [("1022", "ticket_update")], "TVD 3 (tolvar_ticket_update: invalid ticket)"),
        ]
        for label, change, model, expected, text in rows:
            with self.subTest(label):
                r = Run(self, change=change, sysctl={"hw.model": model}).go()
                self.assertEqual(failures(r.out), outcome(expected), r.out[-3000:])
                logged(self, r.out, "sigpass request being processed")
                self.assertFalse(os.path.exists(r.host(TICKET)))
                if expected:
                    logged(self, r.out,
                           "setting ota-failure-reason=WEX 1022 (failed to update sigpass);" + text)
                    self.assertNotIn(4, breadcrumbs(r.nv))
                else:
                    logged(self, r.out, "warning: proceeding in spite of sigpass update failure")
                    # No new ticket: the ticket row writes nothing and records its point.
                    points = row_points(self, r.nv)
                    self.assertEqual(points[points.index(34):], AFTER_NO_RETURN)


class FinishingRows(unittest.TestCase):
    """The kernel cache, the fstab stash and its write-back, and the ticket file."""

    def test_table(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        big = b"#" * (1 << 20) + b"\n"  # 1 MiB + 1: not stashed
        rows = [
            # label, tree options, expected failures
            ("kernel-cache directory present", {}, []),
            ("no kernel-cache directory", {"kernel_cache_dir": False}, []),
            ("no fstab on the system", {"fstab": None}, [("1038", "write_previous_fstab")]),
            ("fstab above 1 MiB", {"fstab": big}, [("1038", "write_previous_fstab")]),
        ]
        for label, options, expected in rows:
            with self.subTest(label):
                r = Run(self, **options).go()
                self.assertEqual(failures(r.out), outcome(expected), r.out[-3000:])
                out, nv = r.out, r.nv
                logged(self, out, "sigpass request being processed")
                logged(self, out, "return contents of file://" + BOOT + "sigpass.der")
                fstab = options.get("fstab", FSTAB)
                if fstab is not None:
                    # The stash: the system's fstab, copied to the update partition.
                    logged(self, out, "successfully backed up fstab to Update partition")
                    self.assertEqual(r.read("/mnt2/fstab"), fstab)
                    st = os.stat(r.host("/mnt2/fstab"))
                    self.assertEqual(st.st_mode & 0o7777,
                                     os.stat(r.host("/mnt1/private/etc/fstab")).st_mode & 0o7777)
                    self.assertEqual(r.read("/mnt1/private/etc/fstab"), fstab)
                if expected:
                    logged(self, out, "no fstab data provided" if fstab is None
                           else "could not allocate buffer")
                    logged(self, out, "setting ota-failure-reason=WEX 1038 (failed to write fstab "
                           "failed)")
                    self.assertFalse(os.path.exists(r.host(TICKET)))
                    continue
                self.assertNotRegex(out, r"setting ota-failure-reason=WEX 10(1[678]|22|3[789])\b")
                # The rows' trace points, after the point of no return.
                self.assertEqual(row_points(self, nv), [2, 36, 1, 3, 4] + AFTER_NO_RETURN)
                logged(self, out, "Installing kernel cache")
                if options.get("kernel_cache_dir", True):
                    self.assertEqual(r.read(KERNEL_CACHE), r.read(BOOT + "kernelcache.img"))
                    st = os.lstat(r.host(KERNEL_CACHE))
                    # Not in post.qit: mode 0755, root's.
                    self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o755, 0, 0))
                    logged(self, out, "Copying 1 mirovex file...")
                    self.assertRegex(out, r"stage:Aftering installing kernel cache - System "
                                          r"partition has \d+ bytes available")
                else:
                    logged(self, out, KERNEL_CACHE_DIR + " does not exist, skipping mirovex "
                                  "installation")
                    self.assertFalse(os.path.exists(r.host(KERNEL_CACHE_DIR)))
                # A new ticket was made: the daemon wrote it.
                self.assertEqual(r.read(TICKET), r.read(BOOT + "sigpass.der"))

    def test_reboot_retry_reads_the_stash_back(self):
        """A cut after the stash; on the retry the system's fstab has changed (as the payload
        could change it): the stash on /mnt2 is what is written back."""
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        # "_exit": the process ends as the row begins.
        r = Run(self, nvram={"ota-retry-enabled": "true", "ota-sim-command": "_exit",
                             "ota-sim-step": "install_kernel_cache"}).go()
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        self.assertRegex(r.out[-20000:], r"CHECKPOINT SIM_?EXIT")
        self.assertEqual(r.nv.get("ota-reboot-retry-zone"), "true")
        self.assertEqual(r.read("/mnt2/fstab"), FSTAB)
        self.assertFalse(os.path.exists(r.host(KERNEL_CACHE)))
        r.reboot()
        with open(r.host("/mnt1/private/etc/fstab"), "wb") as f:
            f.write(b"/dev/disk9 / velk rw 0 1\n")
        r.go()
        self.assertEqual(failures(r.out), outcome([]), r.out[-3000:])
        logged(self, r.out, "ota-retry-names")  # the engine ran the retry
        not_logged(self, r.out, "successfully backed up fstab")
        self.assertEqual(r.read("/mnt2/fstab"), FSTAB)
        self.assertEqual(r.read("/mnt1/private/etc/fstab"), FSTAB)
        self.assertEqual(r.read(KERNEL_CACHE), r.read(BOOT + "kernelcache.img"))
        self.assertEqual(r.read(TICKET), r.read(BOOT + "sigpass.der"))
        self.assertEqual(row_points(self, r.nv)[-5:], [16, 17, 18, 25, 26])


if __name__ == "__main__":
    import skipmain
    skipmain.main()