"""blockcast restores of an HFS Plus image with --format HFSX: the signature in both
headers, and the catalog sorted again under the binary comparison by plusverify -r. On a
loop disk (root and losetup; skipped otherwise) and on a disk file. Independent checks: sleuthkit (fsstat names the type, fls -r
lists every name, icat reads every file) and the bytes read back here; xorriso writes the
source volumes."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", "."), "tests/support"))
from devdir import DeviceDir  # noqa: E402
import xorrisohfs

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
MKIMAGE = os.path.join(BUILD, "tests/support/imgfixture/img_mkimage")
PLUSVERIFY = os.path.join(BUILD, "imaging/hfsplus/plusverify")
PLUSMAKE = os.path.join(BUILD, "imaging/hfsplus/plusmake")
MIB = 1 << 20
TOOLS = ("xorriso", "sgdisk", "fsstat", "fls", "icat")
MISSING = [t for t in TOOLS if not shutil.which(t)]
MISSING += [p for p in (BLOCKCAST, MKIMAGE, PLUSVERIFY, PLUSMAKE) if not os.path.exists(p)]
BACKINGS = (("loop disk", True), ("disk file", False))


def mixed_case_tree(root):
    """Files whose case-insensitive order differs from their binary order (a, B, c, D ...),
    enough of them for a catalog of several leaves under an index node, and nested folders.
    Returns {path: bytes}."""
    files = {}
    for i in range(150):
        for p in ("a", "B", "c", "D"):
            files["%s%03d.txt" % (p, i)] = ("%s%d\n" % (p, i)).encode()
    files["Sub/apple"] = b"x\n"
    files["Sub/Deep/Zed.bin"] = os.urandom(70000)
    files["Sub/Deep/alpha"] = os.urandom(3000)
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def xorriso_volume(workdir, files_root):
    return xorrisohfs.hfsplus_from_tree(workdir, files_root)


def catalog_header_node(vol):
    """Offset of the catalog's header node (its first extent's first block)."""
    h = vol[1024:1536]
    bs = struct.unpack(">I", h[40:44])[0]
    return struct.unpack(">I", h[272 + 16:272 + 20])[0] * bs


def sleuthkit_files(disk, offset):
    """{path: bytes} of every regular file, through fls -r -p and icat."""
    out = subprocess.run(["fls", "-r", "-p", "-o", str(offset), disk], capture_output=True,
                         text=True, check=True).stdout
    files = {}
    for line in out.splitlines():
        kind, rest = line.split(" ", 1)
        inode, name = rest.split("\t", 1)
        if not kind.startswith("r/") or name.startswith("$") or "/$" in name:
            continue
        files[name] = subprocess.run(["icat", "-o", str(offset), disk, inode.strip().rstrip(":")],
                                     capture_output=True, check=True).stdout
    return files


class Restores(unittest.TestCase):

    def backings(self):
        ran = 0
        for name, loop in BACKINGS:
            if loop and not DeviceDir.loop_devices_available():
                continue
            with self.subTest(backing=name), DeviceDir() as dev:
                dev.install("imaging/hfsplus/plusverify", "/sbin/plusverify")
                yield dev, loop
            ran += 1
        self.assertGreater(ran, 0)

    def image(self, dev, vol):
        raw = dev.host("/tmp/hfs.raw")
        with open(raw, "wb") as f:
            f.write(vol)
        subprocess.run([MKIMAGE, "--format", "PLIM", raw, dev.host("/tmp/hfs.img")], check=True,
                       capture_output=True)

    def restore(self, dev, *extra):
        return subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/hfs.img", "--target",
                               "/dev/disk4s1", "--erase", "--noprompt"] + list(extra),
                              capture_output=True, text=True, env=dev.env(), timeout=600)

    def test_an_hfs_plus_image_restored_as_hfsx_is_case_sensitive_with_every_file(self):
        with tempfile.TemporaryDirectory() as work:
            files = mixed_case_tree(os.path.join(work, "tree"))
            vol = xorriso_volume(work, os.path.join(work, "tree"))
        part_sectors = 8 * MIB // 512
        for dev, loop in self.backings():
            self.image(dev, vol)
            disk = dev.add_disk(4, 10, [], loop=loop)
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % part_sectors, "-t", "1:AF00", disk],
                           check=True, capture_output=True)
            r = self.restore(dev, "--format", "HFSX")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Rebuilding catalog", r.stdout)
            with open(disk, "rb") as f:
                f.seek(2048 * 512)
                out = f.read(part_sectors * 512)
            h = out[1024:1536]
            self.assertEqual(h[:4], b"HX\x00\x05")
            self.assertEqual(out[-1024:-512], h)  # the alternate header too
            cat = catalog_header_node(out)
            self.assertEqual(out[cat + 14 + 37], 0xBC)  # binary key compare
            st = subprocess.run(["fsstat", "-o", "2048", disk], capture_output=True,
                                text=True).stdout
            self.assertIn("File System Type: HFSX", st)
            self.assertEqual(sleuthkit_files(disk, 2048), files)
            v = subprocess.run([PLUSVERIFY, "-n", "/dev/disk4s1"], capture_output=True,
                               text=True, env=dev.env())
            self.assertEqual(v.returncode, 0, v.stdout)
            # Without --format the volume stays case-insensitive, its catalog untouched.
            r = self.restore(dev)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("Rebuilding catalog", r.stdout)
            with open(disk, "rb") as f:
                f.seek(2048 * 512)
                out = f.read(len(vol))
            self.assertEqual(out[1024:1028], b"H+\x00\x04")
            cat = catalog_header_node(vol)
            self.assertEqual(out[cat:cat + 4096], vol[cat:cat + 4096])

    def test_two_records_with_one_key_fail_the_conversion(self):
        # The source's catalog names one file twice: under the binary comparison the two
        # keys are equal, which no case-sensitive catalog can hold.
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            os.makedirs(tree)
            for n in ("same1", "same2"):
                with open(os.path.join(tree, n), "w") as f:
                    f.write(n)
            vol = bytearray(xorriso_volume(work, tree))
        at = vol.find("same2".encode("utf-16-be"))
        self.assertGreater(at, 0)
        vol[at:at + 10] = "same1".encode("utf-16-be")
        for dev, loop in self.backings():
            self.image(dev, bytes(vol))
            disk = dev.add_disk(4, 10, [], loop=loop)
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % (8 * MIB // 512), "-t", "1:AF00",
                            disk], check=True, capture_output=True)
            r = self.restore(dev, "--format", "HFSX")
            self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("plusverify failed to convert the target to case-sensitive.", r.stdout)
            self.assertIn("Could not restore - error -1", r.stdout)


if __name__ == "__main__":
    if MISSING:
        print("skipped: missing %s" % " ".join(MISSING))
        sys.exit(77)
    import skipmain
    skipmain.main()
