"""velkmigrate on a loop device of 512-byte sectors: HFS Plus volumes of 2 KiB allocation
blocks (what xorriso writes, and the fixture's own) become containers of 2 KiB blocks that
both checks pass (the library's, and velkverify's own with its over-allocation check) and
whose files read back. Skipped (exit 77) without root, loop devices, xorriso or sleuthkit."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velkmigrate_e2e_test as m  # noqa: E402

hf = m.hf


def why_skipped():
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("losetup") or not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    if not hf.have_tools():
        return "xorriso or sleuthkit missing"
    return None


@contextlib.contextmanager
def loop_device(img, sector):
    r = m.run("losetup", "-f", "--show", "--sector-size", str(sector), img)
    if r.returncode:
        raise unittest.SkipTest("losetup failed: %s" % r.stderr.decode())
    dev = r.stdout.decode().strip()
    try:
        yield dev
    finally:
        m.run("losetup", "-d", dev)


def xorriso_volume(tmp, img):
    """A tree of folders, files and links as xorriso writes it (it keeps one allocation
    block for a structure of its own that no HFS Plus record claims)."""
    src = os.path.join(tmp, "tree")
    expect = {"/hello.txt": b"hello\n", "/sub/data.bin": m.pattern(300000, "x")}
    for d in range(12):
        for f in range(d % 4 + 1):
            expect["/d%02d/in/f%d" % (d, f)] = m.pattern(1000 * d + 7 * f, (d, f))
    for path, data in expect.items():
        os.makedirs(os.path.dirname(src + path), exist_ok=True)
        with open(src + path, "wb") as out:
            out.write(data)
    os.symlink("in", os.path.join(src, "d00", "link"))
    hf.from_xorriso(src, img, 16 << 20)
    return expect


def fixture_volume(tmp, img):
    """The fixture's 2 KiB volume of every kind of record: overflow extents, attributes,
    hard links, a journal (and room behind the header that no record claims)."""
    v, expect, _ = m.full_volume(block_size=2048, size=96 << 20, big=8 << 20)
    v.write(img)
    files = {p: e.data for p, e in expect.items()}
    files["/hl3"] = b"shared bytes"
    return files


class LoopDevice(unittest.TestCase):
    # (name, builder(tmp, image) -> {path: bytes})
    SOURCES = [("xorriso", xorriso_volume), ("fixture", fixture_volume)]

    def test_2048_byte_blocks_convert_and_check_clean(self):
        for name, build in self.SOURCES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                img = os.path.join(tmp, "v.img")
                expect = build(tmp, img)
                with loop_device(img, 512) as dev:
                    r = m.run(m.MIGRATE, "-S", "-", dev)
                    self.assertEqual(r.returncode, 0, r.stderr.decode()[-1500:])
                    self.assertIn(b"fs block size smaller than default (2048 < 4096)",
                                  r.stdout + r.stderr)
                    self.assertEqual(m.run(m.VERIFY, "-fdn", dev).returncode, 0)
                    r = m.run(m.VERIFY, "--newfsck", "-n", dev)
                    out = (r.stdout + r.stderr).decode()
                    self.assertEqual(r.returncode, 0, out)
                    self.assertIn("** The volume %s appears to be OK." % dev, out)
                    self.assertNotIn("overallocated", out)
                    self.assertNotIn("error:", out)
                    for path, data in expect.items():
                        self.assertEqual(m.velkdev(dev, "cat", path), (0, data), path)

class ReadmeRecipe(unittest.TestCase):
    """The README's recipe for the volume xorriso writes inside a partition map, run as
    written: the map and its partition are named, the loop device over the partition is
    made from what velkmigrate printed, the volume is refused for its lock, and the loop
    device is gone afterwards."""

    def recipe(self):
        readme = os.path.join(os.environ.get("ORVANE_SOURCE_DIR", "."), "README.md")
        with open(readme) as f:
            lines = f.read().splitlines()
        at = next(i for i, l in enumerate(lines)
                  if "that partition is converted through a loop device over it" in l)
        block = []
        for line in lines[at + 2:]:
            if not line.startswith("    "):
                break
            block.append(line[4:])
        self.assertTrue(block)
        return "\n".join(block) + "\n"

    def test_readme_recipe_as_written(self):
        script = self.recipe()
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ)
            env.pop("ORVANE_ROOT", None)
            env["PATH"] = os.path.dirname(os.path.abspath(m.MIGRATE)) + ":" + env["PATH"]
            r = subprocess.run(["bash", "-c", script], cwd=tmp, env=env, capture_output=True,
                               timeout=300)
            out = (r.stdout + r.stderr).decode()
            self.assertIn("Not an HFS volume? (signature 0x504d)", out)
            self.assertIn("this is a partition map", out)
            self.assertIn("Convert that partition", out)
            self.assertIn("Volume is software-locked!  Cannot convert.", out)
            self.assertRegex(out, r"/dev/loop\d+: hfs_init: Volume is software-locked")
            iso = os.path.join(tmp, "hybrid.iso")
            # `losetup -d` of a device another reader still holds a moment (the system's
            # probe of a new block device) detaches it at that reader's last close.
            deadline = time.monotonic() + 60
            while True:
                left = m.run("losetup", "-j", iso).stdout.decode().strip()
                if not left or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(left, "", "loop device left attached")


if __name__ == "__main__":
    reason = why_skipped()
    if reason:
        print("skipped: %s" % reason)
        sys.exit(77)
    import skipmain
    skipmain.main()
