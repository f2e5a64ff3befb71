"""What a user is told when a command refuses: a table of commands, each with the status it
must end with and a phrase its output must contain.

The blockcast, velkattach and velkmigrate rows run against a device directory whose disks
are loop devices (dev/diskN links to them), some attached read-only with losetup -r; they
need root and losetup and are skipped with the reason otherwise. The velkattach rows also
need /dev/fuse. The patch rows need nothing but files.
"""
import os
import shutil
import subprocess
import sys
import unittest

from devdir import DeviceDir

BUILD = os.path.abspath(os.environ["ORVANE_BUILD_DIR"])
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
MKIMAGE = os.path.join(BUILD, "tests/support/imgfixture/img_mkimage")
VELKATTACH = os.path.join(BUILD, "container-tools/attach/velkattach")
VELKMIGRATE = os.path.join(BUILD, "container-tools/convert/velkmigrate")
VELKDEV = os.path.join(BUILD, "tests/support/velkdev/velkdev")
SUVELDEV = os.path.join(BUILD, "tests/support/suveldev/suvel-dev")
MIB = 1 << 20

LOOP_TOOLS = ["losetup", "mkfs.fat"]
MISSING = [t for t in LOOP_TOOLS if not shutil.which(t)]


def loops_or_skip(test):
    if MISSING:
        test.skipTest("missing tools: %s" % " ".join(MISSING))
    if not DeviceDir.loop_devices_available():
        test.skipTest("loop devices need root and losetup on this machine")


def fuse_or_skip(test):
    if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
        test.skipTest("FUSE mounts need /dev/fuse and root")


def fat_image(dev, name, size_mib):
    """tmp/NAME.img: a FAT32 volume of size_mib MiB made by mkfs.fat, as a disk image."""
    raw = dev.host("tmp/%s.raw" % name)
    with open(raw, "wb") as f:
        f.truncate(size_mib * MIB)
    subprocess.run(["mkfs.fat", "-F", "32", raw], check=True, capture_output=True)
    subprocess.run([MKIMAGE, "--format", "PLIM", raw, dev.host("tmp/%s.img" % name)],
                   check=True, capture_output=True)


def read_only_disk(dev, number, backing):
    """Attaches `backing` read-only (losetup -r) as dev/diskN and dev/rdiskN; returns the
    loop device, which dev.close() detaches."""
    loop = subprocess.run(["losetup", "-r", "--find", "--show", backing], capture_output=True,
                          text=True, check=True).stdout.strip()
    dev.loops.append(loop)
    for name in ("disk%d" % number, "rdisk%d" % number):
        os.symlink(loop, dev.host("dev/" + name))
    return loop


class Rows(unittest.TestCase):
    def check(self, rows, env=None, cwd=None):
        for name, cmd, status, phrase, stdin in rows:
            with self.subTest(name):
                r = subprocess.run(cmd, input=stdin, capture_output=True, text=True, env=env,
                                   cwd=cwd, timeout=120)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, status, "%s\n%s" % (cmd, out))
                self.assertIn(phrase, out, cmd)


class LoopRefusals(Rows):
    """disk3: a 64 MiB writable loop disk; disk4: the same size attached read-only."""

    def setUp(self):
        loops_or_skip(self)
        self.dev = DeviceDir()
        self.dev.write()
        self.addCleanup(self.dev.close)
        self.disk3 = self.dev.add_disk(3, 64)
        backing = self.dev.host("tmp/ro.img")
        with open(backing, "wb") as f:
            f.truncate(64 * MIB)
        self.disk4 = read_only_disk(self.dev, 4, backing)
        fat_image(self.dev, "fat", 40)
        fat_image(self.dev, "fat64", 64)
        with open(self.dev.host("tmp/junk"), "wb") as f:
            f.write(b"not an image at all\n" * 10)

    def restore(self, source, target, *extra):
        return [BLOCKCAST, "restore", "--source", source, "--target", target, "--erase", *extra]

    def test_blockcast_refusals(self):
        with open(self.disk3, "rb") as f:
            before = f.read(MIB)
        rows = [
            ("missing source", self.restore("/tmp/none.img", "/dev/disk3", "--noprompt"), 1,
             'Source image "/tmp/none.img" cannot be opened: No such file or directory', None),
            ("sizes must be equal", self.restore("/tmp/fat.img", "/dev/disk3", "--noprompt"), 1,
             "The source volume is 41943040 bytes and /dev/disk3 is 67108864 bytes", None),
            ("read-only target", self.restore("/tmp/fat64.img", "/dev/disk4", "--noprompt"), 1,
             "Target device /dev/disk4 is read-only", None),
            ("info on junk", [BLOCKCAST, "info", "--source", "/tmp/junk"], 1,
             'Could not open image "/tmp/junk"', None),
            ("info on a missing file", [BLOCKCAST, "info", "--source", "/tmp/none.img"], 1,
             'Could not open image "/tmp/none.img" - No such file or directory', None),
            # Declining is not a failure: the tool ends with 0 after "Restore canceled".
            ("erase prompt names the device", self.restore("/tmp/fat64.img", "/dev/disk3"), 0,
             "Erase contents of /dev/disk3 (not mounted, %s)? [ny]: " % self.disk3, "n\n"),
            ("declined prompt", self.restore("/tmp/fat64.img", "/dev/disk3"), 0,
             "Restore canceled", "n\n"),
        ]
        self.check(rows, env=self.dev.env())
        with open(self.disk3, "rb") as f:
            self.assertEqual(f.read(MIB), before, "a refused restore wrote the target")
        # The read-only refusal comes before any progress is shown.
        r = subprocess.run(self.restore("/tmp/fat64.img", "/dev/disk4", "--noprompt"),
                           capture_output=True, text=True, env=self.dev.env(), timeout=120)
        self.assertNotIn("newfs_msdos", r.stdout + r.stderr)
        self.assertNotIn("100%", r.stdout)

    def test_velkmigrate_on_a_read_only_device(self):
        self.check([("read-only device", [VELKMIGRATE, "/dev/disk4"], 1,
                     "disk4: Cannot convert: the device is read-only", None)],
                   env=self.dev.env())

    def test_velkattach_on_a_read_only_device(self):
        fuse_or_skip(self)
        vol = self.dev.host("tmp/vol.img")
        subprocess.run([VELKDEV, "newfs", vol, "64m", "-"], check=True, capture_output=True,
                       timeout=120)
        read_only_disk(self.dev, 5, vol)
        os.makedirs(self.dev.host("mnt"), exist_ok=True)
        self.check([("read-only device", [VELKATTACH, "/dev/disk5", "/mnt"], 73,
                     "/dev/disk5 is a read-only device; mount it with -o rdonly", None)],
                   env=self.dev.env())


class AttachRefusals(Rows):
    def test_snapshot_needs_the_live_mount_point(self):
        dev = DeviceDir()
        dev.write()
        self.addCleanup(dev.close)
        subprocess.run([VELKDEV, "newfs", dev.host("vol.img"), "32m", "-"], check=True,
                       capture_output=True, timeout=120)
        os.makedirs(dev.host("mnt"), exist_ok=True)
        rows = [
            ("usage says so", [VELKATTACH, "-s", "snap", "/vol.img"], 64,
             "with -s, the first operand is the mount point of the live volume", None),
            ("an image is not the mount point", [VELKATTACH, "-s", "snap", "/vol.img", "/mnt"],
             66, "give the mount point of the live volume", None),
        ]
        self.check(rows, env=dev.env())


class PatchRefusals(Rows):
    def test_a_failed_apply_leaves_nothing_under_the_output_name(self):
        d = self.enterContext(_TempDir())
        with open(os.path.join(d, "old"), "wb") as f:
            f.write(b"old contents\n" * 100)
        with open(os.path.join(d, "broken.patch"), "wb") as f:
            f.write(b"BSDIFF40" + b"\x00" * 16 + b"garbage")
        rows = [
            ("broken patch", [SUVELDEV, "patch", "apply", "old", "out", "broken.patch"], 1,
             "Patch application failed", None),
            ("missing output directory",
             [SUVELDEV, "patch", "apply", "old", "no/such/dir/out", "broken.patch"], 1,
             "output directory no/such/dir does not exist",
             None),
        ]
        for name, cmd, status, phrase, stdin in rows:
            with self.subTest(name):
                r = subprocess.run(cmd, capture_output=True, text=True, cwd=d, timeout=60)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(phrase, r.stdout + r.stderr)
        self.assertEqual(sorted(os.listdir(d)), ["broken.patch", "old"])


class FailuresSayWhy(Rows):
    """A program that fails names what it could not use on standard error, beside the texts
    and statuses its own rules give (which stay as they are)."""

    def test_missing_inputs_are_named(self):
        dev = DeviceDir()
        dev.write()
        self.addCleanup(dev.close)
        os.makedirs(dev.host("var/tmp"), exist_ok=True)
        os.makedirs(dev.host("mnt"), exist_ok=True)
        prog = lambda *p: os.path.join(BUILD, *p)
        # A device directory with no registry at all: no NVRAM options node.
        bare = self.enterContext(_TempDir())
        self.check([("haltscribe without the options node", [prog("reporting/panic/haltscribe")],
                     1, "haltscribe: Error getting a reference to RgDeviceTree:/options", None)],
                   env=dict(os.environ, ORVANE_ROOT=bare))
        rows = [
            ("tunnelrelay outside the service manager", [prog("services/relay/tunnelrelay")], 1,
             "tunnelrelay: notify socket checkin failed", None),
            ("velkprobe -p of a missing node",
             [prog("container-tools/probe/velkprobe"), "-p", "/dev/disk9s1"], 254,
             "velkprobe: /dev/disk9s1: No such file or directory", None),
            ("velkharvest of a missing disk",
             [prog("container-tools/harvest/velkharvest"), "-d", "disk9"], 22,
             "velkharvest: /dev/disk9: No such file or directory", None),
            ("velkharvest into a missing directory",
             [prog("container-tools/harvest/velkharvest"), "-d", "disk9", "-o", "/no/dir"], 22,
             "velkharvest: /dev/disk9: No such file or directory", None),
            ("imgattach of a missing image",
             [prog("imaging/attach/imgattach"), "-nomount", "/no/such/file.img"], 2,
             "imgattach: /no/such/file.img: No such file or directory", None),
            ("velkattach of a missing image",
             [prog("container-tools/attach/velkattach"), "/no/such/file.img", "/mnt"], 73,
             "velkattach: /no/such/file.img: No such file or directory", None),
            ("velkflip of a missing device",
             [prog("container-tools/flip/velkflip"), "-d", "/dev/disk9", "-s", "1", "-n", "x"],
             2, "velkflip: /dev/disk9: No such file or directory", None),
        ]
        self.check(rows, env=dev.env())
        # The usage text the harvester's rules give still follows the named reason.
        r = subprocess.run([prog("container-tools/harvest/velkharvest"), "-d", "disk9"],
                           capture_output=True, text=True, env=dev.env(), timeout=60)
        self.assertIn("Usage : velkharvest -d <disk>", r.stderr)

    def test_suvel_dev_subcommands_answer_help(self):
        for cmd in (["archive", "create", "--help"], ["patch", "apply", "--help"],
                    ["assets", "apply", "--help"], ["qit", "--help"]):
            with self.subTest(" ".join(cmd)):
                r = subprocess.run([SUVELDEV] + cmd, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(" ".join(cmd[:2]) if cmd[1] != "--help" else cmd[0], r.stdout)


class DaemonStops(unittest.TestCase):
    """Ctrl-C (SIGINT) to the monitor ends it and its server, as SIGTERM does, and asks for
    no reboot."""

    def test_sigint_and_sigterm_end_monitor_and_server(self):
        import signal
        import socket
        import tempfile
        import time
        src = os.environ.get("ORVANE_SOURCE_DIR", os.getcwd())
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                root = tempfile.mkdtemp(prefix="tolvar_stop_")
                self.addCleanup(shutil.rmtree, root, True)
                subprocess.run([sys.executable, os.path.join(src, "tests/support/mkdevdir.py"),
                                root, "--build", BUILD, "--tolvar", "--plugin",
                                os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin.tolvar")],
                               check=True,
                               capture_output=True, timeout=120)
                with socket.socket() as s:
                    s.bind(("127.0.0.1", 0))
                    port = s.getsockname()[1]
                env = dict(os.environ, ORVANE_ROOT=root, ORVANE_TOLVAR_PORT=str(port))
                # The daemon's log goes to a file: a pipe nobody reads would stop it.
                log = open(os.path.join(root, "tolvar.out"), "w+b")
                self.addCleanup(log.close)
                p = subprocess.Popen([os.path.join(BUILD, "restore/daemon/tolvar")], env=env,
                                     stdout=subprocess.DEVNULL, stderr=log,
                                     restore_signals=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                      signal.SIG_DFL))
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and p.poll() is None:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.2)
                p.send_signal(sig)
                p.wait(timeout=120)
                log.seek(0)
                err = log.read()
                self.assertEqual(p.returncode, -sig, err)
                self.assertIn(b"tolvar stopped by signal %d" % sig, err)
                self.assertFalse(os.path.exists(os.path.join(root, "power-requests.log")))
                # The server ends as its monitor stops it; on a loaded machine its exit may
                # still be under way when the monitor's is seen.
                deadline = time.monotonic() + 60
                while processes_in(root) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(processes_in(root), [], "the server outlived its monitor")


class ServerWaits(unittest.TestCase):
    """A multicast server with no client says that it waits, and for what."""

    def test_server_without_a_client_says_it_waits(self):
        import plistxml
        import socket
        import time
        loops_or_skip(self)
        try:
            socket.create_connection(("127.0.0.1", 12345), timeout=1).close()
            self.skipTest("something listens on 127.0.0.1:12345, the client relay's port")
        except OSError:
            pass
        dev = DeviceDir()
        dev.write()
        self.addCleanup(dev.close)
        fat_image(dev, "fat", 8)
        with open(dev.host("tmp/cfg.plist"), "wb") as f:
            plistxml.dump({"Port": 7801, "Multicast Address": "224.0.0.78",
                           "Data Rate": 1 << 20}, f)
        log = open(dev.host("tmp/server.log"), "w+")
        self.addCleanup(log.close)
        p = subprocess.Popen([BLOCKCAST, "server", "--source", "/tmp/fat.img", "--config",
                              "/tmp/cfg.plist"], stdout=log, stderr=subprocess.STDOUT,
                             env=dev.env())
        self.addCleanup(p.wait, 30)
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 60
        out = ""
        while time.monotonic() < deadline and p.poll() is None:
            log.seek(0)
            out = log.read()
            if "Waiting for a client" in out:
                break
            time.sleep(0.2)
        self.assertIn("Waiting for a client: no client relay answers on localhost port 12345",
                      out)


def processes_in(root):
    """Pids of the processes whose environment places them in device directory `root`."""
    found = []
    mark = ("ORVANE_ROOT=" + root).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class _TempDir:
    def __enter__(self):
        import tempfile
        self.path = tempfile.mkdtemp(prefix="refusals_")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False


if __name__ == "__main__":
    import skipmain
    skipmain.main()