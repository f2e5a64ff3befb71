"""End-to-end tests of haltscribe on panic-partition images, NVRAM fixtures and a kernel
core file in a simulated device directory. The panic log's stackshot is made here by an
encoder of its own (it shares no code with the system's)."""
import glob
import json
import os
import plistxml
import struct
import subprocess
import unittest

from devdir import DeviceDir, entry, media

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
HALTSCRIBE = os.path.join(BUILD, "reporting/panic/haltscribe")
BEGIN = b"Stackshot Binary Data: BEGIN>>\n"


def item(kind, payload=b"", flags=0):
    pad = (-len(payload)) % 16
    return struct.pack("<IIQ", kind, len(payload) + pad, flags | pad) + payload + b"\0" * pad


def container(kind, ident, body):
    return struct.pack("<IIQ", 0x13, 16, ident) + struct.pack("<I", kind) + b"\0" * 12 + body + \
        struct.pack("<IIQ", 0x14, 0, ident)


def stackshot():
    task = bytearray(120)
    struct.pack_into("<i", task, 84, 77)
    task[88:88 + 6] = b"victim"
    thread = bytearray(104)
    struct.pack_into("<Q", thread, 0, 5)
    frames = struct.pack("<QQ", 0x100000040, 0)
    loadinfo = struct.pack("<Q", 0x100000000) + bytes(range(1, 17))
    arr = struct.pack("<IIQ", 0x11, len(loadinfo) + 8, (0x31 << 32) | 1) + loadinfo + b"\0" * 8
    farr = struct.pack("<IIQ", 0x11, 16, (0x90D << 32) | 1) + frames
    th = container(0x904, 5, item(0x906, bytes(thread)) + farr)
    tk = container(0x903, 77, arr + item(0x905, bytes(task)) + th)
    return item(0x59A25807) + item(0x908, bytes(32)) + tk + item(0xF19158ED)


def panic_image(text):
    buf = text.encode() + BEGIN + b"\0" + stackshot() + b"<<END\n"
    return buf + b"\0" * (1 << 20 - 0) if False else buf + b"\0" * ((1 << 20) - len(buf))


def pack7(s):
    bits = 0
    for i, ch in enumerate(s.encode()):
        bits |= (ch & 0x7F) << (7 * i)
    n = (len(s) * 7 + 7) // 8
    return bits.to_bytes(n, "little")


class Haltscribe(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.dev.capabilities["InternalBuild"] = True
        self.dev.add_entry(media("PanicLog", "disk5", properties={"EmbeddedDeviceTypePanicLog": True,
                                                                     "Whole": True}))
        self.dev.nvram["ota-uuid"] = b"OTA-1234"
        self.dev.write()

    def tearDown(self):
        self.dev.close()

    def run_it(self, *args):
        return subprocess.run([HALTSCRIBE] + list(args), env=self.dev.env(), capture_output=True,
                              text=True, timeout=60)

    def reports(self, prefix):
        return sorted(glob.glob(self.dev.host("/reports/%s-*.ips" % prefix)))

    def read(self, path):
        with open(path) as f:
            return json.loads(f.readline()), f.read()

    def test_panic_partition_is_reported_once(self):
        with open(self.dev.host("/dev/rdisk5"), "wb") as f:
            f.write(panic_image("panic(cpu 0): test fault\n"))
        r = self.run_it("-r/reports")
        self.assertEqual(r.returncode, 0, r.stderr)
        files = self.reports("panic")
        self.assertEqual(len(files), 1)
        header, body = self.read(files[0])
        self.assertEqual(header["problem_type"], "panic")
        doc = json.loads(body)
        self.assertEqual(doc["panicString"], "panic(cpu 0): test fault\n")
        self.assertIn("77", doc["processByPid"])
        self.assertEqual(doc["processByPid"]["77"]["procname"], "victim")
        self.assertEqual(doc["binaryImages"][0][0], "01020304-0506-0708-090a-0b0c0d0e0f10")
        self.assertIn("OTA UUID: OTA-1234\n", doc["notes"])
        with open(self.dev.host("/dev/rdisk5"), "rb") as f:
            self.assertEqual(f.read(4096), b"\0" * 4096)
        r = self.run_it("-r/reports")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(self.reports("panic")), 1)

    def test_panic_without_markers_and_a_lone_gas_gauge_failure(self):
        with open(self.dev.host("/dev/rdisk5"), "wb") as f:
            f.write(b"x" * 2000 + b"\0" * ((1 << 20) - 2000))
        self.assertEqual(self.run_it("-r/reports").returncode, 0)
        header, body = self.read(self.reports("panic")[0])
        doc = json.loads(body)
        self.assertEqual(doc["panicString"], "x" * 1024)
        self.assertEqual(doc["notes"][0], "No stackshot data found, 1K of buffer included as panic string")
        self.assertNotIn("processByPid", doc)
        # A gas-gauge value that is not data cannot be turned into text: status 2 alone.
        self.dev.registry["entries"] = [e for e in self.dev.registry["entries"] if e.get("name") != "PanicLog"]
        self.dev.nvram["gg-data-update-info"] = 5
        self.dev.write()
        os.remove(self.dev.host("/dev/rdisk5"))
        self.assertEqual(self.run_it("-r/reports").returncode, 2)

    def test_raw_stackshot_copy_is_private_and_never_written_through_a_link(self):
        with open(self.dev.host("preferences.plist"), "wb") as f:
            plistxml.dump({"com.tavix.haltscribe": {"saveRawKCData": True}}, f)
        os.makedirs(self.dev.host("/var/tmp"), exist_ok=True)
        outside = self.dev.host("/outside")
        os.symlink(outside, self.dev.host("/var/tmp/panic-kcData.bin"))
        with open(self.dev.host("/dev/rdisk5"), "wb") as f:
            f.write(panic_image("panic: raw\n"))
        self.assertEqual(self.run_it("-r/reports").returncode, 0)
        self.assertFalse(os.path.exists(outside))
        os.remove(self.dev.host("/var/tmp/panic-kcData.bin"))
        with open(self.dev.host("/dev/rdisk5"), "wb") as f:
            f.write(panic_image("panic: raw\n"))
        self.assertEqual(self.run_it("-r/reports").returncode, 0)
        st = os.stat(self.dev.host("/var/tmp/panic-kcData.bin"))
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(st.st_size, 0x80000)

    def test_button_reset_and_save_failures(self):
        with open(self.dev.host("/dev/rdisk5"), "wb") as f:
            f.write(panic_image("panic: btn_rst held\n"))
        self.dev.nvram["gg-data-update-info"] = b"gauge text\0junk"
        self.dev.write()
        # A report directory that cannot be made: both saves fail.
        open(self.dev.host("/blocked"), "w").close()
        r = self.run_it("-r/blocked/x")
        self.assertEqual(r.returncode, 6)
        self.assertIn("gg-data-update-info", self.dev.read_nvram())
        with open(self.dev.host("/dev/rdisk5"), "wb") as f:
            f.write(panic_image("panic: btn_rst held\n"))
        r = self.run_it("-r/reports")
        self.assertEqual(r.returncode, 0)
        header, body = self.read(self.reports("forceReset")[0])
        self.assertEqual(header["problem_type"], "btn_reset")
        self.assertEqual(json.loads(body)["string"], "panic: btn_rst held\n")
        gg = self.reports("gasgauge")
        self.assertEqual(len(gg), 1)
        self.assertTrue(self.read(gg[0])[1].endswith("\n\ngauge text"))
        self.assertNotIn("gg-data-update-info", self.dev.read_nvram())

    def test_nvram_panic_and_exit_bits(self):
        self.dev.registry["entries"] = [e for e in self.dev.registry["entries"] if e.get("name") != "PanicLog"]
        self.dev.nvram["qmrt,panic-info"] = pack7("panic from nvram")
        self.dev.write()
        open(self.dev.host("/blocked"), "w").close()
        self.assertEqual(self.run_it("-r/blocked/x").returncode, 1)
        self.assertEqual(self.dev.read_nvram()["qmrt,panic-info"], pack7("panic from nvram"))
        r = self.run_it("-r/reports")
        self.assertEqual(r.returncode, 0)
        header, text = self.read(self.reports("panic")[0])
        self.assertTrue(text.startswith("Incident Identifier: "))
        self.assertIn("OTA UUID:            OTA-1234\n", text)
        self.assertTrue(text.endswith("\npanic from nvram"), text[-60:])
        self.assertEqual(self.dev.read_nvram()["qmrt,panic-info"], b"0")

    def test_kernel_core_copies_and_wipe(self):
        core = bytearray(0x5000 + 3 * (1 << 20))
        struct.pack_into("<8sQQQQ", core, 0, b"Sad Qom\0", 0x4000, 100, 0x5000, 3 * (1 << 20))
        core[0x4000:0x4000 + 100] = b"L" * 100
        core[0x5000:] = b"C" * (3 * (1 << 20))
        os.makedirs(self.dev.host("/private/var/vm"), exist_ok=True)
        with open(self.dev.host("/private/var/vm/kernelcore"), "wb") as f:
            f.write(core)
        panics = self.dev.host("/private/var/mobile/Library/Logs/Faultlogs/Panics")
        os.makedirs(panics)
        for i in range(6):
            open(os.path.join(panics, "2020-01-0%d-000000.kernel.core.gz" % (i + 1)), "w").close()
        r = self.run_it("-r/reports")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = sorted(os.listdir(panics))
        gz = [n for n in names if n.endswith(".core.gz")]
        self.assertEqual(len(gz), 5)
        self.assertNotIn("2020-01-01-000000.kernel.core.gz", gz)
        self.assertNotIn("2020-01-02-000000.kernel.core.gz", gz)
        new = [n for n in gz if not n.startswith("2020")]
        self.assertEqual(len(new), 1)
        with open(os.path.join(panics, new[0]), "rb") as f:
            self.assertEqual(f.read(), b"C" * (3 * (1 << 20)))
        with open(self.dev.host("/private/var/vm/kernelcore"), "rb") as f:
            self.assertEqual(f.read(0x5000 + 3 * (1 << 20)).count(0), 0x5000 + 3 * (1 << 20))
        with open(self.dev.host("/var/log/alerts.log")) as f:
            self.assertIn("Your device has recovered from a panic", f.read())


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)