"""Quiet success: the container library's trace lines ("function:line: text") of a program
that succeeds stay in its log, /var/log/<program>.log in the device directory, and reach
standard error only with the program's verbose or debug option, or when it fails.

One row per program: (name, the command that succeeds, the same with the verbose option or
None where the program's options are fixed without one, the command that fails, its status,
a trace line the log must hold). velkmigrate and velkflip have their rows in their own tests
(they need their fixtures), velkmake and velkattach theirs too.

The velkharvest row needs a loop device and a FUSE mount (root, /dev/fuse) and is skipped
with the reason otherwise.
"""
import os
import re
import subprocess
import unittest

from devdir import DeviceDir

BUILD = os.path.abspath(os.environ["ORVANE_BUILD_DIR"])
VELKMAKE = os.path.join(BUILD, "container-tools/make/velkmake")
VELKVERIFY = os.path.join(BUILD, "container-tools/check/velkverify")
VELKHARVEST = os.path.join(BUILD, "container-tools/harvest/velkharvest")

TRACE = re.compile(r"(?m)^[A-Za-z_][A-Za-z_0-9]*:[0-9]+: ")


def damage(path):
    """Overwrites the checkpoint areas after block 0: a mount of it fails, tracing why."""
    with open(path, "r+b") as f:
        f.seek(4096)
        f.write(os.urandom(64 * 4096))


class QuietTrace(unittest.TestCase):
    def run_in(self, dev, cmd):
        r = subprocess.run(cmd, env=dev.env(), capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=300)
        return r.returncode, r.stdout + r.stderr

    def check_row(self, dev, name, ok, verbose, failing, status, logged):
        log = dev.host("var/log/%s.log" % name)
        rc, out = self.run_in(dev, ok)
        self.assertEqual(rc, 0, out)
        self.assertIsNone(TRACE.search(out), out)
        with open(log) as f:
            self.assertIn(logged, f.read())
        if verbose:
            rc, out = self.run_in(dev, verbose)
            self.assertEqual(rc, 0, out)
            self.assertIn(logged, out)
        rc, out = self.run_in(dev, failing)
        self.assertEqual(rc, status, out)
        self.assertIsNotNone(TRACE.search(out), out)

    def test_velkverify(self):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.write()
        for name in ("good.img", "bad.img"):
            with open(dev.host(name), "wb") as f:
                f.truncate(64 << 20)
            subprocess.run([VELKMAKE, "-v", "V", "/" + name], env=dev.env(), check=True,
                           capture_output=True)
        damage(dev.host("bad.img"))
        self.check_row(dev, "velkverify", [VELKVERIFY, "/good.img"],
                       [VELKVERIFY, "-d", "/good.img"], [VELKVERIFY, "/bad.img"], 1,
                       "Container cleanly-unmounted flag set.")

    def test_velkharvest(self):
        if not DeviceDir.loop_devices_available() or not os.access("/dev/fuse", os.W_OK):
            self.skipTest("velkharvest mounts a loop device through FUSE: needs root and /dev/fuse")
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.add_disk(1, 64, loop=True)
        dev.add_disk(2, 64, loop=True)
        dev.install("container-tools/attach/velkattach", "/sbin/velkattach")
        os.makedirs(dev.host("out"), exist_ok=True)
        dev.write()
        for disk in ("/dev/disk1", "/dev/disk2"):
            subprocess.run([VELKMAKE, "-v", "Data", disk], env=dev.env(), check=True,
                           capture_output=True)
        damage(os.path.realpath(dev.host("dev/disk2")))
        self.check_row(dev, "velkharvest", [VELKHARVEST, "-d", "disk1", "-o", "/out"], None,
                       [VELKHARVEST, "-d", "disk2", "-o", "/out"], 2,
                       "Container cleanly-unmounted flag set.")


if __name__ == "__main__":
    import skipmain
    skipmain.main()