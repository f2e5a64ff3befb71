"""Progress lines of long work: each program run once with its standard error on a real
pseudo-terminal must draw its updating line ("\\r<what>: ..."), and run again with standard
error on a pipe must write no such line.

The velkharvest row needs a loop device and a FUSE mount (root, /dev/fuse) and is skipped
with the reason otherwise; the other rows need only files.
"""
import os
import select
import shutil
import subprocess
import tempfile
import unittest

from devdir import DeviceDir

BUILD = os.path.abspath(os.environ["ORVANE_BUILD_DIR"])
VELKMAKE = os.path.join(BUILD, "container-tools/make/velkmake")
VELKVERIFY = os.path.join(BUILD, "container-tools/check/velkverify")
VELKHARVEST = os.path.join(BUILD, "container-tools/harvest/velkharvest")
SUVELDEV = os.path.join(BUILD, "tests/support/suveldev/suvel-dev")


def on_terminal(cmd, env=None, timeout=120):
    """Runs cmd with standard output and error on a pseudo-terminal; (status, bytes seen)."""
    master, slave = os.openpty()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    seen = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                p.kill()
                raise AssertionError("no output and no end within %ds: %s" % (timeout, cmd))
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(master)
    return p.wait(timeout=timeout), seen


def on_pipe(cmd, env=None):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout + r.stderr


class ProgressLines(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="progress_e2e.")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def image(self, name, size=64 << 20):
        img = self.path(name)
        with open(img, "wb") as f:
            f.truncate(size)
        return img

    def check(self, rows, env=None):
        for name, make_cmd, line in rows:
            with self.subTest(name):
                status, seen = on_terminal(make_cmd("tty"), env)
                self.assertEqual(status, 0, seen)
                self.assertIn(b"\r" + line, seen)
                self.assertTrue(seen.endswith(b"\r\x1b[K") or b"\r\x1b[K" in seen, seen)
                status, seen = on_pipe(make_cmd("pipe"), env)
                self.assertEqual(status, 0, seen)
                self.assertNotIn(b"\r", seen)
                self.assertNotIn(line, seen)

    def test_file_programs(self):
        old, new = self.path("old"), self.path("new")
        with open(old, "wb") as f:
            f.write(os.urandom(1 << 20))
        with open(new, "wb") as f:
            f.write(open(old, "rb").read()[: 1 << 19] + os.urandom(1 << 19))
        patch = self.path("p")
        subprocess.run(["bsdiff", old, new, patch], check=True)
        checked = self.image("checked.img")
        subprocess.run([VELKMAKE, "-v", "V", checked], check=True, capture_output=True)

        def made(kind):
            return [VELKMAKE, "-v", "V", self.image("made-%s.img" % kind)]

        rows = [
            ("velkmake", made, b"formatting, step: "),
            ("velkverify --newfsck", lambda kind: [VELKVERIFY, "--newfsck", "-n", checked],
             b"checking, objects read: "),
            ("suvel-dev patch apply",
             lambda kind: [SUVELDEV, "patch", "apply", old, self.path("out-" + kind), patch],
             b"patching: "),
        ]
        self.check(rows)
        self.assertEqual(open(self.path("out-tty"), "rb").read(), open(new, "rb").read())

    def test_velkharvest(self):
        if not DeviceDir.loop_devices_available() or not os.access("/dev/fuse", os.W_OK):
            self.skipTest("velkharvest mounts a loop device through FUSE: needs root and /dev/fuse")
        dev = DeviceDir()
        try:
            dev.add_disk(1, 64, loop=True)
            dev.install("container-tools/attach/velkattach", "/sbin/velkattach")
            for d in ("out-tty", "out-pipe"):
                os.makedirs(dev.host(d), exist_ok=True)
            dev.write()
            env = dev.env()
            subprocess.run([VELKMAKE, "-v", "Data", "/dev/disk1"], env=env, check=True,
                           capture_output=True)
            self.check([("velkharvest", lambda kind: [VELKHARVEST, "-d", "disk1", "-o",
                                                      "/out-" + kind], b"harvesting: ")], env)
        finally:
            dev.close()


if __name__ == "__main__":
    import skipmain
    skipmain.main()