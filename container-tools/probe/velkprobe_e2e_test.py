"""velkprobe end to end: the built program in a device directory.

Device modes read the volume's registry entry (-p name, -k UUID) or, given a container's
device, write new UUIDs into a real image (-s), which still checks clean. Control-request
modes go to a volume mounted with velkattach (skipped without FUSE).
"""
import os
import shutil
import subprocess
import sys
import unittest

from devdir import DeviceDir, disk, entry, partition_scheme

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKPROBE = os.path.join(BUILD, "container-tools", "probe", "velkprobe")
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")
UUID = "0C1E3F6A-5B2D-4C8E-9A7B-112233445566"
MODIFIER = b"velkprobe (velk-249.50.183.1.1)"

USAGE = ("Usage: velkprobe [[-p][-k] /dev/diskXsYsZ]|[-s /dev/diskXsY]|[-R SNAPSHOT][-M dir][-S dir]\n"
         "   -p : probe for volume name\n"
         "   -k : get volume UUID\n"
         "   -s : set volume UUID(s) and container UUID to new random values\n"
         "   -R SNAPSHOT : set the volume to revert to the snapshot named by SNAPSHOT on next mount.\n"
         "   -M dir : flag the named directory as \"maintain-dir-stats\".\n"
         "   -S dir : get the directory stats from dir.\n"
         "   -O path [optional fs name] : override the fstypename for velk to be \"hfs\" (or the "
         "optional name given)\n")


def fuse_possible():
    """Whether a real FUSE mount works here: one image is mounted and unmounted to find out."""
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return False
    with DeviceDir() as dev:
        dev.add_disk(1, 64, loop=False)
        env = dev.env()
        if subprocess.run([VELKDEV, "newfs", "/dev/disk1", "-", "-"], env=env,
                          capture_output=True, timeout=120).returncode != 0:
            return False
        r = subprocess.run([VELKATTACH, "/dev/disk1", "/mnt1"], env=env, capture_output=True,
                           timeout=60)
        if r.returncode != 0:
            return False
        subprocess.run(["umount", dev.host("mnt1")], timeout=60)
        subprocess.run(["flock", dev.host("dev/disk1"), "true"], timeout=120)
        return True


class VelkprobeTest(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.addCleanup(self.dev.close)
        self.dev.add_disk(1, 64, loop=False)
        subprocess.run([VELKDEV, "newfs", "/dev/disk1", "-", "-"], env=self.dev.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        volume = entry("TavixVelkVolume", name="Data", superclasses=["RgMedia"],
                       properties={"BSD Name": "disk2s1", "UUID": UUID, "Leaf": True})
        bad = entry("TavixVelkVolume", name="Odd", superclasses=["RgMedia"],
                    properties={"BSD Name": "disk2s2", "UUID": 7, "Leaf": True})
        self.dev.add_entry(disk("disk2", scheme=partition_scheme("container", [volume, bad])))
        self.dev.write()

    def probe(self, *args):
        return subprocess.run([VELKPROBE, *args], env=self.dev.env(), capture_output=True,
                              timeout=120)

    def test_device_modes(self):
        cases = [
            (["-p", "/dev/disk2s1"], 255, b"Data"),
            (["-p", "/dev/rdisk2s1"], 255, b"Data"),
            (["-k", "/dev/disk2s1"], 253, UUID.encode()),
            (["-k", "-p", "/dev/disk2s1"], 255, b"Data"),
            (["-p", "-k", "disk2s1"], 253, UUID.encode()),
            (["-k", "/dev/disk2s2"], 254, b""),        # a UUID that is not a string
            (["-s", "/dev/disk2s1"], 254, b""),        # -s needs the container's device
            (["-p", "/dev/disk1"], 254, b""),          # not a volume
            (["-p", "/dev/disk9s1"], 254, b""),        # no such device
            (["-s", "/dev/disk9"], 254, b""),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                r = self.probe(*args)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertEqual(r.stdout, out)

    def test_usage(self):
        for args in ([], ["-h"], ["-p"], ["-k"], ["-s"], ["-x"]):
            with self.subTest(args=args):
                r = self.probe(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout.decode(), USAGE)

    def read_image(self):
        with open(self.dev.host("dev/disk1"), "rb") as f:
            return f.read()

    def test_new_uuids_on_a_container(self):
        before = self.read_image()
        self.assertNotIn(MODIFIER, before)
        r = self.probe("-s", "/dev/disk1")
        self.assertEqual(r.returncode, 253, r.stdout)
        after = self.read_image()
        # The volume records who changed it; the container's UUID in its newest superblock
        # differs from the one it was made with.
        self.assertIn(MODIFIER, after)
        old_uuid = before[72:88]
        self.assertNotEqual(old_uuid, bytes(16))
        sb = [after[i:i + 4096] for i in range(0, len(after), 4096)
              if after[i + 32:i + 36] == b"NXSB"]
        newest = max(sb, key=lambda b: int.from_bytes(b[16:24], "little"))
        self.assertNotEqual(newest[72:88], old_uuid)
        self.assertEqual(newest[72 + 6] >> 4, 4)  # a random UUID
        shutil.copy(self.dev.host("dev/disk1"), self.dev.host("copy.img"))
        v = subprocess.run([VELKVERIFY, "-fdn", "/copy.img"], env=self.dev.env(),
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)

    def test_mount_failure_before_any_change(self):
        with open(self.dev.host("dev/disk1"), "r+b") as f:
            f.write(bytes(8192))
        r = self.probe("-s", "/dev/disk1")
        self.assertEqual(r.returncode, 254)
        self.assertTrue(r.stdout.startswith(b"nx_mount() failed: "), r.stdout)

    @unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
    def test_control_requests_on_a_mounted_volume(self):
        mnt = self.dev.host("mnt1")
        r = subprocess.run([VELKATTACH, "/dev/disk1", "/mnt1"], env=self.dev.env(),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

        def unmount():
            subprocess.run(["umount", mnt], timeout=60)
            subprocess.run(["flock", self.dev.host("dev/disk1"), "true"], timeout=120)
        self.addCleanup(unmount)
        os.makedirs(os.path.join(mnt, "d", "e"))
        with open(os.path.join(mnt, "d", "e", "f"), "wb") as f:
            f.write(b"x" * 10000)
        r = self.probe("-M", "/mnt1/d")
        self.assertEqual((r.returncode, r.stdout), (0, b"Directory /mnt1/d will now maintain dir-stats.\n"))
        r = self.probe("-S", "/mnt1/d", "ignored")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertRegex(r.stdout.decode(),
                         r"^/mnt1/d: num children: 2  total size: 12288 gen-count: \d+\n$")
        r = self.probe("-S", "/mnt1/nothing")
        self.assertEqual(r.returncode, 254)
        self.assertTrue(r.stdout.startswith(b"Failed to get dir-stats info on /mnt1/nothing : "))
        # A revert request cannot name its snapshot: it is refused, not a silent success.
        r = self.probe("-R", "/mnt1")
        self.assertEqual((r.returncode, r.stdout),
                         (254, b"Failed to set revert-to-snap : Operation not supported\n"))
        r = self.probe("-O", "/mnt1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertRegex(r.stdout.decode(), r"^optind 3 argc 3\nSet the fs typename override on "
                                            r"/mnt1 to hfs \(fstname ptr 0x[0-9a-f]+\)\n$")
        r = self.probe("-O", "/mnt1", "a-name-of-twenty-chars")
        self.assertIn(b" to a-name-of-twent (", r.stdout)


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)