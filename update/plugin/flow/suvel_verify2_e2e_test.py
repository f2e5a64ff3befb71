"""More of the verification rows of suvel.tolvar inside tolvar (suvel_devices.py, the real
velkverify, velkattach stand-in mounts on a disk image file), with an update laid out by
tests/support/suvelpkg: "auto-boot" that cannot be set, the conversion indicator left by a
conversion that crashed the device, a device with the secure co-processor booting the
fixture's signed firmware from the update partition, and a reboot retry after the point of no
return."""
import hashlib
import os
import plistlib
import plistxml
import re
import sys
import atexit
import shutil
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import (SRC, UNINSTALLED_PAYLOAD_FAILURES, SuvelDevice,  # noqa: E402
                           breadcrumbs, next_boot, nvram_fault, power_cut)
from suvel_verify_e2e_test import Run, failures, tree_digest  # noqa: E402
from suvel_replace_e2e_test import (CONVERTER, INDICATOR, TARGET_BUILD,  # noqa: E402
                                    install_script)
from devdir import ossel_arm_io, ossel_manager  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "tests", "support", "vessa"))
import ossel_firmware  # noqa: E402

NO_RETURN = "-> (initial_engine_no_return)"
# The engine has recorded the point of no return in NVRAM: a line follows the write of the
# retry zone.
NO_RETURN_RECORDED = r"executing /usr/sbin/nvram ota-reboot-retry-zone=true\n[^\n]*\n"

# The co-processor's signed firmware (tests/support/vessa), made once for the whole run.
OSSEL = tempfile.mkdtemp(prefix="suvel-ossel-")
atexit.register(shutil.rmtree, OSSEL, True)
ossel_firmware.build(OSSEL)
OSSEL_IMAGE = os.path.join(OSSEL, "fw.vessa")
with open(OSSEL_IMAGE, "rb") as _f:
    OSSEL_SHA1 = hashlib.sha1(_f.read()).hexdigest()
with open(os.path.join(OSSEL, "fw.sha1")) as _f:
    # An anti-replay token that both the restore load and the normal load pass.
    GOOD_ART = ossel_firmware.art(manifest_hash=bytes.fromhex(_f.read().strip()),
                                  nonce=ossel_firmware.ROSL_NONCE)

# The co-processor's load modes (devices/ossel): normal load and restore with ART.
LOAD_NORMAL, LOAD_RESTORE_ART = 6, 8


def with_ossel(state=None):
    """A change for Run: the device has the co-processor (capability, device-tree node with
    ART support, the manager service, the firmware's root certificate) in the given state."""
    def change(r):
        dev = r.dev
        dev.capabilities["HasOSSEL"] = True
        dev.add_device_tree_entry(ossel_arm_io(has_art=True))
        dev.add_entry(ossel_manager())
        dev.install_file(os.path.join(OSSEL, "root.der"), "/usr/share/ossel/root-ca.der")
        dev.write()
        with open(dev.host("/ossel-state.plist"), "wb") as f:
            plistxml.dump(dict({"art": GOOD_ART}, **(state or {})), f)
    return change


def ossel_state(r):
    with open(r.host("/ossel-state.plist"), "rb") as f:
        return plistlib.load(f)


def osseltool_runs(out):
    return re.findall(r"^executing /usr/libexec/osseltool (.*)$", out, re.M)


class AutoBootFault(unittest.TestCase):
    """The device's nvram program refuses "auto-boot": 1043 at the row that marks the point
    of no return, which is then never recorded."""

    def test_table(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        rows = [
            ("no co-processor", None, "no_ossel_auto_boot_false"),
            ("co-processor", with_ossel(), "boot_ossel"),
        ]
        for label, ossel, row in rows:
            with self.subTest(label):
                def change(r, ossel=ossel):
                    if ossel:
                        ossel(r)
                    nvram_fault(r.dev, "auto-boot")
                r = Run(self, change=change, ossel_firmware=OSSEL_IMAGE if ossel else None)
                r.go()
                self.assertEqual(failures(r.out), [("1043", row)], r.out[-3000:])
                self.assertIn("nvram variable 'auto-boot' could not be set to false.", r.out)
                self.assertNotIn(NO_RETURN, r.out)
                self.assertNotIn("auto-boot", r.nv)
                self.assertEqual(r.nv.get("ota-result"), "WEX 1043")
                self.assertNotIn("ota-reboot-retry-zone", r.nv)
                self.assertEqual(tree_digest(r.host("/mnt1/System")), r.system_before)


def hanging_converter(dev):
    """The converter prints a line and then waits as long as the process that ran it lives
    (a power cut ends it), at most a minute, and fails."""
    install_script(dev, CONVERTER,
                   "import time\n"
                   "print('velkmigrate: converting', flush=True)\n"
                   "parent = os.getppid()\n"
                   "for _ in range(600):\n"
                   "    if os.getppid() != parent:\n"
                   "        break\n"
                   "    time.sleep(0.1)\n"
                   "sys.exit(1)\n")


def set_nvram(dev, **values):
    """Sets NVRAM variables while no process of the device runs."""
    nv = dev.read_nvram()
    nv.update(values)
    dev._dump("nvram.plist", nv)


class ConversionIndicator(unittest.TestCase):
    """A power cut while the converter runs leaves "ota-conv-panic-indicator" holding the
    build being installed: the retry on the HFS Plus device refuses to convert again (1061)."""

    def test_retry_after_a_cut_inside_the_conversion(self):
        sys.stderr.write("HFS Plus device: Vomo medium in an image file, stand-in tools, a "
                         "converter cut by SIGKILL\n")
        d = SuvelDevice(nvram={"ota-retry-enabled": "true"})
        self.addCleanup(d.close)
        d.add_vomo(loop=False, sizes=(64, 400, 16, 16))
        dev = d.devdir
        dev.capabilities["BuildVersion"] = TARGET_BUILD
        dev.write()
        d.add_update()
        hanging_converter(dev)
        power_cut(d, "velkmigrate: converting")
        nv = d.nvram()
        self.assertEqual(nv.get(INDICATOR), TARGET_BUILD)
        self.assertEqual(nv.get("ota-reboot-retry-zone"), "true")
        next_boot(dev)
        rc, out = d.run()
        nv = d.nvram()
        self.assertIn("-> (retry_engine", out)
        self.assertEqual(failures(out), [("1061", "check_conversion_failure")],
                         "\n".join(ln for ln in out.splitlines() if "nvram" not in ln)[-6000:])
        self.assertIn("build number from nvram: %s" % TARGET_BUILD, out)
        self.assertIn("targetOS from gestalt matches nvram build number, skipping the "
                      "converter", out)
        self.assertEqual(nv.get("ota-result"), "WEX 1061")
        self.assertIn("Skipping the converter on a retry", nv.get("ota-failure-reason", ""))
        # Nothing after the row: no replacement check, no second conversion.
        self.assertNotIn("SUVEL:[0x0531]", out)
        self.assertNotIn("executing " + CONVERTER, out)


class CoProcessorBoot(unittest.TestCase):
    """A device with the co-processor boots the fixture's signed firmware from /mnt2 in
    restore mode with ART before the point of no return."""

    def test_boots_from_the_update_partition(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        r = Run(self, change=with_ossel(), ossel_firmware=OSSEL_IMAGE).go()
        self.assertEqual(failures(r.out), UNINSTALLED_PAYLOAD_FAILURES, r.out[-3000:])
        self.assertEqual(breadcrumbs(r.nv)[:6], [2, 36, 35, 34, 1, 3])
        self.assertEqual(r.nv.get("auto-boot"), "false")
        self.assertIn(NO_RETURN, r.out)
        # The point of no return comes with the co-processor's row, before 0x52d.
        self.assertLess(r.out.index(NO_RETURN), r.out.index("SUVEL:[0x0518]"))
        self.assertEqual(osseltool_runs(r.out),
                         ["--preflight --restore+art /mnt2/ossel-firmware"])
        self.assertIn("preflight: restore nonce matches", r.out)
        st = ossel_state(r)
        self.assertTrue(st.get("booted"))
        self.assertEqual((st.get("load-mode"), st.get("load-count"), st.get("load-sha1")),
                         (LOAD_RESTORE_ART, 1, OSSEL_SHA1))

    def test_refused_load_fails_with_1052(self):
        r = Run(self, change=with_ossel({"fail": {str(LOAD_RESTORE_ART): 0x2C2}}),
                ossel_firmware=OSSEL_IMAGE).go()
        self.assertEqual(failures(r.out), [("1052", "boot_ossel")], r.out[-3000:])
        self.assertIn("unable to boot OSSEL", r.out)
        self.assertNotIn("auto-boot", r.nv)
        self.assertNotIn(NO_RETURN, r.out)
        self.assertNotIn("booted", ossel_state(r))
        self.assertEqual(tree_digest(r.host("/mnt1/System")), r.system_before)


class RebootRetry(unittest.TestCase):
    """SIGKILL of the device's processes right after the point of no return (co-processor
    device), then a boot inside the engine's retry zone: the retry skips the pre-update
    verification, takes the update options from the system volume's copy and boots the
    co-processor from "ossel-i-firmware" without the restore options."""

    def test_retry_after_the_point_of_no_return(self):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        r = Run(self, change=with_ossel(), ossel_firmware=OSSEL_IMAGE,
                nvram={"ota-retry-enabled": "true"}, capabilities={"BuildVersion": TARGET_BUILD})
        first = power_cut(r.d, NO_RETURN_RECORDED)
        self.assertIn(NO_RETURN, first)
        self.assertIn("step_verify_preqit", first)
        self.assertEqual(r.d.nvram().get("ota-reboot-retry-zone"), "true")
        self.assertEqual(r.d.nvram().get("auto-boot"), "false")
        # A container device has nothing to convert: the indicator of a conversion (here
        # equal to the build being installed) never stops it.
        set_nvram(r.dev, **{INDICATOR: TARGET_BUILD})
        next_boot(r.dev)
        r.go()
        out = r.out
        self.assertNotIn("skipping the converter", out)
        self.assertIn("-> (retry_engine", out)
        self.assertEqual(failures(out), UNINSTALLED_PAYLOAD_FAILURES, out[-3000:])
        # 0x516 begins and does nothing: no options from /mnt2, no pre.qit walk.
        self.assertIn("SUVEL:[0x0516] verify_preqit", out)
        self.assertNotRegex(out, r"step_verify_preqit\(\d+\): context initialized")
        self.assertNotIn("Verifying with the pre.qit", out)
        self.assertRegex(out, r"step_load_update_plist\(\d+\): context initialized")
        # The cut came before the first attempt kept its copy of the fstab.
        self.assertIn("no fstab kept on the Update partition, keeping the system's", out)
        self.assertEqual(osseltool_runs(out), ["--preflight --load /mnt2/ossel-i-firmware"])
        st = ossel_state(r)
        self.assertEqual((st.get("load-mode"), st.get("load-count")), (LOAD_NORMAL, 2))
        self.assertEqual(r.nv.get("auto-boot"), "false")
        self.assertEqual(tree_digest(r.host("/mnt1/System")), r.system_before)


if __name__ == "__main__":
    import skipmain
    skipmain.main()