"""The clean-up rows of suvel.tolvar inside tolvar on the container device (suvel_devices.py,
velkattach stand-in mounts, the real velkverify): after an unsuccessful run the update log
(the old restore log, then the daemon's log) is submitted as a scrubbed report owned by
mobile to the system volume's Faultlogs directory and /mnt1/restore.log is removed; with the
system volume mounted from another node than its own nothing is dumped; auto-boot that
cannot be set back records 1069 at the last clean-up row, the logs are still submitted and
darkboot 1 becomes 2."""
import json
import os
import plistlib
import plistxml
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import SuvelDevice, breadcrumbs  # noqa: E402
from suvel_finish_e2e_test import system_tree  # noqa: E402

NVRAM_TOOL = os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""), "platform/nvram/nvram")
FAULTLOGS = "/mnt1/private/var/mobile/Library/Logs/Faultlogs"  # /mnt1/var is a link to it
OLD_LOG = "/mnt1/private/var/Zupkit/restore.log"
SERIAL = "C39ABC123XYZ"
UDID = "0123456789abcdef0123456789abcdef01234567"
HEADER_KEYS = ["melodek_version", "os_version", "restore_payload_version", "restore_type",
               "name", "bug_type", "restore_error"]


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


def row_is_built(name):
    """Whether the flow's table gives the row a step (not a placeholder)."""
    with open(os.path.join(HERE, "patch.cc")) as f:
        text = f.read()
    m = re.search(r'\{0x[0-9a-f]+, "%s", (\w+)\}' % name, text)
    return m is not None and m.group(1) != "nullptr"


def device(test, volumes=None, update=True):
    sys.stderr.write("container device: velkattach stand-in, disk image file\n")
    d = SuvelDevice()
    test.addCleanup(d.close)
    if volumes:
        d.add_container(volumes=volumes, real_attach=False)
    else:
        d.add_container(real_attach=False)
    dev = d.devdir
    dev.capabilities["SerialNumber"] = SERIAL
    dev.capabilities["BuildVersion"] = "15A100"
    dev.write()
    if update:
        d.add_update()
    os.makedirs(dev.host(FAULTLOGS), exist_ok=True)
    os.makedirs(os.path.dirname(dev.host(OLD_LOG)), exist_ok=True)
    with open(dev.host(OLD_LOG), "w") as f:
        f.write("old restore log %s udid %s\n" % (SERIAL.lower(), UDID))
    return d


def record_mount(dev, node, path):
    """A mount of the device's table made before the run."""
    table = dev.host("/mount-table.plist")
    mounts = []
    if os.path.exists(table):
        with open(table, "rb") as f:
            mounts = plistlib.load(f).get("mounts", [])
    mounts.append({"device": node, "path": path, "type": "velk", "read-only": False})
    with open(table, "wb") as f:
        plistxml.dump({"mounts": mounts}, f)


def reports(dev):
    return sorted(os.listdir(dev.host(FAULTLOGS)))


class UnsuccessfulRun(unittest.TestCase):
    def test_report_submitted_scrubbed_and_owned_by_mobile(self):
        d = device(self)
        dev = d.devdir
        os.remove(dev.host("/mnt1/System/Library/a.txt"))  # the pre-update check fails
        rc, out = d.run()
        self.assertEqual(rc, 1, out[-3000:])
        self.assertEqual(failures(out), [("1055", "verify_preqit")], out[-3000:])
        self.assertIn("cleanup_submit_logs(", out)
        self.assertIn("attempting to dump update log\n", out)
        self.assertIn("writing log file: /mnt1/restore.log", out)
        self.assertIn("Successfully copied restore log into Faultlogs folder", out)
        names = reports(dev)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^OTAUpdate-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.ips$")
        path = dev.host(FAULTLOGS + "/" + names[0])
        st = os.lstat(path)
        self.assertEqual((st.st_uid, st.st_gid), (501, 501))  # the device's "mobile"
        self.assertEqual(st.st_mode & 0o7777, 0o644)
        with open(path, "rb") as f:
            data = f.read()
        header, body = data.split(b"\n", 1)
        fields = json.loads(header)
        self.assertEqual(list(fields), HEADER_KEYS)
        self.assertEqual(fields["restore_type"], "OTAUpdate")
        self.assertEqual(fields["name"], "CorvelRestore")
        self.assertEqual(fields["bug_type"], "183")
        self.assertEqual(fields["melodek_version"], "15A100")
        # The code of the error in the context's slot when the clean-up ran.
        slot = re.findall(r"(?:WEX|ZupkitQITErrorDomain|\S+) error (\d+) - ", out)
        self.assertIn(fields["restore_error"], slot)
        self.assertNotEqual(fields["restore_error"], "-1")
        text = body.decode("ascii")  # nothing but printable bytes and white space
        self.assertTrue(all(c.isprintable() or c.isspace() for c in text))
        # The old restore log first, then the daemon's log of this run, scrubbed.
        self.assertTrue(text.startswith("old restore log XXXXXXXXXXXX udid "
                                        "<<<<<<<<<<<<<<<<<<UDID>>>>>>>>>>>>>>>>>>\n"), text[:200])
        self.assertTrue("Started suvel." in text)
        self.assertTrue("(FAILURE:1055) SUVEL:[0x0516] verify_preqit" in text, text[-2000:])
        self.assertFalse(SERIAL.lower() in text.lower())
        self.assertFalse(UDID in text)
        self.assertFalse(os.path.exists(dev.host("/mnt1/restore.log")))
        self.assertIn(25, breadcrumbs(d.nvram()))
        self.assertEqual(breadcrumbs(d.nvram())[-1], 26)


class SystemNode(unittest.TestCase):
    """The run of UnsuccessfulRun with /mnt1 mounted from another node first (a mount of the
    device's table made before the run, which the mount table answers for /mnt1): nothing is
    dumped."""

    def test_another_node_dumps_nothing(self):
        d = device(self)
        dev = d.devdir
        record_mount(dev, "/dev/disk0s1s2", "/mnt1")
        os.remove(dev.host("/mnt1/System/Library/a.txt"))
        rc, out = d.run()
        self.assertEqual(rc, 1, out[-3000:])
        self.assertEqual(failures(out), [("1055", "verify_preqit")], out[-3000:])
        self.assertEqual(dev.read_mounts()[0]["device"], "/dev/disk0s1s2")
        self.assertIn("cleanup_submit_logs", out)
        self.assertNotIn("attempting to dump update log", out)
        self.assertFalse(os.path.exists(dev.host("/mnt1/restore.log")))
        self.assertEqual(reports(dev), [])
        self.assertNotIn(25, breadcrumbs(d.nvram()))


def auto_boot_cannot_be_set(dev):
    """The device's nvram program refuses to set auto-boot back to true (setting it to false
    at the point of no return still works)."""
    path = dev.host("/usr/sbin/nvram")
    os.remove(path)
    with open(path, "w") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do\n  if [ "$a" = "auto-boot=true" ]; then\n'
                '    echo "nvram: error setting variable auto-boot" >&2; exit 1\n  fi\ndone\n'
                'exec "%s" "$@"\n' % NVRAM_TOOL)
    os.chmod(path, 0o755)


@unittest.skipUnless(row_is_built("reenable_autoboot"),
                     "the main table's reenable_autoboot row, which marks auto-boot for the "
                     "clean-up, is not built in this tree")
class AutoBoot(unittest.TestCase):
    def run_update(self, change=None):
        # An update whose new tree is the one installed, so that the run succeeds whichever
        # rows of the apply road this build has.
        d = device(self, update=False)
        tree = system_tree(d)
        d.add_update(old=tree, new=tree)
        d.devdir.sysctl["kern.darkboot"] = 1
        d.devdir.write()
        if change:
            change(d.devdir)
        rc, out = d.run(timeout=600)
        return d, rc, out

    def test_cannot_be_set_records_1069_at_the_last_row_and_still_submits(self):
        d, rc, out = self.run_update(auto_boot_cannot_be_set)
        self.assertEqual(rc, 1, out[-3000:])  # the handler's result 2 is a failure
        self.assertEqual(failures(out), [("1069", "cleanup_unmount_all_filesystems")],
                         out[-3000:])
        self.assertIn("nvram variable 'auto-boot' could not be set", out)
        self.assertIn("attempting to dump update log\n", out)
        self.assertEqual(len(reports(d.devdir)), 1)
        self.assertEqual(d.devdir.read_sysctl().get("kern.darkboot"), 2)
        self.assertTrue(d.nvram().get("ota-result", "").startswith("WEX 1069"), d.nvram())

    def test_successful_run_resets_auto_boot_and_darkboot(self):
        d, rc, out = self.run_update()
        self.assertEqual(failures(out), [], out[-3000:])
        self.assertEqual(d.nvram().get("auto-boot"), "true")
        self.assertIn("nvram variable 'auto-boot' reset.", out)
        self.assertIn("kern.darkboot = 1\n", out)
        self.assertIn("darkboot re-enabled for post-update reboot", out)
        self.assertEqual(d.devdir.read_sysctl().get("kern.darkboot"), 2)
        self.assertEqual(reports(d.devdir), [])  # nothing dumped after a complete run


if __name__ == "__main__":
    import skipmain
    skipmain.main()
