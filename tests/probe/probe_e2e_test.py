"""End-to-end: probectl drives the probe client library against the probesim program over
real sockets on 127.0.0.1, in a simulated device directory."""
import os
import plistxml
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from devdir import DeviceDir

BUILD = os.environ["ORVANE_BUILD_DIR"]
PROBESIM = os.path.join(BUILD, "devices/probesim/probesim")
PROBECTL = os.path.join(BUILD, "tests/support/probectl/probectl")


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Sim:
    """A probesim process with a scenario; ports come back through the ready file."""

    def __init__(self, scenario, workdir):
        self.dir = workdir
        path = os.path.join(workdir, "scenario-%d.plist" % id(self))
        with open(path, "wb") as f:
            plistxml.dump(scenario, f)
        self.ready = path + ".ready"
        self.proc = subprocess.Popen([PROBESIM, path, self.ready])
        deadline = time.time() + 20
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("probesim did not start")
            time.sleep(0.02)
        with open(self.ready) as f:
            self.ports = dict(kv.split("=") for kv in f.read().split())
        self.ports = {k: int(v) for k, v in self.ports.items()}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)


def probe(**kw):
    p = {"type": 6, "serial": 0x12, "serial-hi": 0x34, "chips": [{"preset": "apb-first"}]}
    p.update(kw)
    return p


class ProbeEndToEnd(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.dev.__enter__()
        self.dev.write()
        self.tmp = tempfile.mkdtemp()
        self.sims = []
        self.env = self.dev.env(time_scale=1)
        for k in ("ORVANE_PROBE_MAP_PORT", "ORVANE_PROBE_DAEMON_PORT", "ORVANE_PROBE_ETHERNET_PORT"):
            self.env[k] = str(closed_port())

    def tearDown(self):
        for s in self.sims:
            s.stop()
        self.dev.__exit__(None, None, None)
        subprocess.run(["rm", "-rf", self.tmp])

    def sim(self, scenario):
        s = Sim(scenario, self.tmp)
        self.sims.append(s)
        return s

    def ctl(self, *args, stdin=None, env=None):
        return subprocess.run([PROBECTL] + list(args), input=stdin, capture_output=True,
                              text=True, env=env or self.env, timeout=60)

    def test_direct_port_and_names(self):
        s = self.sim({"probes": [probe(firmware=0x8203)]})
        r = self.ctl("127.0.0.1:%d" % s.ports["device0"], "connect")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("connected to TaborSWD-340012 (firmware 2.3)", r.stdout)

    def test_incompatible_protocol(self):
        s = self.sim({"probes": [probe(**{"protocol-major": 2})]})
        r = self.ctl("127.0.0.1:%d" % s.ports["device0"], "connect")
        self.assertEqual(r.returncode, 14, r.stdout + r.stderr)
        self.assertIn("protocol version 2.0 not compatible", r.stderr)

    def test_map_server_list_match_and_kick_answers(self):
        s = self.sim({"ports": {"map": 0},
                      "probes": [probe(), probe(serial=0x77, busy=True)]})
        self.env["ORVANE_PROBE_MAP_PORT"] = str(s.ports["map"])
        r = self.ctl("127.0.0.1", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "TaborSWD-340012 Idle %d" % s.ports["device0"])
        self.assertEqual(lines[1], "TaborSWD-340077 Busy %d" % s.ports["device1"])
        r = self.ctl("127.0.0.1:340012", "connect")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("TaborSWD-340012", r.stdout)
        # The busy probe: "n" refuses, "x" asks again, "y" kicks.
        r = self.ctl("--prompt", "127.0.0.1:340077", "connect", stdin="n\n")
        self.assertEqual(r.returncode, 16, r.stdout + r.stderr)
        r = self.ctl("--prompt", "127.0.0.1:340077", "connect", stdin="x\ny\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Please answer y=yes or n=no.", r.stdout)
        self.assertEqual(r.stdout.count("Kick off the current process using probe TaborSWD-340077?"), 2)

    def test_single_port_daemon(self):
        s = self.sim({"ports": {"daemon": 0}, "probes": [probe()]})
        self.env["ORVANE_PROBE_DAEMON_PORT"] = str(s.ports["daemon"])
        r = self.ctl("127.0.0.1", "ping", "64")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ping ok", r.stdout)

    def test_scenario_faults(self):
        s = self.sim({"probes": [probe(faults=[
            {"kind": "status", "code": 0x8001, "value": 0x8003, "count": 1},
            {"kind": "silence", "code": 0x8000, "count": 1}])]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        r = self.ctl(host, "connect")
        self.assertEqual(r.returncode, 36, r.stderr)
        self.assertIn("Unable to get version info", r.stderr)
        # Silence: the 30 s command time-out (and the disconnect's after it) expires, so only
        # this run is compressed; the others run at scale 1, where no bound expires on a busy
        # host.
        r = self.ctl(host, "ping", "8", env=dict(self.env, ORVANE_TIME_SCALE="100"))
        self.assertEqual(r.returncode, 12, r.stderr)
        self.assertEqual(self.ctl(host, "ping", "8").returncode, 0)

    def test_malformed_scenario(self):
        bad = os.path.join(self.tmp, "bad.plist")
        for text in (b"not a plist", b"<?xml version='1.0'?><plist version='1.0'><array/></plist>"):
            with open(bad, "wb") as f:
                f.write(text)
            r = subprocess.run([PROBESIM, bad], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 1)
            self.assertIn("probesim:", r.stderr)

    def test_ethernet_fallback(self):
        s = self.sim({"ports": {"ethernet": 0}, "probes": [probe()]})
        self.env["ORVANE_PROBE_ETHERNET_PORT"] = str(s.ports["ethernet"])
        r = self.ctl("127.0.0.1", "connect")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_memory_romtable_i2c_meta(self):
        s = self.sim({"probes": [probe()]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        r = self.ctl(host, "memory", "write", "0x20000001", "a1b2c3d4e5")
        self.assertEqual(r.returncode, 0, r.stderr)
        # One connection per run: the simulated target keeps its memory.
        r = self.ctl(host, "memory", "read", "0x20000000", "8", "1")
        self.assertEqual(r.stdout.strip(), "00a1b2c3d4e50000", r.stderr)
        r = self.ctl(host, "romtable")
        self.assertEqual(r.returncode, 0, r.stderr)
        for text in ("ROMTABLE (dbgbase=0xe00ff000)", "DBGCOMPONENT: name=(null), base=0xe000e000",
                     "Component ID read fail for 0xe0100000", "ROMTABLE (nest=1)",
                     "GENERICIP: name=(null), base=0xe0102000"):
            self.assertIn(text, r.stdout)
        self.assertEqual(self.ctl(host, "i2c", "poll", "0x57").returncode, 0)
        self.assertEqual(self.ctl(host, "i2c", "poll", "0x20").returncode, 18)
        r = self.ctl(host, "meta", "3", "read", "0x100", "300")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.split()), 300)

    def test_cpu_record_of_a_powered_down_core(self):
        s = self.sim({"probes": [probe()]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        # The simulated chip's debug component at 0xE0100000 is powered down: the named core
        # gets a placeholder record that reads as powered off. The chip's Cortex-M system
        # control space was made a core of its own by the exploration.
        r = self.ctl(host, "cpu", "core0", "0xE0100000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip().splitlines(), ["cpu 0 CPU0 Run", "cpu 1 core0 PowerOff"])

    def test_arm11_core_debug_over_jtag_through_probectl(self):
        s = self.sim({"probes": [probe(mode=1, chips=[{"preset": "arm11-core"}])]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        r = self.ctl(host, "explore")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("chip 0 idcode 0x07B76F0F kind 8", r.stdout.splitlines())
        # NOP; ADD r2,r2,#1; STR r2,[r3]; B to itself, with a software breakpoint on the store.
        r = self.ctl(host, "core", "halt", "write", "0x9000", "00f020e3012082e2002083e5feffffea",
                     "reg", "15", "0x9000", "reg", "2", "41", "reg", "3", "0x20000",
                     "sw", "0x9008", "4", "resume", "status", "reg", "15", "reg", "2", "unsw", "0",
                     "read", "0x9008", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[lines.index("status SoftwareBreak") + 1:],
                         ["reg 15 = 0x00009008", "reg 2 = 0x0000002a", "unsw 0 ZANDOR_ERR_OK",
                          "002083e5"])
        # A special register (top bit set) is named in hex, not as a negative number.
        r = self.ctl(host, "core", "halt", "reg", "0x80000010")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^reg 0x80000010 = 0x[0-9a-f]{8}$")
        # Registers written back at the restart carry over to the next connection.
        r = self.ctl(host, "core", "halt", "reg", "15", "0x9008", "resume", "halt", "reg", "15",
                     "read", "0x20000", "4", "step")
        self.assertEqual(r.returncode, 22)
        self.assertEqual(r.stdout.splitlines()[-3:],
                         ["reg 15 = 0x0000900c", "2a000000", "step ZANDOR_ERR_NOTSUPPORTED"])

    def test_cortex_m_core_debug_through_probectl(self):
        s = self.sim({"probes": [probe(chips=[{"preset": "cortex-m-core", "cpuid": 0x410FC241}])]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        # NOP; NOP; STR r0,[r1]; BLX r3; B.W to itself, and a BKPT at 0x200.
        r = self.ctl(host, "core", "halt", "write", "0x100", "00bf00bf08609847fff7febf",
                     "write", "0x200", "00be00bf", "reg", "15", "0x100", "reg", "0", "0xcafef00d",
                     "reg", "1", "0x20000040", "reg", "3", "0x201", "step", "reg", "15",
                     "wp", "0x20000040", "4", "1", "resume", "status", "reg", "15",
                     "read", "0x20000040", "4", "unwp", "0", "resume", "status", "reg", "15")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("reg 15 = 0x00000102", lines)
        self.assertEqual(lines[lines.index("status HardwareWatch") + 1:][:2],
                         ["reg 15 = 0x00000106", "0df0feca"])
        self.assertEqual(lines[-2:], ["status HardwareBreak", "reg 15 = 0x00000200"])
        # A fresh connection adopts the hardware breakpoint left armed and runs into it.
        r = self.ctl(host, "core", "halt", "reg", "15", "0x100", "bp", "0x104", "resume", "status")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.ctl(host, "core", "halt", "reg", "15", "0x100", "resume", "status", "reg", "15")
        self.assertEqual(r.stdout.splitlines()[-2:], ["status HardwareBreak", "reg 15 = 0x00000104"])
        # A register the core does not have.
        r = self.ctl(host, "core", "halt", "reg", "16")
        self.assertEqual(r.returncode, 6)

    def test_identified_chip_gets_a_soc_object_in_every_queue_mode(self):
        s = self.sim({"probes": [probe(chips=[{"preset": "cortex-m-core", "cpuid": 0x410FC241, "ahb-first": True}])]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        r = self.ctl(host, "explore")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  soc MiscCortex system bus ap 0", r.stdout.splitlines())
        self.assertIn("  soc cpu CPU0 at 0xE000E000", r.stdout.splitlines())
        # The same session in each queue mode: registers and memory read back, and the
        # breakpoint's slot number comes back except in mode 2, whose caller never sees it.
        for mode in (0, 1, 2):
            r = self.ctl("--queue-mode", str(mode), host, "core", "halt",
                         "write", "0x100", "00bf00bf08609847fff7febf", "reg", "15", "0x100",
                         "reg", "0", "0x%08x" % (0xcafe0000 + mode), "step", "reg", "15",
                         "reg", "0", "bp", "0x104", "bp", "0x106", "unbp", "0", "unbp", "1",
                         "read", "0x100", "4", "status")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertIn("reg 15 = 0x00000102", lines)
            self.assertIn("reg 0 = 0x%08x" % (0xcafe0000 + mode), lines)
            self.assertIn("bp 0x106 -> %d" % (0 if mode == 2 else 1), lines)
            self.assertEqual(lines[-2:], ["00bf00bf", "status Halt"])

    def test_eeprom_environment_across_runs(self):
        eedir = os.path.join(self.tmp, "ee")
        os.mkdir(eedir)
        s = self.sim({"probes": [probe(**{"eeprom-dir": eedir})]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        self.assertEqual(self.ctl(host, "eeprom", "1", "set", "board", "rev7").returncode, 0)
        s.stop()
        self.sims.remove(s)
        s = self.sim({"probes": [probe(**{"eeprom-dir": eedir})]})
        r = self.ctl("127.0.0.1:%d" % s.ports["device0"], "eeprom", "1", "get", "board")
        self.assertEqual(r.stdout.strip(), "rev7", r.stderr)
        with open(os.path.join(eedir, "eeprom-56.bin"), "rb") as f:
            img = f.read()
        self.assertEqual(img[:14], b"\x01\x0b\x00board=rev7\x00\x00"[:14])

    def test_log_files_sequence_crash_and_prune(self):
        s = self.sim({"probes": [probe()]})
        host = "127.0.0.1:%d" % s.ports["device0"]
        logs = os.path.join(self.dev.root, "logs")
        os.makedirs(logs)
        old = os.path.join(logs, "probehost_2001-02-03_04.05.06.log")
        open(old, "w").write("old\n")
        holders = []
        for i in range(3):
            p = subprocess.Popen([PROBECTL, "--log-dir", "/logs", "--name", "probehost", host,
                                  "hold", "30"], stdout=subprocess.PIPE, text=True, env=self.env)
            self.assertIn("holding", p.stdout.readline())
            holders.append(p)
        names = sorted(os.listdir(logs))
        self.assertFalse(os.path.exists(old), names)  # pruned at the first start
        current = [n for n in names if n.endswith("_current.log")]
        self.assertEqual(current, ["probehost_127.0.0.1_TaborSWD-340012_1_current.log",
                                   "probehost_127.0.0.1_TaborSWD-340012_2_current.log",
                                   "probehost_127.0.0.1_TaborSWD-340012_current.log",
                                   "probehost_1_current.log", "probehost_2_current.log",
                                   "probehost_current.log"])
        holders[1].kill()
        holders[1].wait()
        for p in (holders[0], holders[2]):
            p.terminate()
            p.wait()
        # The next run renames the files nobody holds any more.
        r = self.ctl("--log-dir", "/logs", "--name", "probehost", host, "connect")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = os.listdir(logs)
        self.assertTrue(any("_1_crash_" in n for n in names), names)
        with open(os.path.join(logs, [n for n in names if "TaborSWD-340012_1_crash_" in n][0])) as f:
            text = f.read()
        self.assertIn("Connected to Probe Device Server [Log File", text)


if __name__ == "__main__":
    import skipmain
    skipmain.main()