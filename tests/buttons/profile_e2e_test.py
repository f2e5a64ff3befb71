"""The profile command of the co-processor control library, through the test driver, against
the simulated co-processor: configuration, the configuration report, log fetch, event
sources and the live monitor of the shared queue (to its end record, to a time limit, and
until an interrupt)."""
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

from devdir import DeviceDir, entry
import zelo_fixture as zf

BUILD = os.environ["ORVANE_BUILD_DIR"]
DRIVER = os.path.join(BUILD, "tests/buttons/zelo_driver")


def component(profiler, comp, action=0, reports=0xFFFF):
    return struct.pack("<4I", profiler, comp, action, reports) + bytes(32) + bytes(24)


def records(n, start=1):
    return [zf.profile_record(0x00020103, start + i, 1000 + i, struct.pack("<I", i)) for i in range(n)]


class Profile(unittest.TestCase):
    def device(self, queue=None, fw_config=True):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        client = entry("TavixZeloUserClient", name="ProfilerClient", properties={
            "method-replies": {"1": struct.pack("<Q", 1), "2": b"",
                               "3": component(2, 0) + component(0, 1),
                               "8": [records(1, 50)[0]], "9": [b"".join(records(2, 60))]},
            "queue": queue if queue is not None else records(3) + [bytes(48)]})
        src = b"worker".ljust(36, b"\0") + struct.pack("<7I", 0xa, 0xbeef, 3, 7, 100, 20, 5)
        replies = {"0xd0": b"", "0xd1": [b"".join(records(1, 40))], "0xd2": struct.pack("<I", 250000),
                   "0xd4": struct.pack("<I", 1), "0x20": src, "0x21": b"", "0x22": b"", "0x23": b""}
        if fw_config:
            replies["0x24"] = b""
        dev.add_entry(zf.interface("IMBRA_profile", 15, replies, children=[client]))
        dev.write()
        return dev

    def run_driver(self, dev, *args, timeout=60):
        return subprocess.run([DRIVER, "--profile", *args], capture_output=True, text=True,
                              env=dev.env(), timeout=timeout)

    def calls(self, dev):
        try:
            with open(dev.host("/zelo-calls.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_monitor_to_end_record(self):
        dev = self.device()
        p = self.run_driver(dev, "monitor")
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "duration=0 us mode=auto (humanReadable=disabled)")
        self.assertEqual(lines[1:], ["prof-event " + r.hex() for r in records(3)] + ["done"])
        self.assertTrue(any("selector 1 0xd2 [00000000]" in c for c in self.calls(dev)))

    def test_monitor_with_time_limit_human(self):
        dev = self.device(queue=records(2))
        start = time.monotonic()
        p = self.run_driver(dev, "monitor", "human", "250")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertLess(time.monotonic() - start, 30)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "duration=250000 us mode=enable (humanReadable=enabled)")
        self.assertTrue(lines[1].startswith("{  'category':'execution'"), lines[1])
        self.assertEqual(lines[-1], "done")

    def test_monitor_until_interrupt_sends_stop(self):
        dev = self.device(queue=records(1))
        p = subprocess.Popen([DRIVER, "--profile", "monitor"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dev.env())
        first = p.stdout.readline()
        self.assertTrue(first.startswith("duration=0 us"))
        self.assertTrue(p.stdout.readline().startswith("prof-event "))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.splitlines()[-1], "done")
        self.assertTrue(any("selector 3 0x22" in c for c in self.calls(dev)), self.calls(dev))

    def test_config_and_refused_fw_config(self):
        dev = self.device()
        p = self.run_driver(dev, "config", "sensor:accel,gyro")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.splitlines(), [
            "    profiler sensors    is enabled [component=accel, reports=ffff]",
            "    profiler sensors    is enabled [component=gyro, reports=ffff]"])
        calls = self.calls(dev)
        self.assertTrue(any(c.endswith("selector 3 0x24 [" + (component(2, 0) + component(2, 1)).hex() + "]")
                            for c in calls), calls)
        self.assertTrue(any("ProfilerClient selector 2" in c for c in calls), calls)
        dev = self.device(fw_config=False)
        p = self.run_driver(dev, "config", "gloam:gloam")
        self.assertIn("fw config: At least one config failed", p.stdout)
        p = self.run_driver(dev, "config", "uart:9")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Check failed: enable_num_components ", p.stderr)
        self.assertIn("Check failed: result ", p.stderr)

    def test_get_config(self):
        p = self.run_driver(self.device(), "get-config")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.splitlines(), [
            "Profiler is enabled, connection=on duration=250000", "",
            "Active components in kext:",
            "    profiler sensors    is enabled [component=accel, reports=ffff]",
            "    profiler execution  is enabled [component=function, reports=ffff, thread=all]",
            "", "Active components in fw:", "    none"])

    def test_get_logs_and_event_sources(self):
        dev = self.device()
        p = self.run_driver(dev, "get-logs", "errdump")
        self.assertEqual(p.stdout.splitlines(), ["errdump", "prof-event " + records(1, 50)[0].hex(), "", ""])
        p = self.run_driver(dev, "get-logs", "bogus")
        self.assertEqual(p.stdout, "Invalid parameter\n")
        self.assertIn("Check failed: false ", p.stderr)
        p = self.run_driver(dev, "eventsources")
        self.assertEqual(p.stdout.splitlines(), [
            "%-16s %-10s %-10s %-10s %-10s %-10s %-10s %-10s" % (
                "thread", "eventsource", "function", "context", "count", "total_time", "max_time",
                "max_latency"),
            "worker           %10s %10s %10s %10d %10d %10d %10d" % ("a", "beef", "3", 7, 100, 20, 5)])
        p = self.run_driver(dev, "help")
        self.assertEqual(p.stdout.splitlines()[0], "usage:")


class Replay(unittest.TestCase):
    def device(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        status = struct.pack("<4I", 3, 2, 0, 0) + struct.pack("<4I", 99, 1, 0, 0)
        dev.add_entry(zf.interface("ZeloApp", 40, {"0x47": status},
                                   children=[entry("TavixZeloUserClient", name="ZeloAppClient")]))
        dev.add_entry(zf.interface("IMBRA_accel", 3, {}))
        dev.add_entry(zf.interface("IMBRA_pressure", 5, {}))
        dev.write()
        with open(dev.host("/samples.txt"), "w") as f:
            f.write("pressure,sampleid=9,temperature=100,p=77\n"
                    "accel,sampleid=1,temperature=2500,x=1,y=2,z=3\n# comment\n")
        return dev

    def run_driver(self, dev, *args):
        return subprocess.run([DRIVER, "--replay", *args], capture_output=True, text=True,
                              env=dev.env(), timeout=60)

    def calls(self, dev):
        with open(dev.host("/zelo-calls.log")) as f:
            return f.read().splitlines()

    def test_load_status_unload(self):
        dev = self.device()
        p = self.run_driver(dev, "load", "/samples.txt", "stop", "sram")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "accel: loaded 1 events\npressure: loaded 1 events\n")
        accel = struct.pack("<4I", 3, 2, 2, 24) + struct.pack("<6I", 24, 1, 0x190000, 1, 2, 3)
        calls = self.calls(dev)
        self.assertTrue(calls[0].endswith("ZeloAppClient selector 0 [" + accel.hex() + "]"), calls)
        p = self.run_driver(dev, "get-status")
        self.assertEqual(p.stdout, "Replay status:\nService IMBRA_accel is enabled\n"
                                   "Service 99 is paused\n")
        p = self.run_driver(dev, "unload", "all")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(self.calls(dev)[-1].endswith("selector 1 [ffffffff" + "00" * 12 + "]"))
        p = self.run_driver(dev, "enable", "pressure")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(self.calls(dev)[-1].endswith("selector 1 0x47 [0500000002000000" + "00" * 8 + "]"))

    def test_bad_input(self):
        dev = self.device()
        p = self.run_driver(dev, "load", "/samples.txt", "never")
        self.assertEqual(p.stdout, "Invalid completion: never\n")
        p = self.run_driver(dev, "load")
        self.assertIn("Check failed: argc > optind ", p.stderr)
        with open(dev.host("/bad.txt"), "w") as f:
            f.write("accel,sampleid=1,temperature=1,x=1,y=1,z=1\n# note, no pair\n")
        p = self.run_driver(dev, "load", "/bad.txt")
        self.assertEqual(p.stdout, "")
        self.assertIn("Check failed: pair.size() == 2 ", p.stderr)
        self.assertIn("Check failed: success ", p.stderr)
        p = self.run_driver(dev, "load", "/missing.txt")
        self.assertIn("Check failed: fs ", p.stderr)
        p = self.run_driver(dev, "frob")
        self.assertTrue(p.stdout.startswith("Invalid subcommand frob\n\nusage:\n"))


class HidAndMca(unittest.TestCase):
    def device(self, mca_results=None):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        reports = [struct.pack("<QB", 11, 2) + struct.pack("<II", 0x7005, 12),
                   struct.pack("<QB", 12, 1) + bytes(range(16)), b"\x01" * 5]
        dev.add_entry(entry("TavixZeloHIDDevice", name="ZeloHID", superclasses=["RgHIDDevice"],
                            properties={"LocationID": 12, "input-reports": reports}))
        dev.add_entry(zf.interface("IMBRA_mca", 30, {"0x20": b"", "0x22": b""}, mca_results))
        dev.write()
        return dev

    def run_driver(self, dev, *args):
        return subprocess.run([DRIVER, *args], capture_output=True, text=True, env=dev.env(),
                              timeout=60)

    def calls(self, dev):
        with open(dev.host("/zelo-calls.log")) as f:
            return f.read().splitlines()

    def test_listener_prints_reports_and_skips_short_ones(self):
        dev = self.device()
        p = self.run_driver(dev, "--hid-listen", "12", "on")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.split("\n")[:5], [
            "Found an id for service = 12", "",
            "timestamp: 11, STATUS: errorCode(0x7005), 12 packet_drops observed", "",
            "timestamp: 12, MISO: "])
        self.assertEqual(p.stdout.count("timestamp:"), 2)
        self.assertIn("ZeloHID mode 12 on", " ".join(self.calls(dev)))
        p = self.run_driver(dev, "--hid-listen", "77", "on")
        self.assertIn("Check failed: service bail Service instance not found", p.stderr)
        # Off: the report mode is switched off through the device interface, nothing listens.
        p = self.run_driver(dev, "--hid-listen", "12", "off")
        self.assertEqual((p.returncode, p.stdout), (0, "Found an id for service = 12\n"), p.stderr)
        self.assertIn("ZeloHID mode 12 off", " ".join(self.calls(dev)))

    def test_mca_sequence_and_failure(self):
        dev = self.device()
        p = self.run_driver(dev, "--mca", "on")
        self.assertEqual((p.returncode, p.stdout), (0, "Turning ON MCA\n"), p.stderr)
        calls = [c.split(" ", 1)[1] for c in self.calls(dev)]
        rec = lambda sel, mode: (struct.pack("<IBI", sel, 1, mode) + bytes(60)).hex()
        self.assertEqual(calls, [
            "selector 3 0x20 [01]", "selector 3 0x22 [" + rec(0x10, 3) + "]",
            "selector 3 0x22 [" + rec(0x3C, 1) + "]", "selector 3 0x22 [" + rec(0x80, 3) + "]",
            "selector 1 0xd8 [" + struct.pack("<3Q", 0, 0x8000000000, 0x200000000000).hex() + "]",
            "selector 1 0x16 [10270000]"])
        dev = self.device(mca_results={"0x22": 0xE00002BC})
        p = self.run_driver(dev, "--mca", "off")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Check failed: kr == 0  bail general error", p.stderr)
        # The refused record is the last request: the sequence stops there.
        self.assertEqual([c.split(" ", 1)[1] for c in self.calls(dev)],
                         ["selector 1 0x16 [00000000]", "selector 3 0x22 [" + rec(0x10, 0) + "]"])


class SensorInfo(unittest.TestCase):
    def test_sheet_and_missing_sensor(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        i32 = lambda *v: struct.pack("<%di" % len(v), *v)
        replies = {"0x0": i32(10000), "0x33": i32(5000), "0x24": i32(1),
                   "0x43": i32(1, 2, 3, 4, 5), "0xa": i32(1), "0xd": i32(1),
                   "0xf": b"ACC-1\0", "0x10": b"rev2\0", "0xb": i32(*([0x10000] + [0] * 8)),
                   "0x1a": i32(1, -2, 3), "0x18": bytes([1, 0, 0, 0, 0xff, 0, 0, 0, 1]),
                   "0x3f": struct.pack("<2I", 10000, 20000), "0x44": b"L" + i32(7),
                   "0x6": i32(8), "0x36": i32(2, 4, 8),
                   "0x3a": bytes([2]) + b"fw\0" + bytes([4, 0, 255, 0, 0, 0]) + bytes([9]),
                   "0x38": bytes([1, 0, 2, 0, 0x10, 0xab, 0x11, 0x05]),
                   "0x26": i32(2), "0x31": b"irq".ljust(12, b"\0") + i32(41) + b"spi".ljust(12, b"\0") + i32(-1)}
        now = time.time()
        state = {"_num_events": 17, "DroppedEventCount": 2, "LastEventTime": now - 3.0,
                 "LastDroppedEventTime": now - 100.0}
        dev.add_entry(zf.interface("IMBRA_accel", 3, replies, children=[
            entry("TavixZeloSensorClient", name="client", properties={"DebugState": state})]))
        gyro = {"0x0": i32(10000), "0x38": bytes([2, 0, 3, 0, 1, 2]), "0x26": i32(1)}
        dev.add_entry(zf.interface("IMBRA_gyro2", 4, gyro))
        dev.add_entry(entry("TavixZeloHIDInterface", name="hid-accel"))
        dev.write()
        p = subprocess.run([DRIVER, "--sensor-info", "accel", "2"], capture_output=True, text=True,
                           env=dev.env(), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = p.stdout
        for line in ["Sensor type : accel", "Device      : ACC-1 rev2", "Location    : 'L' alternate=7",
                     "Sample intvl: 10000 us, hw=5000 decimation=enabled",
                     "Systck intvl: sensor is not systick source",
                     "Batching    : sensor=1 mux=2 ap_batch=3 ap_report=4 (5 samples in endpoint)",
                     "Sensor mode : raw",
                     "Cal matrix  : 1.000000 0.000000 0.000000 | 0.000000 0.000000 0.000000 | 0.000000 0.000000 0.000000",
                     "Cal offset  : 1 -2 3", "Orient. m.  : 1 0 0, 0 -1 0, 0 0 1",
                     "SampleRates : 100.00 50.00 ", "fsr         : 8", "SupportedFSR: 2 4 8 ",
                     "bw          : ", "ExtraInfo0  : ", "ExtraInfo1  : fwff", "data error",
                     "SensorRegs  : R10=ab R11=05 ", "APPerfmon   : irq: 41 spi: -1 "]:
            self.assertIn(line + "\n", out)
        ev = [l for l in out.splitlines() if l.startswith("APEvents    : ")]
        self.assertEqual(len(ev), 1, out)
        m = re.match(r"APEvents    : 17 \[dropped=2; event_delta=([0-9.]+) dropped_delta=([0-9.]+)\]$", ev[0])
        self.assertTrue(m and 2.0 <= float(m.group(1)) < 60 and 99.0 <= float(m.group(2)) < 160, ev[0])
        # Level 1 stops before the extended items; a short register list and a perfmon not
        # in automatic mode.
        p = subprocess.run([DRIVER, "--sensor-info", "accel", "1"], capture_output=True, text=True,
                           env=dev.env(), timeout=60)
        self.assertNotIn("SensorRegs", p.stdout)
        p = subprocess.run([DRIVER, "--sensor-info", "gyro2", "2"], capture_output=True, text=True,
                           env=dev.env(), timeout=60)
        self.assertIn("SensorRegs  : <bad format>\n", p.stdout)
        self.assertIn("APPerfmon   : perfmon is not in auto mode\n", p.stdout)
        self.assertNotIn("APEvents", p.stdout)
        p = subprocess.run([DRIVER, "--sensor-info", "gyro", "1"], capture_output=True, text=True,
                           env=dev.env(), timeout=60)
        self.assertEqual(p.stdout, "sensor gyro doesn't provide sensor info (kr=e00002f0)\n\n"
                                   "Available HID services: hid-accel \n")


if __name__ == "__main__":
    sys.argv[1:] = []
    import skipmain
    skipmain.main()