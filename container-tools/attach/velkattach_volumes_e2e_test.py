"""velkattach end to end: several volumes of one container mounted at once through FUSE.

One server serves every mounted volume of a container and is its one writer: two and four
volumes are mounted, written and fsynced, unmounted in any order, and the container passes
velkverify with every file intact; a volume mounts inside another one of the same container;
refusals (the same volume twice, a writable volume of a container held read-only, an empty
slot, another writer while volumes are mounted); SIGTERM writes every volume back and SIGKILL
of the server leaves a container velkverify accepts, with what was fsynced. Skipped where FUSE
mounts are not possible (no /dev/fuse, not root).
"""
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKMAKE = os.path.join(BUILD, "container-tools", "make", "velkmake")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")
VOLUMES = ("System", "Data", "Baseband Data", "Update")



def wait_gone(pid, seconds):
    """Waits until process `pid` has ended and closed its files. Its environment reads empty
    as soon as it starts to exit, before its files (and so its locks) are closed; only a
    zombie or a reaped process has let go of them."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except OSError:
            return
        time.sleep(0.05)

class Container:
    """A device directory whose /dev/disk1 is an image file holding a container with VOLUMES
    (volume M is /dev/disk1sM) and mount points /mnt1 .. /mnt4."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velkattach_volumes_")
        for d in ("var/log", "dev", "mnt1", "mnt2", "mnt3", "mnt4"):
            os.makedirs(os.path.join(self.path, d))
        self.env = dict(os.environ, ORVANE_ROOT=self.path)
        self.image = self.host("/dev/disk1")
        with open(self.image, "wb") as f:
            f.truncate(2 << 30)
        os.symlink(self.image, self.host("/dev/rdisk1"))
        subprocess.run([VELKDEV, "newfs", self.image, "2g", "volname=" + VOLUMES[0]], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        for name in VOLUMES[1:]:
            subprocess.run([VELKMAKE, "-A", "-v", name, "disk1"], check=True, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.mounted = []

    def host(self, p):
        return os.path.join(self.path, p.lstrip("/"))

    def attach(self, slot, target, *args):
        return subprocess.run([VELKATTACH, *args, "/dev/disk1s%d" % slot, target], env=self.env,
                              capture_output=True, text=True, timeout=120)

    def mount(self, slot, target, *args):
        r = self.attach(slot, target, *args)
        if r.returncode != 0:
            raise AssertionError("velkattach s%d %s failed %d: %s" % (slot, target, r.returncode,
                                                                     r.stderr))
        self.mounted.append(target)

    def unmount(self, target):
        r = subprocess.run([VELKATTACH, "--unmount", target], env=self.env, capture_output=True,
                           text=True, timeout=900)
        if r.returncode != 0:
            raise AssertionError("unmount %s failed: %s" % (target, r.stderr))
        self.mounted.remove(target)

    def kernel_mounts(self):
        root = os.path.realpath(self.path)
        with open("/proc/self/mounts") as f:
            return [line.split()[1] for line in f if line.split()[1].startswith(root + "/")]

    def sources(self):
        root = os.path.realpath(self.path)
        with open("/proc/self/mounts") as f:
            return {line.split()[1][len(root):]: line.split()[0] for line in f
                    if line.split()[1].startswith(root + "/")}

    def server_pids(self):
        """The processes of this device directory's velkattach (the servers)."""
        pids = []
        mark = ("ORVANE_ROOT=" + self.path).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() != "velkattach":
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:
                pass
        return pids

    def container_free(self):
        """Whether nobody holds the container's lock now (no waiting)."""
        return subprocess.run(["flock", "-n", self.image, "true"], timeout=60).returncode == 0

    def verify(self):
        for args in (["-fdn", "/dev/disk1"], ["--newfsck", "-n", "-Z", "/dev/disk1"]):
            r = subprocess.run([VELKVERIFY, *args], env=self.env, capture_output=True, text=True,
                               timeout=600)
            if r.returncode != 0:
                raise AssertionError("velkverify %s: %d\n%s%s" % (args, r.returncode, r.stdout,
                                                                   r.stderr))

    def close(self):
        for path in sorted(self.kernel_mounts(), key=len, reverse=True):
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=60)
        subprocess.run(["flock", self.image, "true"], capture_output=True, timeout=600)
        shutil.rmtree(self.path, ignore_errors=True)


def fuse_possible():
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
            and shutil.which("umount") is not None and shutil.which("flock") is not None)


def write_synced(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(fuse_possible(), "FUSE mounts need root and /dev/fuse")
class VolumesAtOnce(unittest.TestCase):
    def setUp(self):
        self.c = Container()

    def tearDown(self):
        self.c.close()

    def fill(self, mounts, tag):
        """Writes a file of its own and a shared-name file on each mount, fsynced; returns
        {path: sha256}."""
        want = {}
        for slot, mnt in mounts:
            for name, size in (("own-%d-%s" % (slot, tag), 300000 + slot), ("same-" + tag, 4097)):
                path = self.c.host(mnt + "/" + name)
                write_synced(path, os.urandom(size))
                want[(mnt, name)] = digest(path)
        return want

    def mount_all(self, mounts):
        for slot, mnt in mounts:
            self.c.mount(slot, mnt)

    def check(self, want):
        for (mnt, name), h in want.items():
            self.assertEqual(digest(self.c.host(mnt + "/" + name)), h, (mnt, name))

    def test_two_and_four_volumes_at_once(self):
        for slots in ((2, 4), (1, 2, 3, 4)):
            with self.subTest(slots=slots):
                mounts = [(s, "/mnt%d" % s) for s in slots]
                self.mount_all(mounts)
                self.assertEqual(self.c.sources(), {mnt: "/dev/disk1s%d" % s for s, mnt in mounts})
                # One server for the container, and it is the one writer.
                self.assertEqual(len(self.c.server_pids()), 1)
                r = subprocess.run([VELKMAKE, "-A", "-v", "Extra", "disk1"], env=self.c.env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=120)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("Resource busy", r.stderr)
                want = self.fill(mounts, "w%d" % len(slots))
                # Each volume shows only its own files.
                for s, mnt in mounts:
                    own = sorted(n for n in os.listdir(self.c.host(mnt)) if n.startswith("own-"))
                    self.assertTrue(own and all(n.startswith("own-%d-" % s) for n in own), own)
                for _, mnt in reversed(mounts):
                    self.c.unmount(mnt)
                # The last unmount returned once the container was written back and released.
                self.assertTrue(self.c.container_free())
                self.assertEqual(self.c.server_pids(), [])
                self.c.verify()
                self.mount_all(mounts)
                self.check(want)
                for _, mnt in mounts:
                    self.c.unmount(mnt)
                self.c.verify()

    def test_volumes_end_in_any_order_and_join_later(self):
        self.c.mount(1, "/mnt1")
        self.c.mount(2, "/mnt2")
        want = self.fill([(1, "/mnt1"), (2, "/mnt2")], "a")
        # The server's first volume goes; the other stays served and writable.
        start = time.monotonic()
        self.c.unmount("/mnt1")
        self.assertLess(time.monotonic() - start, 300)
        self.assertFalse(self.c.container_free())
        want.update(self.fill([(2, "/mnt2")], "b"))
        self.c.mount(3, "/mnt3")
        self.c.mount(1, "/mnt1")
        want.update(self.fill([(3, "/mnt3"), (1, "/mnt1")], "c"))
        self.assertEqual(len(self.c.server_pids()), 1)
        self.check(want)
        for mnt in ("/mnt2", "/mnt1", "/mnt3"):
            self.c.unmount(mnt)
        self.assertTrue(self.c.container_free())
        self.c.verify()
        for s in (1, 2, 3):
            self.c.mount(s, "/mnt%d" % s)
        self.check(want)

    def test_a_volume_inside_another(self):
        self.c.mount(1, "/mnt1")
        os.makedirs(self.c.host("/mnt1/private/var"))
        self.c.mount(2, "/mnt1/private/var")
        self.c.mount(4, "/mnt2")
        want = self.fill([(2, "/mnt1/private/var"), (4, "/mnt2"), (1, "/mnt1")], "n")
        self.assertEqual(self.c.sources()["/mnt1/private/var"], "/dev/disk1s2")
        # The outer volume cannot go while the inner one is mounted.
        r = subprocess.run(["umount", self.c.host("/mnt1")], capture_output=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        for mnt in ("/mnt1/private/var", "/mnt2", "/mnt1"):
            self.c.unmount(mnt)
        self.c.verify()
        self.mount_all([(1, "/mnt1"), (2, "/mnt1/private/var"), (4, "/mnt2")])
        self.check(want)

    def test_refusals(self):
        self.c.mount(1, "/mnt1")
        cases = [
            # (slot, target, options, status, message)
            (1, "/mnt2", (), 73, "velkattach: mount: Resource busy\n"),
            (9, "/mnt2", (), 73, "velkattach: mount: No such file or directory\n"),
        ]
        for slot, target, opts, status, err in cases:
            with self.subTest(slot=slot, opts=opts):
                r = self.c.attach(slot, target, *opts)
                self.assertEqual((r.returncode, r.stderr), (status, err))
                self.assertNotIn("/mnt2", self.c.sources())
        # A read-only volume beside a writable one.
        self.c.mount(2, "/mnt2", "-o", "rdonly")
        with self.assertRaises(OSError):
            write_synced(self.c.host("/mnt2/x"), b"x")
        self.c.unmount("/mnt2")
        self.c.unmount("/mnt1")
        # A container served read-only takes no writable volume.
        self.c.mount(1, "/mnt1", "-o", "rdonly")
        r = self.c.attach(2, "/mnt2")
        self.assertEqual((r.returncode, r.stderr), (73, "velkattach: mount: Read-only file system\n"))
        self.c.mount(2, "/mnt2", "-o", "rdonly")
        self.c.unmount("/mnt2")
        self.c.unmount("/mnt1")
        self.c.verify()

    def test_update_of_a_read_only_volume_to_read_write(self):
        # Beside a writable volume: the read-only one is mounted anew in the same container.
        self.c.mount(1, "/mnt1")
        self.c.mount(2, "/mnt2", "-o", "rdonly")
        r = self.c.attach(2, "/mnt2", "-o", "update,rw")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        want = self.fill([(1, "/mnt1"), (2, "/mnt2")], "rw")
        self.assertEqual(len(self.c.server_pids()), 1)
        # A container held read-only is mounted anew only for its one volume.
        self.c.unmount("/mnt2")
        self.c.unmount("/mnt1")
        self.c.verify()
        self.c.mount(1, "/mnt1", "-o", "rdonly")
        self.c.mount(3, "/mnt3", "-o", "rdonly")
        r = self.c.attach(1, "/mnt1", "-o", "update,rw")
        self.assertEqual((r.returncode, r.stderr), (73, "velkattach: mount: Resource busy\n"))
        with self.assertRaises(OSError):
            write_synced(self.c.host("/mnt1/x"), b"x")
        self.c.unmount("/mnt3")
        r = self.c.attach(1, "/mnt1", "-o", "update,rw")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        want.update(self.fill([(1, "/mnt1")], "again"))
        self.c.mount(2, "/mnt2")
        self.check(want)
        self.c.unmount("/mnt2")
        self.c.unmount("/mnt1")
        self.c.verify()
        self.mount_all([(1, "/mnt1"), (2, "/mnt2")])
        self.check(want)
        self.c.unmount("/mnt2")
        self.c.unmount("/mnt1")

    def test_sigterm_writes_every_volume_back(self):
        self.c.mount(1, "/mnt1")
        os.makedirs(self.c.host("/mnt1/private/var"))
        self.c.mount(2, "/mnt1/private/var")
        self.c.mount(3, "/mnt3")
        want = {}
        for mnt in ("/mnt1", "/mnt1/private/var", "/mnt3"):
            path = self.c.host(mnt + "/unsynced")
            with open(path, "wb") as f:
                f.write(os.urandom(200000))
            want[(mnt, "unsynced")] = digest(path)
        (pid,) = self.c.server_pids()
        os.kill(pid, signal.SIGTERM)
        wait_gone(pid, 600)
        self.assertEqual(self.c.server_pids(), [])
        self.assertEqual(self.c.kernel_mounts(), [])
        self.assertTrue(self.c.container_free())
        self.c.verify()
        self.mount_all([(1, "/mnt1"), (2, "/mnt1/private/var"), (3, "/mnt3")])
        self.check(want)

    def test_sigkill_of_the_server_leaves_a_sound_container(self):
        mounts = [(s, "/mnt%d" % s) for s in (1, 2, 3, 4)]
        self.mount_all(mounts)
        want = self.fill(mounts, "k")
        for _, mnt in mounts:
            with open(self.c.host(mnt + "/unsynced"), "wb") as f:
                f.write(os.urandom(100000))
        (pid,) = self.c.server_pids()
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid, 120)
        self.assertTrue(self.c.container_free())
        self.c.verify()
        # The dead mounts are released by the next mount on their directories.
        self.c.mounted = []
        self.mount_all(mounts)
        self.check(want)
        for _, mnt in mounts:
            self.c.unmount(mnt)
        self.c.verify()


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)