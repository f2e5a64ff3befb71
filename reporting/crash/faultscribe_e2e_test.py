"""End-to-end tests of faultscribe with real crashing processes.

Crashers (tests/crash/crasher) run under exception_supervisor, which holds each fatal
signal and sends the exception message to a running `faultscribe -r /reports`. The
reports are checked against the crasher's own build-id (readelf -n) and, for a live
process, against gdb's view of the same threads. Requests go through the request service
from a Python client speaking the service framing (4-byte big-endian length + property
list on a Unix SOCK_SEQPACKET socket)."""
import glob
import json
import os
import plistlib
import plistxml
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

from devdir import DeviceDir

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
FAULTSCRIBE = os.path.join(BUILD, "reporting/crash/faultscribe")
SUPERVISOR = os.path.join(BUILD, "platform/exception/exception_supervisor")
CRASHER = os.path.join(BUILD, "tests/crash/crasher")
EXCEPTION_CRASHER = os.path.join(BUILD, "tests/crash/exception_crasher")


def ptrace_permitted():
    r = subprocess.run([SUPERVISOR, "/bin/true"], capture_output=True)
    return r.returncode == 0


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return m.group(1) if m else None


def send(sock, d):
    body = plistlib.dumps(d, fmt=plistlib.FMT_BINARY)
    sock.send(struct.pack(">I", len(body)) + body)


def recv(sock, timeout=60):
    sock.settimeout(timeout)
    pkt = sock.recv(1 << 22)
    (n,) = struct.unpack(">I", pkt[:4])
    assert n == len(pkt) - 4
    return plistlib.loads(pkt[4:])


def wait_for(pred, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


class Base(unittest.TestCase):
    def setUp(self):
        if not ptrace_permitted():
            self.skipTest("ptrace is not permitted on this machine: the exception supervisor cannot run")
        self.dev = DeviceDir().write()
        self.dev.capabilities["InternalBuild"] = True
        self.dev.write()
        with open(self.dev.host("preferences.plist"), "wb") as f:
            plistxml.dump({"com.tavix.Faultlogs": {"SymbolicateCrashes": True}}, f)
        self.env = self.dev.env(time_scale=100)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.dev.close()

    def start(self, args):
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def service_path(self, name):
        return self.dev.host("/var/run/services/" + name)

    def connect(self, name):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(self.service_path(name))
        return s

    def start_server(self):
        if os.path.exists(self.service_path("com.tavix.faultscribe")):
            os.remove(self.service_path("com.tavix.faultscribe"))
        fs = self.start([FAULTSCRIBE, "-r", "/reports"])
        self.assertTrue(wait_for(lambda: os.path.exists(self.service_path("com.tavix.faultscribe"))))
        return fs

    def reports(self, pattern="/reports/*.ips"):
        return sorted(glob.glob(self.dev.host(pattern)))

    def notifications(self):
        try:
            with open(self.dev.host("/var/log/notifications.log")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def read_report(self, path):
        with open(path) as f:
            header = json.loads(f.readline())
            return header, f.read()


CASES = [
    # mode, signal, exception line, subtype/codes text, function in the crashed thread
    ("null", signal.SIGSEGV, "Exception Type:  EXC_BAD_ACCESS (SIGSEGV)",
     "Exception Subtype: KERN_INVALID_ADDRESS at 0x00000000", "crasher_write_null"),
    ("abort", signal.SIGABRT, "Exception Type:  EXC_SOFTWARE (SIGABRT)",
     "Exception Codes: 0x0000000000010003, 0x0000000000000006", "crasher_do_abort"),
    ("ill", signal.SIGILL, "Exception Type:  EXC_BAD_INSTRUCTION (SIGILL)",
     "Exception Codes: 0x0000000000000001, 0x0000", "crasher_illegal"),
    ("div", signal.SIGFPE, "Exception Type:  EXC_ARITHMETIC (SIGFPE)",
     "Exception Codes: 0x0000000000000001, 0x0000", "crasher_divide"),
    ("thread3", signal.SIGSEGV, "Exception Type:  EXC_BAD_ACCESS (SIGSEGV)",
     "Exception Subtype: KERN_INVALID_ADDRESS at 0x00000000", "crasher_write_null"),
]


class Crashes(Base):
    def test_each_crasher_dies_by_its_signal_and_gets_its_report(self):
        bid = build_id(CRASHER)
        self.assertTrue(bid)
        for mode, sig, type_line, code_text, func in CASES:
            with self.subTest(mode=mode):
                for f in self.reports():
                    os.remove(f)
                fs = self.start_server()
                r = subprocess.run([SUPERVISOR, CRASHER, mode], env=self.env, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, -sig, r.stderr)
                self.assertEqual(fs.wait(timeout=60), 0)
                files = self.reports()
                self.assertEqual(len(files), 1)
                header, text = self.read_report(files[0])
                self.assertEqual(header["problem_type"], "crash")
                self.assertEqual(header["name"], "crasher")
                self.assertIn(type_line, text)
                self.assertIn(code_text, text)
                m = re.search(r"Triggered by Thread:  (\d+)", text)
                self.assertTrue(m, text)
                n = int(m.group(1))
                thread = text.split("Thread %d Crashed:\n" % n, 1)[1].split("\n\n", 1)[0]
                self.assertIn(func, thread)
                if mode == "thread3":
                    self.assertIn("Thread %d name:  worker-3\nThread %d Crashed:" % (n, n), text)
                images = text.split("Binary Images:\n", 1)[1].split("\n\n", 1)[0]
                line = [l for l in images.splitlines() if l.endswith(" " + CRASHER)]
                self.assertEqual(len(line), 1, images)
                self.assertIn("<%s>" % bid[:32], line[0])
                self.assertTrue(text.rstrip().endswith("EOF"))
                note = self.notifications()[-1]
                self.assertEqual(note["name"], "com.tavix.faultscribe.crash")
                self.assertEqual(note["userInfo"]["logfiles"],
                                 ["/reports/" + os.path.basename(files[0])])

    def test_gpu_event_does_not_end_the_server(self):
        fs = self.start_server()
        event = plistlib.dumps({"process_name": "render", "signature": "hang"}, fmt=plistlib.FMT_BINARY)
        s = self.connect("com.tavix.faultscribe")
        send(s, {"id": 1091, "body": struct.pack("<II", 101, len(event)) + event})
        s.close()
        self.assertTrue(wait_for(lambda: self.reports("/var/mobile/Library/Logs/Faultlogs/gpuEvent-render-*.ips")))
        time.sleep(0.3)  # past the server's start-up pause (10 s at time scale 100)
        self.assertIsNone(fs.poll())  # a GPU event is not counted: the server waits on
        r = subprocess.run([SUPERVISOR, CRASHER, "null"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, -signal.SIGSEGV)
        self.assertEqual(fs.wait(timeout=60), 0)
        self.assertEqual(len(self.reports()), 1)
        header, body = self.read_report(self.reports("/var/mobile/Library/Logs/Faultlogs/gpuEvent-*.ips")[0])
        self.assertEqual(header["problem_type"], "gpu_event")
        self.assertEqual(json.loads(body)["signature"], "hang")

    def test_gpu_event_with_tracing_snapshot(self):
        with open(self.dev.host("preferences.plist"), "wb") as f:
            plistxml.dump({"com.tavix.Faultlogs": {"includeVrillaWithGPUEvents": True}}, f)
        self.dev.install("reporting/crash/libtest_vrilla.so", "/usr/lib/libvrilla.dylib")
        fs = self.start_server()
        event = plistlib.dumps({"process_name": "render"}, fmt=plistlib.FMT_BINARY)
        s = self.connect("com.tavix.faultscribe")
        send(s, {"id": 1091, "body": struct.pack("<II", 101, len(event)) + event})
        s.close()
        self.assertTrue(wait_for(lambda: self.reports("/var/mobile/Library/Logs/Faultlogs/gpuEvent-render-*.ips")))
        header, body = self.read_report(self.reports("/var/mobile/Library/Logs/Faultlogs/gpuEvent-render-*.ips")[0])
        path = json.loads(body)["vrilla_pathname"]
        self.assertTrue(path.startswith("/var/root/Library/Logs/vrilla/gpuEvent-render-"))
        self.assertTrue(wait_for(lambda: os.path.exists(self.dev.host(path))))
        self.assertTrue(wait_for(lambda: open(self.dev.host(path)).read() == "vrilla trace\n"))
        with open(self.dev.host("/var/log/system.log")) as f:
            self.assertTrue(wait_for(lambda: "Succesfully saved vrilla output to " + path in open(self.dev.host("/var/log/system.log")).read()))
        fs.kill()

    def test_socket_handed_over_by_socket_activation(self):
        path = self.service_path("com.tavix.faultscribe")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # The activator passes on only the environment named with -E.
        act = self.start(["systemd-socket-activate", "--seqpacket", "-l", path, "-E", "ORVANE_ROOT",
                          "-E", "ORVANE_TIME_SCALE", "--fdname=com.tavix.faultscribe", FAULTSCRIBE,
                          "-r", "/reports"])
        self.assertTrue(wait_for(lambda: os.path.exists(path)))
        r = subprocess.run([SUPERVISOR, CRASHER, "null"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, -signal.SIGSEGV)
        self.assertEqual(act.wait(timeout=60), 0)
        self.assertEqual(len(self.reports()), 1)

    def test_crash_annotations(self):
        fs = self.start_server()
        subprocess.run([SUPERVISOR, CRASHER, "annotated"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        info = text.split("Application Specific Information:\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(info.splitlines(), ["annotated: the reason for this crash", "Abort Cause 7"])
        self.assertIn("__crash_info message of crasher at 0x10 is not readable; ignored", text)

    def test_corpse_delivered_at_exit(self):
        fs = self.start_server()
        r = subprocess.run([SUPERVISOR, "--corpse", CRASHER, "thread3"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, -signal.SIGSEGV, r.stderr)
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        self.assertIn("Exception Type:  EXC_BAD_ACCESS (SIGSEGV)", text)
        self.assertIn("Code Type:           X86-64 (Native)" if os.uname().machine == "x86_64" else "Code Type:", text)
        m = re.search(r"Triggered by Thread:  (\d+)", text)
        self.assertIn("Thread %s name:  worker-3" % m.group(1), text)
        self.assertIn("crasher_write_null", text)
        self.assertIn("Termination Signal: Segmentation fault: 11\nTermination Reason: Namespace SIGNAL, Code 0xb", text)

    def test_eight_crashes_at_once_give_five_reports(self):
        go = self.dev.host("/tmp/go")
        fs = self.start_server()
        sups = []
        env = dict(self.env, CRASH_GO_FILE=go)
        for _ in range(8):
            p = subprocess.Popen([SUPERVISOR, CRASHER, "threads", "200"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.procs.append(p)
            sups.append(p)
        for p in sups:
            self.assertTrue(p.stdout.readline().startswith("ready"))
        open(go, "w").close()
        for p in sups:
            self.assertEqual(p.wait(timeout=120), -signal.SIGSEGV)
        rc = fs.wait(timeout=120)
        self.assertEqual(rc, 0, fs.stderr.read())
        with open(self.dev.host("/var/log/system.log")) as f:
            limited = [l for l in f if "Too many crashes in rapid succession!" in l]
        # At most five crashes are handled at once; the others are refused with the line.
        # Which crashes overlap depends on the machine's load: on an idle machine all eight
        # arrive together (five reports, three refusals); a loaded one may finish a report
        # before the last crash arrives. Every crash gets exactly one of the two.
        self.assertGreaterEqual(len(self.reports()), 5)
        self.assertEqual(len(self.reports()) + len(limited), 8)

    def test_synthetic_arm_message_prints_the_arm_register_dump(self):
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        fs = self.start_server()
        words = [0x1000 + i for i in range(17)]
        s = self.connect("com.tavix.faultscribe")
        send(s, {"id": 2407, "exception": 1, "codes": [1, 0x10], "flavor": 1,
                 "state": struct.pack("<17I", *words), "pid": pid, "tid": pid, "signal": 11})
        self.assertEqual(recv(s)["result"], 0)
        s.close()
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        self.assertIn("Exception Subtype: KERN_INVALID_ADDRESS at 0x00000010", text)
        self.assertIn("Thread 0 crashed with ARM Thread State (32-bit):\n"
                      "    r0: 0x00001000    r1: 0x00001001      r2: 0x00001002      r3: 0x00001003\n", text)
        self.assertIn("  cpsr: 0x00001010", text)
        self.assertIsNone(live.poll())

    def test_resource_report_carries_the_microstackshots_of_the_process(self):
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        with open("/proc/%d/maps" % pid) as f:
            start = min(int(l.split("-")[0], 16) for l in f if l.rstrip().endswith(" " + CRASHER))
        pc = start + 0x1234

        def thread(tid, kern, user):
            rec = bytearray(316)
            struct.pack_into("<III", rec, 0, 0xFEEDFACE, len(kern), len(user))
            struct.pack_into("<Q", rec, 28, tid)
            rec[68] = 3
            return bytes(rec) + b"".join(struct.pack("<Q", a) for a in kern + user)

        def task(p):
            rec = bytearray(293)
            struct.pack_into("<Ii", rec, 0, 0xDECAFBAD, p)
            return bytes(rec)

        def sample(t):
            rec = bytearray(27)
            struct.pack_into("<IIQ", rec, 0, 0x31C54011, 0, t)
            return bytes(rec)

        buf = b""
        for t in (1700000000, 1700000060):
            buf += sample(t) + task(pid) + thread(pid, [0xffffff8000001000], [pc, 0x10, 0x20])
            buf += task(pid + 1) + thread(7, [], [0x99, 0x10, 0x20, 0x30])
        # Both later buffers are larger than the report's first ask of 16 KiB: it asks again.
        zeros = b"\0" * 40000
        os.makedirs(self.dev.host("/var/db"), exist_ok=True)
        fs = self.start_server()
        s = self.connect("com.tavix.faultscribe")
        send(s, {"id": 2407, "exception": 11, "codes": [(1 << 61) | (50 << 7) | 90, 95], "flavor": 5,
                 "state": b"", "pid": pid, "tid": pid, "signal": 0})
        s.close()
        # No buffer yet: first a report without the section.
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        self.assertNotIn("Microstackshots:", text)
        for f in self.reports():
            os.remove(f)
        with open(self.dev.host("/var/db/microstackshots.bin"), "wb") as f:
            f.write(buf + zeros)
        fs = self.start_server()
        s = self.connect("com.tavix.faultscribe")
        send(s, {"id": 2407, "exception": 11, "codes": [(1 << 61) | (50 << 7) | 90, 95], "flavor": 5,
                 "state": b"", "pid": pid, "tid": pid, "signal": 0})
        s.close()
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        self.assertIn("Microstackshot error: Bad magic 0x0", text)
        self.assertNotIn("Microstackshots:", text)
        for f in self.reports():
            os.remove(f)
        with open(self.dev.host("/var/db/microstackshots.bin"), "wb") as f:
            f.write(buf + sample(1700000090) * 1500)
        fs = self.start_server()
        s = self.connect("com.tavix.faultscribe")
        send(s, {"id": 2407, "exception": 11, "codes": [(1 << 61) | (50 << 7) | 90, 95], "flavor": 5,
                 "state": b"", "pid": pid, "tid": pid, "signal": 0})
        s.close()
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        section = text.split("Microstackshots: 2 (from ", 1)[1].split("\n\n", 1)[0].splitlines()
        self.assertEqual(section[1:], ["  2 crasher %#x + %d [%#x]" % (start, pc - start, pc),
                                       "   *2 ??? [0xffffff8000001000]"], text)
        self.assertLess(text.index("Microstackshots:"), text.index("Binary Images:"))
        self.assertIsNone(live.poll())

    def test_uncaught_exception_prints_the_last_exception_backtrace(self):
        fs = self.start_server()
        r = subprocess.run([SUPERVISOR, EXCEPTION_CRASHER], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, -signal.SIGABRT, r.stderr)
        self.assertEqual(fs.wait(timeout=60), 0)
        header, text = self.read_report(self.reports()[0])
        self.assertIn("Exception Type:  EXC_SOFTWARE (SIGABRT)", text)
        line = text.split("Last Exception Backtrace:\n", 1)[1].split("\n", 1)[0]
        self.assertRegex(line, r"^\((0x[0-9a-f]+ )+\)$")
        # The recorded return addresses less 4 lie in the calls of the raising stack: an
        # independent symbolizer names them, innermost first.
        images = text.split("Binary Images:\n", 1)[1].split("\n\n", 1)[0]
        mine = [l for l in images.splitlines() if l.endswith(" " + EXCEPTION_CRASHER)]
        self.assertEqual(len(mine), 1, images)
        start = int(mine[0].split()[0], 16)
        addrs = [int(a, 16) for a in re.findall(r"0x[0-9a-f]+", line)]
        own = ["%#x" % (a - start) for a in addrs if a >= start and a - start < 1 << 30]
        names = subprocess.run(["addr2line", "-f", "-e", EXCEPTION_CRASHER] + own,
                               capture_output=True, text=True).stdout.splitlines()[0::2]
        self.assertEqual(names[:3], ["exception_crasher_inner", "exception_crasher_outer", "main"], line)
        self.assertLess(text.index("Last Exception Backtrace:"), text.index("Thread 0"))
        # A crash without a raised exception has no such section.
        for f in self.reports():
            os.remove(f)
        fs = self.start_server()
        subprocess.run([SUPERVISOR, CRASHER, "abort"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(fs.wait(timeout=60), 0)
        self.assertNotIn("Last Exception Backtrace:", self.read_report(self.reports()[0])[1])

    def test_bundle_and_application_registry_data(self):
        app = "/Applications/Crasher.app/crasher"
        self.dev.install_file(CRASHER, app, mode=0o755)
        with open(self.dev.host("/Applications/Crasher.app/Info.plist"), "wb") as f:
            plistxml.dump({"BundleIdentifier": "com.example.crasher", "YkBundleVersion": "42",
                           "YkBundleShortVersionString": "1.2"}, f)
        # The same program outside a bundle directory has no bundle.
        self.dev.install_file(CRASHER, "/usr/bin/crasher", mode=0o755)
        rows = [
            # registry, program, report file suffix, first party, identifier line, extra header keys
            (None, app, ".ips", True, "com.example.crasher", {}),
            ({"com.example.crasher": {"ApplicationType": "User", "ItemID": 123, "VendorID": "V-1"}},
             app, ".ips", False, "com.example.crasher", {"adam_id": 123}),
            ({"com.example.crasher": {"ApplicationType": "Hidden"}}, app, ".ips", True,
             "com.example.crasher", {}),
            ({"com.example.crasher": {"ApplicationType": "System", "ItemID": 5}}, app, ".ips", True,
             "com.example.crasher", {"adam_id": 5}),
            ({"com.example.crasher": {"ContainingBundle": "com.example.host"},
              "com.example.host": {"ApplicationType": "User", "VendorID": "V-2", "CohortMetadata": "c7",
                                   "Entitlements": {"beta-reports-active": True}}},
             app, ".ips.beta", False, "com.example.crasher", {"is_beta": True, "app_cohort": "c7"}),
            ({"com.example.crasher": {"ApplicationType": "User"}}, "/usr/bin/crasher", ".ips", True,
             "crasher", {}),
        ]
        for registry, program, suffix, first_party, ident, extra in rows:
            with self.subTest(registry=registry, program=program):
                for f in glob.glob(self.dev.host("/reports/*")):
                    os.remove(f)
                if registry is None:
                    if os.path.exists(self.dev.host("/applications.plist")):
                        os.remove(self.dev.host("/applications.plist"))
                else:
                    with open(self.dev.host("/applications.plist"), "wb") as f:
                        plistxml.dump(registry, f)
                fs = self.start_server()
                r = subprocess.run([SUPERVISOR, self.dev.host(program), "null"], env=self.env,
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, -signal.SIGSEGV, r.stderr)
                self.assertEqual(fs.wait(timeout=60), 0)
                files = self.reports("/reports/*" + suffix)
                self.assertEqual(len(files), 1, glob.glob(self.dev.host("/reports/*")))
                header, text = self.read_report(files[0])
                self.assertIn("Identifier:          %s\n" % ident, text)
                if program == app:
                    self.assertIn("Version:             42 (1.2)\n", text)
                    self.assertEqual(header["bundleID"], "com.example.crasher")
                    self.assertEqual(header["build_version"], "42")
                    self.assertEqual(header["app_version"], "1.2")
                else:
                    self.assertIn("Version:             ???\n", text)
                    self.assertNotIn("bundleID", header)
                self.assertIs(header["is_first_party"], first_party)
                for k, v in extra.items():
                    self.assertEqual(header[k], v)
                if "adam_id" not in extra:
                    self.assertNotIn("adam_id", header)
                if suffix == ".ips.beta":
                    self.assertIn("Beta Identifier:     V-2\nHardware Model:", text)
                    self.assertIn("Beta:                YES\n", text)

    def test_a_crash_of_the_reporter_is_reported_by_the_safety_net(self):
        ports = self.dev.host("/var/run/crash-ports.plist")

        def entries():
            try:
                with open(ports, "rb") as f:
                    return plistlib.load(f)
            except (FileNotFoundError, plistlib.InvalidFileException):
                return {}

        # Without a safety net the look-up fails and the reporter sets no crash port.
        def logged(text):
            try:
                with open(self.dev.host("/var/log/system.log")) as f:
                    return text in f.read()
            except FileNotFoundError:
                return False

        alone = self.start([SUPERVISOR, FAULTSCRIBE, "-r", "/reports"])
        self.assertTrue(wait_for(lambda: logged("bootstrap_look_up() failed to find "
                                                "com.tavix.faultscribe.SafetyNet with status (2: ")))
        self.assertEqual(entries(), {})
        alone.kill()
        alone.wait()
        os.remove(self.service_path("com.tavix.faultscribe"))
        net = self.start([FAULTSCRIBE, "-s", "-r", "/reports"])
        self.assertTrue(wait_for(lambda: os.path.exists(self.service_path("com.tavix.faultscribe.SafetyNet"))))
        self.assertEqual(entries(), {})  # the safety net has no crash port of its own
        sup = self.start([SUPERVISOR, FAULTSCRIBE, "-r", "/reports"])
        self.assertTrue(wait_for(lambda: entries()))
        (pid, entry), = entries().items()
        self.assertEqual(entry["service"], "com.tavix.faultscribe.SafetyNet")
        with open("/proc/%s/status" % pid) as f:
            self.assertIn("PPid:\t%d\n" % sup.pid, f.read())
        os.kill(int(pid), signal.SIGABRT)
        self.assertEqual(sup.wait(timeout=60), -signal.SIGABRT)
        self.assertEqual(net.wait(timeout=60), 0)
        files = self.reports()
        self.assertEqual(len(files), 1)
        header, text = self.read_report(files[0])
        self.assertEqual(header["name"], "faultscribe")
        self.assertIn("Process:             faultscribe [%s]" % pid, text)
        self.assertIn("Exception Type:  EXC_SOFTWARE (SIGABRT)", text)

    def test_malformed_exception_messages(self):
        # A malformed message ends the server (it lowers a busy value it never raised), so
        # each one gets a fresh server.
        for msg, expect in [
            ({"id": 2407, "exception": 1, "pid": 1, "codes": [1, 2, 3], "state": b""}, -304),
            ({"id": 2407, "exception": 1, "pid": 1, "codes": [1], "state": b"\0" * 580}, -304),
            ({"id": 4242, "exception": 1, "pid": 1, "codes": [1], "state": b""}, -303),
        ]:
            fs = self.start_server()
            s = self.connect("com.tavix.faultscribe")
            send(s, msg)
            self.assertEqual(recv(s)["result"], expect)
            s.close()
            self.assertEqual(fs.wait(timeout=30), 0)


class Requests(Base):
    def start_requests(self, name="com.tavix.faultscribe.SimulateCrash"):
        self.start([FAULTSCRIBE, name])
        self.assertTrue(wait_for(lambda: os.path.exists(self.service_path(name))))

    def request(self, d, name="com.tavix.faultscribe.SimulateCrash"):
        s = self.connect(name)
        send(s, d)
        r = recv(s, timeout=120)
        s.close()
        return r

    def test_simulated_crash_of_a_live_process_agrees_with_gdb(self):
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        self.start_requests()
        r = self.request({"operation": 1, "PID": pid, "caller": "e2e", "description": "checking",
                          "exception_code": 0x8badf00d})
        self.assertEqual(r, {"result": True})
        files = self.reports("/var/mobile/Library/Logs/Faultlogs/*.ips")
        self.assertEqual(len(files), 1)
        header, text = self.read_report(files[0])
        self.assertIn("Exception Note:  SIMULATED (this is NOT a crash) requested by e2e", text)
        self.assertIn("Exception Type:  00000020", text)
        self.assertIn("No thread state (register information) available", text)
        ours = re.findall(r"Thread (\d+) name:  (\S+)\nThread \d+:\n0 +\S+\s+(0x[0-9a-f]+) (\w+)", text)
        self.assertEqual(len(ours), 4, text)
        self.assertEqual(live.poll(), None)  # still running after the report
        g = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "info threads",
                            "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
        names = re.findall(r'^\*?\s+\d+\s+Thread 0x[0-9a-f]+ \(LWP \d+\) "([^"]+)"', g.stdout, re.M)
        # gdb names the innermost functions by its own choice among aliases (pause and
        # __libc_pause are one address), so the innermost frames are compared by address
        # and by the name's stem.
        inner = re.findall(r"^#0\s+(0x[0-9a-f]+) in (\w+)", g.stdout, re.M)
        self.assertEqual(len(names), 4, g.stdout)
        self.assertEqual(sorted(n for _, n, _, _ in ours), sorted(names))
        self.assertEqual(sorted(int(a, 16) for _, _, a, _ in ours), sorted(int(a, 16) for a, _ in inner))
        for (_, _, _, f), (_, gf) in zip(sorted(ours, key=lambda t: t[2]), sorted(inner)):
            self.assertTrue(gf.endswith(f), (f, gf))

    def test_diagnostic_tools_are_limited_and_inherit_no_descriptors(self):
        with open(self.dev.host("preferences.plist"), "wb") as f:
            # Device seconds at time scale 100: 500 is 5 s of host time, room enough for the
            # quick tool on a loaded machine while the sleeping one still runs out.
            plistxml.dump({"com.tavix.Faultlogs": {"SymbolicateCrashes": True, "ExcDiagToolTimeout": 500}}, f)
        os.makedirs(self.dev.host("/usr/bin"), exist_ok=True)
        tools = {"regionwalk": "#!/bin/sh\necho \"args $*\"\nls -l /proc/$$/fd | grep -c socket\n",
                 "pilecount": "#!/bin/sh\nexec sleep 60\n"}
        for name, body in tools.items():
            with open(self.dev.host("/usr/bin/" + name), "w") as f:
                f.write(body)
            os.chmod(self.dev.host("/usr/bin/" + name), 0o755)
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        self.start_requests()
        start = time.time()
        r = self.request({"operation": 1, "PID": pid, "caller": "e2e", "description": "tools",
                          "exception_code": 0xbace5a1e})
        self.assertEqual(r, {"result": True})
        self.assertLess(time.time() - start, 30)
        header, text = self.read_report(self.reports("/var/mobile/Library/Logs/Faultlogs/*.ips")[0])
        self.assertIn("Diagnostic Output: /usr/bin/regionwalk\nargs --getCorpseFromParent %d\n0\n" % pid, text)
        self.assertIn("Diagnostic Output: /usr/bin/pilecount\nTimeout executing '/usr/bin/pilecount'", text)

    def test_stackshot_purgel_and_memory_reset(self):
        os.makedirs(self.dev.host("/var/db"), exist_ok=True)
        with open(self.dev.host("/var/db/purgel-events.plist"), "wb") as f:
            plistxml.dump({"events": [{"pid": 99999, "name": "victim", "cause": 2, "rpages": 50,
                                       "maxpages": 80}]}, f)
        self.start_requests("com.tavix.faultscribe.Purgel")
        for op, prefix, extra in [(2, "stacks", {"reason": "e2e", "caller": "py"}),
                                  (3, "PurgelEvent", {}),
                                  (4, "SystemMemoryReset", {"reason": "low", "event_code": 7})]:
            with self.subTest(op=op):
                d = dict(extra, operation=op)
                self.assertEqual(self.request(d, "com.tavix.faultscribe.Purgel"), {"result": True})
                files = self.reports("/var/mobile/Library/Logs/Faultlogs/%s-*.ips" % prefix)
                self.assertEqual(len(files), 1)
                header, body = self.read_report(files[0])
                doc = json.loads(body)
                if op == 2:
                    self.assertIn("processByPid", doc)
                    self.assertIn("Requested by py", doc["notes"])
                if op == 3:
                    self.assertEqual(doc["largestProcess"] != "", True)
                    self.assertIn("victim", [p["name"] for p in doc["processes"]])
                if op == 4:
                    self.assertEqual(doc["eventReason"], "low")
        self.assertEqual(self.request({"operation": 5}, "com.tavix.faultscribe.Purgel"), {"result": False})

    def test_memory_graph_tool_runs_instead_when_tasked(self):
        with open(self.dev.host("tasking.plist"), "wb") as f:
            plistxml.dump({"enableMemoryGraph": True}, f)
        os.makedirs(self.dev.host("/usr/bin"), exist_ok=True)
        tools = {"drainwatch": "#!/bin/sh\n[ \"$1\" = --outputGraph ] && echo \"wrote '$2.memgraph'\" || echo \"read $1\"\n",
                 "regionwalk": "#!/bin/sh\necho \"regions of $1\"\n",
                 "pilecount": "#!/bin/sh\necho \"piles of $1\"\n"}
        for name, body in tools.items():
            with open(self.dev.host("/usr/bin/" + name), "w") as f:
                f.write(body)
            os.chmod(self.dev.host("/usr/bin/" + name), 0o755)
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        self.start_requests()
        r = self.request({"operation": 1, "PID": pid, "caller": "e2e", "description": "graph",
                          "exception_code": 0xbace5a1e})
        self.assertEqual(r, {"result": True})
        header, text = self.read_report(self.reports("/var/mobile/Library/Logs/Faultlogs/crasher-*.ips")[0])
        m = re.search(r"wrote '(/var/mobile/Library/Logs/Faultlogs/MemoryGraph_crasher_[0-9-]+-sysmemreset\.memgraph)'", text)
        self.assertTrue(m, text)
        self.assertIn("Diagnostic Output: regionwalk\nregions of %s" % m.group(1), text)
        self.assertIn("Diagnostic Output: pilecount\npiles of %s" % m.group(1), text)
        self.assertIn("Diagnostic Output: drainwatch\nread %s" % m.group(1), text)

    def test_tasking_decides_on_installs_that_are_not_internal(self):
        self.dev.capabilities["InternalBuild"] = False
        self.dev.write()
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        self.start_requests()
        base = {"operation": 1, "PID": pid, "caller": "e2e", "description": "tasking"}
        self.assertEqual(self.request(dict(base, exception_code=0x1234)), {"result": False})
        self.assertEqual(self.request(dict(base, exception_code=0x8badf00d)), {"result": True})
        # A request without a caller is served only when it is about the requester itself.
        self.assertEqual(self.request({"operation": 1, "PID": pid, "description": "x",
                                       "exception_code": 0x8badf00d}), {"result": False})
        self.assertEqual(self.request({"operation": 2, "exception_code": 0xdeadfa11}), {"result": False})
        self.assertEqual(self.request({"operation": 2, "reason": "StopFintrace"}), {"result": True})
        self.assertEqual(len(self.reports("/var/mobile/Library/Logs/Faultlogs/*.ips")), 1)

    def test_requests_from_other_users_are_refused(self):
        os.chmod(self.dev.root, 0o755)
        self.start_requests()
        live = self.start([CRASHER, "live"])
        pid = int(live.stdout.readline().split()[1])
        rd, wr = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(rd)
            try:
                os.setgid(65534)
                os.setuid(65534)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                s.connect(self.service_path("com.tavix.faultscribe.SimulateCrash"))
                send(s, {"operation": 1, "PID": pid, "caller": "x", "description": "y"})
                os.write(wr, json.dumps(recv(s)).encode())
            finally:
                os._exit(0)
        os.close(wr)
        out = os.read(rd, 1000)
        os.waitpid(child, 0)
        self.assertEqual(json.loads(out), {"result": False})
        self.assertEqual(self.reports("/var/mobile/Library/Logs/Faultlogs/*.ips"), [])


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)