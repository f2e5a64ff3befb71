"""The recording stand-ins that act on the device's mounts: "mount -t TYPE DEVICE DIR" hands
the mount to the device's attach tool for the type (the stand-ins, or the real velkattach, a
FUSE mount, where root and /dev/fuse allow it), plusprobe switches the recorded journaling
state, and the open-file listing answers what the test sets."""
import os
import shutil
import subprocess
import sys
import unittest

from devdir import DeviceDir

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
PLUSPROBE = "/System/Library/Filesystems/hfs.fs/Contents/Resources/plusprobe"


def run(dev, path, *args):
    return subprocess.run([dev.host(path), *args], env=dev.env(), capture_output=True, text=True,
                          timeout=120)


class MountStandinTest(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.addCleanup(self.dev.close)
        self.dev.write()
        self.dev.install_standins()

    def test_mount_hands_each_type_to_its_tool(self):
        dev = self.dev
        # Table of (type, device, mount point, tool that must have been called, type recorded).
        rows = [("hfs", "/dev/disk0s1s1", "/mnt1", "plusattach", "hfs"),
                ("velk", "/dev/disk0s1s2", "/mnt2", "velkattach", "velk"),
                ("msdos", "/dev/disk1s1", "/mnt3", None, "msdos")]
        for fstype, node, mnt, tool, recorded in rows:
            r = run(dev, "/sbin/mount", "-t", fstype, node, mnt)
            self.assertEqual(r.returncode, 0, (fstype, r.stderr))
            if tool:
                self.assertEqual(dev.standin_calls(tool)[-1]["argv"], [node, mnt])
            self.assertTrue(os.path.isdir(dev.host(mnt)))
            m = [x for x in dev.read_mounts() if x["path"] == mnt]
            self.assertEqual(len(m), 1, dev.read_mounts())
            self.assertEqual((m[0]["device"], m[0]["type"]), (node, recorded))
        self.assertEqual([c["argv"] for c in dev.standin_calls("mount")],
                         [["-t", t, n, p] for t, n, p, _, _ in rows])

    def test_a_failing_tool_or_answer_fails_the_mount_and_records_nothing(self):
        dev = self.dev
        dev.standin_answer("plusattach", exit=71)
        r = run(dev, "/sbin/mount", "-t", "hfs", "/dev/disk0s1s3", "/mnt4")
        self.assertEqual(r.returncode, 71)
        dev.standin_answer("plusattach")
        dev.standin_answer("mount", fail_on={"/mnt2": 32})
        self.assertEqual(run(dev, "/sbin/mount", "-t", "hfs", "/dev/disk0s1s4", "/mnt2")
                         .returncode, 32)
        self.assertEqual(dev.read_mounts(), [])

    def test_plusprobe_switches_the_journaling_of_a_recorded_mount(self):
        dev = self.dev
        self.assertEqual(run(dev, "/sbin/mount", "-t", "hfs", "/dev/disk0s1s1", "/mnt1")
                         .returncode, 0)
        for flag, want in (("-J", True), ("-U", False), ("-J", True)):
            self.assertEqual(run(dev, PLUSPROBE, flag, "/mnt1").returncode, 0)
            self.assertEqual(dev.read_mounts()[0]["journaled"], want)
        r = run(dev, PLUSPROBE, "-J", "/mnt5")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not mounted", r.stderr)
        self.assertEqual(run(dev, PLUSPROBE, "/mnt1").returncode, 64)
        self.assertEqual([c["argv"] for c in dev.standin_calls("plusprobe")][:3],
                         [["-J", "/mnt1"], ["-U", "/mnt1"], ["-J", "/mnt1"]])

    def test_lsof_prints_its_answer_or_a_bare_listing(self):
        dev = self.dev
        r = run(dev, "/mnt1/usr/sbin/lsof")
        self.assertEqual((r.returncode, r.stdout.split()[:2]), (0, ["COMMAND", "PID"]))
        listing = ("COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
                   "tail 42 root 3r REG 1,4 10 77 /mnt1/var/log/held.log\n")
        dev.standin_answer("lsof", stdout=listing)
        r = run(dev, "/mnt1/usr/sbin/lsof")
        self.assertEqual((r.returncode, r.stdout), (0, listing))
        self.assertEqual(len(dev.standin_calls("lsof")), 2)


def fuse_possible():
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK) and
            os.path.exists(VELKATTACH) and os.path.exists(VELKDEV) and shutil.which("umount"))


class RealVelkattachTest(unittest.TestCase):
    def test_mount_through_the_real_velkattach_is_a_fuse_mount(self):
        if not fuse_possible():
            self.skipTest("real FUSE mounts need root, /dev/fuse and the built velkattach")
        dev = DeviceDir()
        self.addCleanup(dev.close)
        dev.write()
        dev.install_standins()
        dev.install("container-tools/attach/velkattach",
                    "/System/Library/Filesystems/velk.fs/velkattach")
        subprocess.run([VELKDEV, "newfs", dev.host("/dev/disk3"), "64m", "volname=Update"],
                       check=True, capture_output=True, timeout=120)
        r = run(dev, "/sbin/mount", "-t", "velk", "/dev/disk3", "/mnt2")
        if r.returncode != 0 and "fuse" in (r.stderr + r.stdout).lower():
            self.skipTest("the FUSE mount call is refused here: " + r.stderr.strip())
        self.assertEqual(r.returncode, 0, r.stderr)
        mnt = dev.host("/mnt2")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], capture_output=True)
        with open("/proc/self/mounts") as f:
            kernel = [ln.split() for ln in f if ln.split()[1] == mnt]
        self.assertEqual(len(kernel), 1)
        self.assertIn("velk", kernel[0][2])
        # Not recorded as well: the kernel's table is the one that lists a real mount.
        self.assertEqual(dev.read_mounts(), [])
        with open(os.path.join(mnt, "written-through-mount"), "w") as f:
            f.write("x")
        r = subprocess.run([dev.host("/System/Library/Filesystems/velk.fs/velkattach"),
                            "--unmount", "/mnt2"], env=dev.env(), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        print("variant: real velkattach (FUSE mount)", file=sys.stderr)


if __name__ == "__main__":
    import skipmain
    skipmain.main()