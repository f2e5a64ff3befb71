"""The firmware rows of the update plug-in inside tolvar (suvel_devices.py, container
storage with the stand-in mounts): the personalised bundle carries firmware images
(tests/support/suvelpkg/applypkg.firmware), the device has the simulated storage of
tests/firmware, and the daemon's own updaters write the firmware. The cases: the task
failing at the authorised-install object, the firmware service failing, a hang at the first
progress point (with and without baseband debug arguments), the image paths, the progress
points and the step-tracking path of a delta."""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "support", "suvelpkg"))
sys.path.insert(0, os.path.join(SRC, "tests", "daemon"))

import applypkg  # noqa: E402
from suvel_devices import FIRMWARE_NONCE as NONCE, SuvelDevice, breadcrumbs  # noqa: E402

OLD = {"System/Library/a.txt": b"old a\n", "usr/bin/tool": b"tool\n"}
NEW = {"System/Library/a.txt": b"new a\n", "System/Library/b.txt": b"added b\n",
       "usr/bin/tool": b"tool\n"}


def rows(out, event):
    """Names of the plug-in's rows with the engine's record `event` (BEGIN, END, FAILURE)."""
    return re.findall(r"CHECKPOINT %s:(?:\(\S+\))? SUVEL:\[0x[0-9A-Fa-f]+\] (\S+)" % event, out)


class FirmwareRows(unittest.TestCase):
    def device(self, images=None, nvram=None, arrange=None, options=None, serving=False,
               time_scale=None):
        """Runs the update; with serving=True the handler is expected to answer 0, which
        leaves the daemon serving: the run is read once the clean-up table has ended, and
        rc is None while the daemon still runs. `time_scale` compresses the device's clock
        for a test that waits for a time-out."""
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        d = SuvelDevice(nvram=nvram)
        if time_scale is not None:
            d.time_scale = time_scale
        self.addCleanup(d.close)
        d.add_container(real_attach=False)
        # The assets install the new tree, so that the post-update verification, which runs
        # while the firmware task does, passes and the wait and its outcome are reached.
        d.add_update(old=OLD, new=NEW, options=options, firmware=True, firmware_images=images,
                     apply={"info_ints": {}})
        self.images = d.firmware
        if arrange:
            arrange(d.devdir)
        if not serving:
            rc, out = d.run(timeout=900)
            return d, rc, out
        d.start(server_only=True)
        out = d.wait_output("SUVEL:[0x054D] cleanup_unmount_all_filesystems\n", timeout=900)
        out = d.wait_output("CHECKPOINT FINISHED-ENGINES", timeout=300)
        return d, d.proc.poll(), out

    def read(self, d, path):
        with open(d.devdir.host(path), "rb") as f:
            return f.read()

    def firmware_rows(self, out):
        """(event, name) of the four rows of the firmware update, in order."""
        rec = re.compile(r"CHECKPOINT (BEGIN|END|FAILURE):(?:\((?:FAILURE:)?(-?\d+)\))? SUVEL:"
                         r"\[0x[0-9A-Fa-f]+\] (dispatch_firmware_update|verify_postqit|"
                         r"wait_firmware_update_thread|store_failure_info)\b")
        return [(m.group(1), m.group(3), m.group(2)) for m in rec.finditer(out)]

    def test_firmware_written_by_the_updaters(self):
        images = dict(applypkg.FIRMWARE_IMAGES, Relative=("rel/x.img", "relx"))
        d, rc, out = self.device(images=images)
        ends = [n for e, n, _ in self.firmware_rows(out) if e == "END"]
        self.assertEqual(ends, ["dispatch_firmware_update", "verify_postqit",
                                "wait_firmware_update_thread", "store_failure_info"],
                         out[-3000:])
        # The boot images went to the simulated SPI NOR flash, re-encoded with the nonce.
        node = d.flash()
        self.assertGreater(len(node), 0)
        self.assertIn(b"Brum firmware", node)
        self.assertIn(b"Vorn firmware", node)
        self.assertIn(NONCE, node)
        # The ZUK image and the baseband's stages, served from the bundle.
        self.assertEqual(self.read(d, "/mnt1/usr/standalone/firmware/ZUK/zuk0.vessa"),
                         self.images["ZUK:zuk0"])
        log = self.read(d, "/baseband.log").decode()
        for n in range(applypkg.BASEBAND_STAGES):
            self.assertIn("stage %d of 2: %d bytes" % (n + 1, len(self.images["bb:%d" % n])),
                          log)
        # Image paths: /usr/standalone/... was read below /mnt1; a relative one is refused.
        self.assertIn("Firmware image URL rel/x.img is not absolute", out)
        self.assertIn("Could not load firmware image 'Relative'", out)
        # The restore-mode image is offered to no updater: not among the stored images.
        self.assertNotIn(b"OSSELRestoreOS firmware", node)
        # Progress points once per operation (27 for the boot images, ...), then point 20.
        crumbs = breadcrumbs(d.nvram())
        for point in (27, 28, 29, 30, 31):
            self.assertEqual(crumbs.count(point), 1, crumbs)
        self.assertLess(crumbs.index(27), crumbs.index(20))
        # A delta: the daemon tracked its steps in /mnt2 while it ran.
        self.assertTrue(os.path.exists(d.devdir.host("/mnt2/0x1300")), os.listdir(
            d.devdir.host("/mnt2")))

    def test_task_fails_at_the_authinstall_object(self):
        # The object fails to build from the moment the engine records the dispatch row.
        def arrange(dev):
            with open(dev.host("/authinstall.plist"), "wb") as f:
                import plistxml
                plistxml.dump({"FailCreateWhenPresent": "/nvram.plist",
                               "FailCreateWhenContains": "dispatch_firmware_update"}, f)
        d, rc, out = self.device(arrange=arrange)
        got = self.firmware_rows(out)
        self.assertIn(("END", "dispatch_firmware_update", None), got, out[-3000:])
        self.assertIn(("END", "verify_postqit", None), got)
        self.assertIn(("END", "wait_firmware_update_thread", None), got)
        self.assertIn(("FAILURE", "store_failure_info", "1001"), got)
        self.assertIn("Could not create authinstall object", out)
        self.assertNotIn("entering tolvar_update_device_firmware", out)

    def test_firmware_service_failure_is_its_code(self):
        d, rc, out = self.device(
            arrange=lambda dev: os.remove(dev.host("/usr/lib/libUartprog.dylib")))
        self.assertIn(("FAILURE", "store_failure_info", "1003"), self.firmware_rows(out),
                      out[-3000:])
        self.assertIn("update firmware failed", out)

    def test_hang_at_the_first_progress_point(self):
        for debug_args in (False, True):
            with self.subTest(debug_args=debug_args):
                nvram = {"tolvar-bandlift-debug-args": b"-v"} if debug_args else None
                # The 1800 s wait for the hung task takes 18 s.
                d, rc, out = self.device(nvram=nvram, serving=debug_args, time_scale=100,
                                         options={"SuvelFailAt": "a", "SuvelFailureType": "hang"})
                self.assertIn(("FAILURE", "wait_firmware_update_thread", "1051"),
                              self.firmware_rows(out), out[-3000:])
                self.assertIn("timeout after 1800 seconds updating device firmware in parallel",
                              out)
                self.assertIn("Initiating panic on hang...", out)
                with open(d.devdir.host("/power-requests.log")) as f:
                    self.assertIn("reboot 0x1000", f.read())
                self.assertNotIn(20, breadcrumbs(d.nvram()))
                if debug_args:
                    self.assertIn("firmware update timeout (baseband debug args so no reboot",
                                  out)
                    # Result 0: the handler reports nothing and the daemon goes on serving.
                    self.assertIsNone(rc)
                else:
                    self.assertEqual(rc, 1)


if __name__ == "__main__":
    import skipmain
    skipmain.main()