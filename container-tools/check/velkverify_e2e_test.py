"""velkverify end to end: the built program on container images in a device directory.

A freshly formatted image passes every library-path option; each targeted corruption of
the table makes the check fail with status 1 and a message that names the problem. The
log file gets its start and end stamps; the driver options run the checker's own driver.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
TOOLS = os.path.join(BUILD, "container-tools", "check")
VELKVERIFY = os.path.join(TOOLS, "velkverify")
FIXTURE = os.path.join(TOOLS, "checker_fixture")
IMAGE_BYTES = 256 * 1024 * 1024


class VelkverifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="velkverify_e2e_")
        os.makedirs(os.path.join(cls.root, "var", "log"))
        cls.pristine = os.path.join(cls.root, "pristine.img")
        subprocess.run([FIXTURE, "make", cls.pristine, str(IMAGE_BYTES)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def image(self, name):
        path = os.path.join(self.root, name)
        subprocess.run(["cp", "--sparse=always", self.pristine, path], check=True)
        return "/" + name

    def run_check(self, *args):
        env = dict(os.environ, ORVANE_ROOT=self.root)
        p = subprocess.run([VELKVERIFY, *args], env=env, capture_output=True, text=True,
                           timeout=300)
        return p.returncode, p.stdout + p.stderr

    def test_fresh_image_passes(self):
        img = self.image("fresh.img")
        for opts in (["-fdn"], ["-n"], ["-y"], ["-fdy"], ["--nxcheck"], ["-fdn", "-x"],
                     ["-g", "-n"], []):
            with self.subTest(opts=opts):
                status, out = self.run_check(*opts, img)
                self.assertEqual(status, 0, out)
                self.assertIn("Checking " + img + "\n", out)
                self.assertIn("Checking with nx_check.\n", out)
                self.assertNotIn("nx_check:", out)

    def test_memory_tree_object_map(self):
        """A container formatted with "omap=mtree" keeps its object map in a memory tree; it
        mounts read-write, takes transactions over several remounts and still passes."""
        import struct
        host = os.path.join(self.root, "mtree.img")
        subprocess.run([FIXTURE, "make", host, str(IMAGE_BYTES), "omap=mtree"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(host, "rb") as f:
            b0 = f.read(4096)
            bs = struct.unpack_from("<I", b0, 36)[0]
            omap = struct.unpack_from("<Q", b0, 160)[0]
            f.seek(omap * bs)
            om = f.read(bs)
        self.assertEqual(struct.unpack_from("<I", om, 24)[0] & 0xFFFF, 0x0B)
        self.assertEqual(struct.unpack_from("<I", om, 40)[0], 0x40000004)  # physical mtree
        for count in ("9000", "5000", "12000"):
            subprocess.run([FIXTURE, "omap-fill", host, count], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        for opts in (["-fdn"], ["--nxcheck"]):
            status, out = self.run_check(*opts, "/mtree.img")
            self.assertEqual(status, 0, out)
            self.assertIn("Checking with nx_check.\n", out)
            self.assertNotIn("nx_check:", out)

    def test_fdn_warns_and_maps_the_path(self):
        status, out = self.run_check("-fdn", self.image("warn.img"))
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith("warning: option -f is not implemented, ignoring\n"
                                       "warning: /warn.img: not a valid disk name/path\n"), out)

    # One row per corruption: the damage, and a text the output must hold.
    CORRUPTIONS = [
        ("cib-bitflip", "unable to read cib 0 @"),
        ("bitmap-free", "doesn't match free bits in bitmap block"),
        ("fq-overlap", "spaceman free queue tree entries out of order: addr"),
        ("reaplist-index", "failed to load checkpoint data of type 0x80000012"),
        ("omap-node", "omap check failed with error: 92"),
    ]

    def test_corruptions_are_found(self):
        for kind, text in self.CORRUPTIONS:
            with self.subTest(kind=kind):
                img = self.image(kind + ".img")
                subprocess.run([FIXTURE, "damage", os.path.join(self.root, img[1:]), kind],
                               check=True, timeout=60)
                for opts in (["-fdn"], ["-fdy"], ["--nxcheck"]):
                    status, out = self.run_check(*opts, img)
                    self.assertEqual(status, 1, out)
                    self.assertIn(text, out)

    def test_overlap_across_transactions_is_no_fault(self):
        img = self.image("fq-xids.img")
        subprocess.run([FIXTURE, "damage", os.path.join(self.root, img[1:]), "fq-overlap-xids"],
                       check=True, timeout=60)
        status, out = self.run_check("-fdn", img)
        self.assertEqual(status, 0, out)
        self.assertNotIn("nx_check:", out)

    def test_driver_options_run_the_checkers_own_driver(self):
        img = self.image("driver.img")
        for opts, text in ((["-q"], "QUICKCHECK ONLY; FILESYSTEM CLEAN\n"),
                           (["-p"], "QUICKCHECK ONLY; FILESYSTEM CLEAN\n"),
                           (["--newfsck", "-n"], "** The volume " + img + " appears to be OK.\n"),
                           (["-q", "--nxcheck"], "QUICKCHECK ONLY; FILESYSTEM CLEAN\n")):
            with self.subTest(opts=opts):
                status, out = self.run_check(*opts, img)
                self.assertEqual(status, 0, out)
                self.assertIn(text, out)
                self.assertNotIn("Checking with nx_check.", out)

    def test_usage_and_missing_path(self):
        status, out = self.run_check()
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("usage: velkverify [options] <device_path>\n"), out)
        status, out = self.run_check("-n", "/dev/disk5")
        self.assertEqual(status, 1)
        self.assertIn("error: unable to access /dev/disk5: No such file or directory\n", out)

    def test_container_in_a_gpt_partition(self):
        """A container copied into partition 1 of a GPT disk (sgdisk) is checked through the
        partition's node, which has no entry of its own; damage inside the partition is
        found, and a node that names no partition of the map is missing."""
        dev = os.path.join(self.root, "dev")
        os.makedirs(dev, exist_ok=True)
        disk = os.path.join(dev, "disk0")
        self.addCleanup(lambda: shutil.rmtree(dev, ignore_errors=True))
        with open(disk, "wb") as f:
            f.truncate(IMAGE_BYTES + (4 << 20))
        subprocess.run(["sgdisk", "-n", "1:2048:+%dM" % ((IMAGE_BYTES >> 20) + 1), "-t",
                        "1:7C3457EF-0000-11AA-AA11-00306543ECAC", disk], check=True,
                       capture_output=True)
        subprocess.run(["dd", "if=" + self.pristine, "of=" + disk, "bs=1M", "seek=1",
                        "conv=notrunc,sparse", "status=none"], check=True)
        for node in ("/dev/rdisk0s1", "/dev/disk0s1"):
            with self.subTest(node=node):
                status, out = self.run_check("-n", node)
                self.assertEqual(status, 0, out)
                self.assertIn("Checking with nx_check.\n", out)
        status, out = self.run_check("-n", "/dev/rdisk0s2")
        self.assertEqual(status, 1)
        self.assertIn("error: unable to access /dev/rdisk0s2: No such file or directory\n", out)
        with open(disk, "r+b") as f:
            f.seek((1 << 20) + 32)
            f.write(b"\xff" * 64)
        status, out = self.run_check("-n", "/dev/rdisk0s1")
        self.assertNotEqual(status, 0, out)

    def test_log_file_has_stamps(self):
        log = os.path.join(self.root, "var", "log", "velkverify.log")
        before = os.path.getsize(log) if os.path.exists(log) else 0
        img = self.image("log.img")
        status, _ = self.run_check("-fdn", img)
        self.assertEqual(status, 0)
        with open(log) as f:
            f.seek(before)
            text = f.read()
        self.assertTrue(text.startswith("\nUNKNOWN-DEV: velkverify started at "), text)
        self.assertIn("UNKNOWN-DEV: Checking " + img + "\n", text)
        self.assertIn("UNKNOWN-DEV: Checking with nx_check.\n", text)
        self.assertRegex(text, r"UNKNOWN-DEV: velkverify completed at .*\n\n$")


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)