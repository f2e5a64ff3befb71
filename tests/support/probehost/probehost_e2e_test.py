"""End-to-end: the probehost program loads the flash-programmer bundles that devdir.py
links into the plug-in directory and programs simulated parts served by the probesim
program over 127.0.0.1."""
import os
import plistxml
import signal
import subprocess
import tempfile
import time
import unittest

from devdir import DeviceDir

BUILD = os.environ["ORVANE_BUILD_DIR"]
PROBESIM = os.path.join(BUILD, "devices/probesim/probesim")
PROBEHOST = os.path.join(BUILD, "tests/support/probehost/probehost")


class Sim:
    def __init__(self, chip, workdir):
        path = os.path.join(workdir, "scenario.plist")
        with open(path, "wb") as f:
            plistxml.dump({"probes": [{"chips": [chip]}]}, f)
        ready = path + ".ready"
        if os.path.exists(ready):
            os.remove(ready)
        self.proc = subprocess.Popen([PROBESIM, path, ready])
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("probesim did not start")
            time.sleep(0.02)
        with open(ready) as f:
            ports = dict(kv.split("=") for kv in f.read().split())
        self.address = "127.0.0.1:%s" % ports["device0"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)


class ProbeHostEndToEnd(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.dev.install_flash_plugins()
        self.work = tempfile.mkdtemp(prefix="probehost-")

    def tearDown(self):
        self.dev.close()
        subprocess.run(["rm", "-rf", self.work], check=False)

    # The bundles' waits and the probe's command time-outs are device seconds: at a high time
    # scale a few slow round trips on a busy host would use them up, so a run goes at host
    # speed unless its point is a bound expiring.
    def run_host(self, chip, *args, size=3001, time_scale=1):
        image = os.path.join(self.work, "image.bin")
        back = os.path.join(self.work, "back.bin")
        data = os.urandom(size)
        with open(image, "wb") as f:
            f.write(data)
        sim = Sim(chip, self.work)
        try:
            r = subprocess.run([PROBEHOST, "--probe", sim.address, "--image", image, "--readback", back,
                                *args], env=self.dev.env(time_scale=time_scale), capture_output=True, text=True, timeout=120)
        finally:
            sim.stop()
        readback = open(back, "rb").read() if os.path.exists(back) else b""
        return r, data, readback

    def test_each_bundle_programs_its_part(self):
        rows = [
            ({"preset": "stm32", "family": "f0", "dev-id": 0x440, "cpuid": 0x410CC200, "flash-size": 0x10000},
             ["--soc", "STM32F0", "--addr", "0x08002000"]),
            ({"preset": "stm32", "family": "l0", "dev-id": 0x427, "cpuid": 0x412FC230, "flash-size": 0x40000},
             ["--soc", "stm32l15xc", "--addr", "0x08002000"]),
            ({"preset": "stm32", "family": "adi", "dev-id": 0x800, "cpuid": 0x412FC230, "flash-size": 0x20000},
             ["--aod", "0", "--addr", "0x2000"]),
            ({"preset": "stm32", "family": "lpc", "dev-id": 0x26013F37, "cpuid": 0x412FC230,
              "flash-size": 0x80000}, ["--soc", "LPC1768", "--addr", "0x2000"]),
            # An F4 whose AHB-AP sits at select 0: identified, so every core operation of the
            # bundle passes through the chip's SoC object.
            ({"preset": "stm32", "family": "f2", "dev-id": 0x413, "flash-size": 0x40000,
              "ahb-first": True}, ["--soc", "STM32F4", "--addr", "0x08004000"]),
        ]
        for chip, args in rows:
            with self.subTest(args=args):
                r, data, back = self.run_host(chip, *args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("verify ok", r.stdout)
                self.assertEqual(back, data)
                # The flasher's class by its readable name, never a mangled one.
                flasher = [l for l in r.stdout.splitlines() if l.startswith("flasher ")]
                self.assertEqual(len(flasher), 1, r.stdout)
                self.assertRegex(flasher[0], r"^flasher [A-Za-z_][A-Za-z0-9_:]*$")

    def test_failed_run_and_unknown_soc(self):
        chip = {"preset": "stm32", "family": "f2", "dev-id": 0x413, "flash-size": 0x40000, "stuck-after": 1}
        r, _, _ = self.run_host(chip, "--soc", "STM32F4", "--addr", "0x08004000", time_scale=100)
        self.assertEqual(r.returncode, 1)
        self.assertIn("writeflash -12 ZANDOR_ERR_TIMEOUT", r.stdout)
        r, _, _ = self.run_host(chip, "--soc", "NOSUCHSOC")
        self.assertEqual(r.returncode, 1)
        self.assertIn("load failed", r.stdout)


if __name__ == "__main__":
    import skipmain
    skipmain.main()