"""pressmeter against the simulated sensor co-processor: the five sections of --gatherall
with their exact headers, failures reported on standard error, exit statuses."""
import os
import subprocess
import sys
import unittest

from devdir import DeviceDir
import zelo_fixture as zf

BUILD = os.environ["ORVANE_BUILD_DIR"]
TOOL = os.path.join(BUILD, "hardware/buttons/pressmeter")

HEADERS = [
    "==========pressmeter get-stats==============",
    "==========pressmeter qov 0xd0==============",
    "==========pressmeter btmspk 0xd0==============",
    "==========pressmeter imbra-button 0xd0==============",
    "==========pressmeter imbra-button 0xd1==============",
    "==========pressmeter imbra-button profile==============",
    "==========pressmeter imbra-button get-assets==============",
] + ["==============usagepeek get 0x%s -u 0xFF00,0x0020===============" % r
     for r in ("e0", "b4", "e1", "e2", "e3", "e4")]


def run(dev, *args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=dev.env(), timeout=60)


def headers(out):
    return [l for l in out.splitlines() if l.startswith("=====")]


class Gatherall(unittest.TestCase):
    def device(self, **kw):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        for e in zf.coprocessor(**kw):
            dev.add_entry(e)
        dev.write()
        return dev

    def test_full_dump(self):
        dev = self.device()
        p = run(dev, "--gatherall")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        self.assertEqual(headers(p.stdout), HEADERS)
        lines = p.stdout.splitlines()
        i = lines.index(HEADERS[0])
        self.assertEqual(lines[i + 1:i + 4], [
            "sshb_stats", "-- Last Button Press --", "%-58s: 3" % "Click Count"])
        self.assertIn("%-58s: %d us" % ("Second scan delta from FD", (500 - 1000) % 2**64), lines)
        self.assertIn("%-58s: 9000 us" % "Finger OFF Timestamp", lines)
        # Scan reports of these services are hex dumps.
        i = lines.index(HEADERS[1])
        self.assertEqual(lines[i + 1], zf.hex_dump(b"Q")[0])
        i = lines.index(HEADERS[2])
        self.assertEqual(lines[i + 1:i + 3], zf.hex_dump(b"\x10" * 18))
        # Profile: two records from the service get (the 4 extra bytes ignored), one from the
        # profiler client.
        i = lines.index(HEADERS[5])
        prof = lines[i + 1:lines.index(HEADERS[6])]
        self.assertEqual(len(prof), 3, prof)
        self.assertTrue(prof[0].startswith("{  'category':'execution', 'component':"
                                           "'workloop', 'event':    'signal',"), prof[0])
        self.assertIn(" 'xarg1':         'ff',", prof[0])
        self.assertIn("'category': 'trace',", prof[1])
        self.assertIn("'sequence_num':         2, 'type-id':16843014,", prof[1])
        self.assertIn("'category':'control', 'component':     '0',", prof[2])
        self.assertTrue(prof[2].endswith("]}"))
        # Assets: length line, 48 entries; speed 1 event 14 is the 31st line.
        i = lines.index(HEADERS[6])
        self.assertEqual(lines[i + 1], "Length: 1200, expected 1200")
        self.assertTrue(lines[i + 32].startswith("ASSET [Medium][LongPress]: enable 0, slot 25, gain 1.5,"),
                        lines[i + 32])
        i = lines.index(HEADERS[7])
        self.assertEqual(lines[i + 1:i + 3], zf.hex_dump(bytes(range(0, 20))))

    def test_failed_request_reports_twice_and_later_sections_run(self):
        dev = self.device(fail={("qov", 0xD0): 0xE00002BC})
        p = run(dev, "--gatherall")
        self.assertEqual(p.returncode, 0)
        h = headers(p.stdout)
        self.assertNotIn(HEADERS[2], h)
        self.assertNotIn(HEADERS[3], h)
        self.assertIn(HEADERS[5], h)
        self.assertIn(HEADERS[6], h)
        self.assertEqual(h[-1], HEADERS[-1])
        err = p.stderr.splitlines()
        self.assertEqual(len(err), 2, err)
        self.assertTrue(err[0].startswith("Assertion failed: zelotoollib: Check failed: kr == 0  bail "))
        self.assertTrue(err[0].endswith("(0xe00002bc)"), err[0])
        self.assertTrue(err[1].startswith("Assertion failed: pressmeter: Check failed: kr == 0  bail "))

    def test_stats_failure_hides_its_header(self):
        dev = self.device(fail={("imbra-button", 0xD7): 0xE00002C7, ("imbra-button", 0xD8): 0xE00002C7})
        p = run(dev, "--gatherall")
        h = headers(p.stdout)
        self.assertNotIn(HEADERS[0], h)
        self.assertNotIn(HEADERS[6], h)
        self.assertIn(HEADERS[1], h)
        self.assertEqual(len(p.stderr.splitlines()), 4)

    def test_hid_report_failure_stops_the_reports(self):
        dev = self.device(hid_fail={"0xe1": 0xE00002C0})
        p = run(dev, "--gatherall")
        h = headers(p.stdout)
        self.assertEqual(h[-1], HEADERS[9])  # 0xe1 header printed, then the failure
        self.assertEqual(len(p.stderr.splitlines()), 1)
        self.assertIn("Check failed: result == 0  bail", p.stderr)

    def test_missing_services(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.write()
        p = run(dev, "--gatherall")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(headers(p.stdout), [HEADERS[1], HEADERS[5]])
        self.assertIn("Check failed: service bail", p.stderr)

    def test_twice_and_command_line(self):
        dev = self.device()
        p = run(dev, "--gatherall", "--gatherall")
        self.assertEqual(headers(p.stdout), HEADERS + HEADERS)
        p = run(dev)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
        for args in (["--help"], ["-b"], ["-f", "x"], ["--bogus"]):
            p = run(dev, *args)
            self.assertEqual(p.returncode, 1, args)
            self.assertEqual(p.stderr, "usage: %s [--gatherall]\n" % TOOL)
        p = run(dev, "--gatherall", "-b")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(headers(p.stdout), HEADERS)

    def test_short_replies_never_read_past(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        entries = zf.coprocessor()
        entries[0]["properties"]["replies"]["0xd7"] = b"\x01" * 10
        entries[0]["properties"]["replies"]["0xd8"] = b"\x01" * 30
        for e in entries:
            dev.add_entry(e)
        dev.write()
        p = run(dev, "--gatherall")
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        i = lines.index(HEADERS[0])
        self.assertEqual(lines[i + 3], "short reply: 10 bytes, expected 282")
        i = lines.index(HEADERS[6])
        self.assertEqual(lines[i + 1], "Length: 30, expected 1200")
        self.assertTrue(lines[i + 2].startswith("ASSET [Slow][SingleDown]"))
        self.assertEqual(lines[i + 3], HEADERS[7])


if __name__ == "__main__":
    sys.argv[1:] = []
    import skipmain
    skipmain.main()