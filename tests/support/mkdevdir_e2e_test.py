"""mkdevdir.py: a device directory made by hand is one the restore daemon runs in."""
import os
import plistlib
import plistxml
import devdir
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
MKDEVDIR = os.path.join(HERE, "mkdevdir.py")
PLUGIN = os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin.tolvar")
TOLVAR = os.path.join(BUILD, "restore/daemon/tolvar")


def mkdevdir(*args):
    return subprocess.run([sys.executable, MKDEVDIR] + list(args), capture_output=True,
                          text=True)


class MkDevDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvane-mkdevdir-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "device")
        self.addCleanup(devdir.release, self.root)

    def load(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return plistlib.load(f)

    def test_layout(self):
        r = mkdevdir(self.root, "--build", BUILD, "--tolvar", "--plugin", PLUGIN,
                     "--nvram", "ota-result=earlier", "--nvram", "empty=",
                     "--bootargs", "tolvar_debug=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), os.path.abspath(self.root))
        for p in ("usr/sbin/nvram", "sbin/reboot", "sbin/halt",
                  "usr/libexec/tolvar/plugins/tolvar_demo_plugin.tolvar"):
            self.assertTrue(os.access(os.path.join(self.root, p), os.X_OK), p)
        with open(os.path.join(self.root, "etc/fstab")) as f:
            self.assertIn("/dev/md0 /", f.read())
        self.assertEqual(self.load("nvram.plist"), {"ota-result": "earlier", "empty": ""})
        self.assertEqual(self.load("sysctl.plist")["kern.bootargs"], "tolvar_debug=1")
        classes = [e["class"] for e in self.load("registry.plist")["entries"]]
        for c in ("RgPlatformExpertDevice", "RgPMU", "TavixUSBDeviceMux", "RgWatchDogTimer"):
            self.assertIn(c, classes)
        # Laid out again over itself: the same directory, nothing doubled.
        self.assertEqual(mkdevdir(self.root, "--build", BUILD).returncode, 0)
        self.assertEqual(self.load("nvram.plist"), {})

    def test_vomo_disk(self):
        self.assertEqual(mkdevdir(self.root, "--build", BUILD, "--vomo").returncode, 0)
        sys.path.insert(0, HERE)
        import vomofixture
        hdr = vomofixture.header(os.path.join(self.root, "dev", "disk0"))
        self.assertEqual([p["name"] for p in hdr["partitions"]],
                         ["System", "Data", "Baseband Data", "Update"])
        self.assertTrue(os.path.islink(os.path.join(self.root, "sbin", "mount")))

    def test_bad_arguments_write_nothing(self):
        cases = [
            ["--nvram", "no-equals-sign"],
            ["--nvram", "=value"],
            ["--plugin", os.path.join(self.dir, "missing.tolvar")],
            ["--build", os.path.join(self.dir, "no-build")],
        ]
        for extra in cases:
            r = mkdevdir(self.root, "--build", BUILD, *extra) if extra[0] != "--build" \
                else mkdevdir(self.root, *extra)
            self.assertEqual(r.returncode, 2, extra)
            self.assertFalse(os.path.exists(self.root), extra)

    def test_tolvar_runs_in_it(self):
        self.assertEqual(mkdevdir(self.root, "--build", BUILD, "--tolvar",
                                  "--plugin", PLUGIN).returncode, 0)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        env = dict(os.environ, ORVANE_ROOT=self.root, ORVANE_TOLVAR_PORT=str(port),
                   ORVANE_TIME_SCALE="100")
        out = open(os.path.join(self.dir, "tolvar.out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen([TOLVAR], env=env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)

        def stop():
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()
        self.addCleanup(stop)
        # Generous host-time bounds: a loaded machine only slows the daemon down.
        deadline = time.time() + 120
        while True:
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=120)
                break
            except OSError:
                self.assertLess(time.time(), deadline, "tolvar did not listen")
                time.sleep(0.05)
        self.addCleanup(c.close)
        body = plistxml.dumps({"Request": "QueryType"})
        c.sendall(struct.pack(">I", len(body)) + body)
        head = b""
        while len(head) < 4:
            head += c.recv(4 - len(head))
        (n,) = struct.unpack(">I", head)
        reply = b""
        while len(reply) < n:
            chunk = c.recv(n - len(reply))
            self.assertTrue(chunk)
            reply += chunk
        answer = plistlib.loads(reply)
        self.assertEqual(answer["RestoreProtocolVersion"], 11)
        self.assertEqual(answer["SerialNumber"], "ORV0000TEST")


if __name__ == "__main__":
    import skipmain
    skipmain.main()