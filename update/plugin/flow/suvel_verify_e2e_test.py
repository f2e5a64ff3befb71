"""The verification rows of suvel.tolvar inside tolvar on the container device
(suvel_devices.py, velkattach stand-in mounts, the real velkverify), with an update laid out
by tests/support/suvelpkg: a base update that passes to the next placeholder, a run again
with the contents marker, the findings of the pre-update verification, and the bad input of
the update options and the package."""
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import UNINSTALLED_PAYLOAD_FAILURES, SuvelDevice, breadcrumbs  # noqa: E402

PAYLOAD = "/mnt1/private/var/Zupkit/update/source/payloadv2/"


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


def tree_digest(root):
    """Every path below root with its kind, owner and content (or link target)."""
    out = {}
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(base, name)
            st = os.lstat(p)
            if os.path.islink(p):
                what = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    what = ("file", f.read())
            else:
                what = ("dir",)
            out[os.path.relpath(p, root)] = what + (st.st_uid, st.st_gid)
    return out


class Run:
    """One run of the daemon on a container device with a laid-out update."""

    def __init__(self, test, change=None, capabilities=None, nvram=None, **update):
        self.d = SuvelDevice(nvram=nvram)
        test.addCleanup(self.d.close)
        self.d.add_container(real_attach=False)
        if capabilities:
            self.d.devdir.capabilities.update(capabilities)
            self.d.devdir.write()
        self.source = self.d.add_update(**update)
        self.dev = self.d.devdir
        if change:
            change(self)
        self.system_before = tree_digest(self.host("/mnt1/System"))

    def host(self, path):
        return self.dev.host(path)

    def go(self):
        self.rc, self.out = self.d.run()
        self.nv = self.d.nvram()
        return self


def remove(path):
    return lambda r: os.remove(r.host(path))


def retarget(path, target):
    def change(r):
        os.remove(r.host(path))
        os.symlink(target, r.host(path))
    return change


def to_directory(path):
    def change(r):
        os.remove(r.host(path))
        os.mkdir(r.host(path))
    return change


def add_file(path):
    def change(r):
        with open(r.host(path), "w") as f:
            f.write("added\n")
    return change


def add_directory(path):
    def change(r):
        os.mkdir(r.host(path))
        with open(r.host(path + "/inside"), "w") as f:
            f.write("inside\n")
    return change


def chown(path, uid, gid):
    return lambda r: os.lchown(r.host(path), uid, gid)


class BaseUpdate(unittest.TestCase):
    def test_passes_then_skips_contents_with_the_marker(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        r = Run(self).go()
        self.assertEqual(r.rc, 1, r.out[-3000:])
        self.assertEqual(failures(r.out), UNINSTALLED_PAYLOAD_FAILURES)
        self.assertNotIn("ota-result", r.nv)
        # A device without the co-processor: the point of no return comes at 0x52d (the
        # rows of the apply road and the firmware rows add their points after it).
        self.assertEqual(breadcrumbs(r.nv)[:6], [2, 36, 1, 3, 4, 34])
        self.assertEqual(r.nv.get("auto-boot"), "false")
        self.assertIn("-> (initial_engine_no_return)", r.out)
        self.assertTrue(os.path.isfile(r.host("/mnt2/package_contents_verified")))
        self.assertEqual(os.readlink(r.host(PAYLOAD + "usr/lib/a-link")),
                         "/mnt1/System/Library/a.txt")
        self.assertIn("(Calculating) Verifying the package contents", r.out)
        self.assertRegex(r.out, r"init_hw_model\(\d+\): hw_model=N27aAP\n")
        self.assertEqual(tree_digest(r.host("/mnt1/System")), r.system_before)

        # A later attempt of the same update: the marker of the contents verification is
        # on the update partition.
        def marker(run):
            open(run.host("/mnt2/package_contents_verified"), "w").close()
        again = Run(self, change=marker).go()
        self.assertEqual(failures(again.out), UNINSTALLED_PAYLOAD_FAILURES)
        self.assertNotIn("Verifying the package contents", again.out)
        self.assertIn("Verifying the package signature", again.out)
        self.assertEqual(breadcrumbs(again.nv)[:5], [2, 36, 1, 4, 34])


class Findings(unittest.TestCase):
    """The system volume changed in one way before the run."""

    def test_table(self):
        rows = [
            # label, change, the row's status (None: the run goes on), texts in the output
            ("file missing", remove("/mnt1/System/Library/a.txt"), 1055,
             ["'./System/Library/a.txt' is missing"]),
            ("other kind", to_directory("/mnt1/System/Library/a.txt"), 1055,
             ["'./System/Library/a.txt' is a different type"]),
            ("link retargeted", retarget("/mnt1/usr/lib/tool-link", "/usr/bin/other"),
             1055, ["'./usr/lib/tool-link' symlink changed"]),
            ("link to a prefix of its target", retarget("/mnt1/usr/lib/tool-link", "/usr/bin/to"),
             1055, ["'./usr/lib/tool-link' symlink changed"]),
            ("file added", add_file("/mnt1/System/Library/new.txt"), 1055,
             ["'./System/Library/new.txt' has been added"]),
            ("directory added", add_directory("/mnt1/System/Library/newdir"), 1055,
             ["'./System/Library/newdir/' has been added"]),
            ("wrong owner", chown("/mnt1/System/Library/a.txt", 1234, 1234), None, []),
            ("ignore list", add_file("/mnt1/private/var/extra.txt"), None, []),
        ]
        for label, change, result, texts in rows:
            with self.subTest(label):
                r = Run(self, change=change).go()
                if result is None:
                    self.assertEqual(failures(r.out), UNINSTALLED_PAYLOAD_FAILURES)
                    self.assertNotIn("ota-result", r.nv)
                    self.assertEqual(r.nv.get("auto-boot"), "false")
                else:
                    self.assertEqual(failures(r.out), [("1055", "verify_preqit")])
                    # The row records its error as a warning; the engine's record holds the
                    # failure.
                    self.assertNotIn("ota-result", r.nv)
                    self.assertIn("1055", r.nv.get("ota-step-codes", ""))
                    self.assertIn("WEX 1055 (failed to verify against pre.qit);WEX 3",
                                  r.nv.get("ota-failure-reason", ""))
                    self.assertNotIn("auto-boot", r.nv)  # untouched before 0x517
                for t in texts:
                    self.assertIn(t, r.out)
                if label == "wrong owner":
                    st = os.lstat(r.host("/mnt1/System/Library/a.txt"))
                    self.assertEqual((st.st_uid, st.st_gid), (os.getuid(), os.getgid()))

    def test_forced_crc_fault_is_tolerated_on_the_uncached_reading(self):
        r = Run(self, options={"SuvelCRCFailOnce": "/System/Library/a.txt"}).go()
        self.assertIn("CRC matched on uncached attempt", r.out)
        self.assertEqual(failures(r.out), UNINSTALLED_PAYLOAD_FAILURES)
        self.assertIn("WEX 1055 (failed to verify against pre.qit)",
                      r.nv.get("ota-failure-reason", ""))
        self.assertNotIn("ota-result", r.nv)
        self.assertEqual(r.nv.get("auto-boot"), "false")


class RowsBadInput(unittest.TestCase):
    def test_table(self):
        def no_update_plist(r):
            os.remove(r.host("/mnt2/Update.plist"))
            os.remove(r.host("/mnt1/private/var/Zupkit/Update.plist"))

        def payload_changed(r):
            with open(r.host(PAYLOAD + "System/Library/a.txt"), "w") as f:
                f.write("changed\n")

        rows = [
            # label, run arguments, expected failures, texts
            ("no Update.plist", dict(change=no_update_plist), [("1068", "load_update_plist")],
             ["could not load suvel options from '/mnt1/var/Zupkit/Update.plist'"]),
            ("update path without a leading slash", dict(update_path="private/var/u/"),
             [("1068", "load_update_plist")], ["it does not begin with"]),
            ("update path with ..", dict(update_path="/private/var/../var/u/"),
             [("1068", "load_update_plist")], ["it has a \"..\" component"]),
            ("SuvelFailAt without a type", dict(options={"SuvelFailAt": "j"}),  # point 36
             [("36", "verify_preqit")], []),
            ("signature by another key", dict(other_key=True),
             [("1020", "verify_package_signature")], ["package signature did not verify."]),
            ("a payload file changed", dict(change=payload_changed),
             [("1021", "verify_package_contents")], ["package contents did not verify."]),
            ("co-processor firmware missing", dict(capabilities={"HasOSSEL": True}),
             [("1052", "boot_ossel")], ["Missing /mnt2/ossel-firmware from update partition"]),
        ]
        for label, kw, expected, texts in rows:
            with self.subTest(label):
                r = Run(self, **kw).go()
                self.assertEqual(failures(r.out), expected, r.out[-2000:])
                for t in texts:
                    self.assertIn(t, r.out)
                self.assertEqual(tree_digest(r.host("/mnt1/System")), r.system_before)
                if expected[0][1] in ("load_update_plist", "verify_preqit", "boot_ossel"):
                    self.assertNotIn("auto-boot", r.nv)


if __name__ == "__main__":
    import skipmain
    skipmain.main()