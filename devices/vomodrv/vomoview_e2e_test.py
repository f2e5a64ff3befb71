"""The Vomo view served by vomoview on a fixture medium (a loop device of 4096-byte
sectors): sfdisk --json reads the view as the header says, sleuthkit reads every partition's
HFS Plus volume, table writes through the view file (as the system's programs make them:
blocks 1 and 2 in one positional write) grow, create, delete and maximise partitions with
kept bytes unchanged, a bad table fails the write, and a power cut at every write of the
medium (the server's write-counting seam) leaves the old map or the new one. Skipped without
root and /dev/fuse."""
import hashlib
import os
import struct
import subprocess
import sys
import unittest
import zlib

from devdir import DeviceDir
import vomofixture as vf

B = 4096


def read_table(view):
    with open(view, "rb") as f:
        f.seek(B)
        return bytearray(f.read(2 * B))


def write_table(view, t):
    """pwrite of blocks 1 and 2; True when the view took it."""
    fd = os.open(view, os.O_RDWR)
    try:
        os.pwrite(fd, bytes(t), B)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def seal(t):
    n = struct.unpack_from("<I", t, 80)[0]
    struct.pack_into("<I", t, 88, zlib.crc32(bytes(t[B:B + 128 * n])) & 0xFFFFFFFF)
    struct.pack_into("<I", t, 16, 0)
    struct.pack_into("<I", t, 16, zlib.crc32(bytes(t[:92])) & 0xFFFFFFFF)


def resize(t, index, new_last):
    """Entry `index` ends at new_last; later entries slide by the change."""
    n = struct.unpack_from("<I", t, 80)[0]
    off = B + 128 * index
    first, last = struct.unpack_from("<QQ", t, off + 32)
    delta = new_last - last
    struct.pack_into("<Q", t, off + 40, new_last)
    for j in range(index + 1, n):
        o = B + 128 * j
        a, b = struct.unpack_from("<QQ", t, o + 32)
        struct.pack_into("<QQ", t, o + 32, a + delta, b + delta)


def entries(t):
    n = struct.unpack_from("<I", t, 80)[0]
    out = []
    for i in range(n):
        e = t[B + 128 * i:B + 128 * (i + 1)]
        first, last = struct.unpack_from("<QQ", e, 32)
        out.append((e[56:128].decode("utf-16-le").rstrip("\0"), first, last))
    return out


@unittest.skipUnless(vf.fuse_possible(), "serving the view needs root, /dev/fuse and losetup")
class VomoViewTest(unittest.TestCase):
    def setUp(self):
        self.dev = DeviceDir()
        self.addCleanup(self.dev.close)
        self.dev.write()
        self.served = vf.Served(self.dev)
        self.addCleanup(self.served.close)
        self.view = self.dev.host("/dev/rdisk0s1")
        print("variant: FUSE view over a loop device of 4096-byte sectors", file=sys.stderr)

    def check_agrees(self, want_files=None, known=None):
        """sfdisk reads what the header holds; sleuthkit reads every volume."""
        hdr = vf.header(self.served.image)
        pt = vf.sfdisk_json(self.view)
        self.assertEqual(pt["sectorsize"], B)
        got = [(p.get("name"), p["start"], p["size"], p["uuid"]) for p in pt["partitions"]]
        want = [(p["name"], p["begin"] // B, (p["end"] - p["begin"]) // B, p["uuid"])
                for p in hdr["partitions"]]
        self.assertEqual(got, want)
        self.served.relink()
        for i, p in enumerate(hdr["partitions"]):
            node = self.dev.host("/dev/disk0s1s%d" % (i + 1))
            self.assertEqual(os.path.getsize(node), p["end"] - p["begin"])
            if want_files and p["name"] in want_files and (known is None or p["uuid"] in known):
                self.assertEqual(vf.sleuth_files(node), want_files[p["name"]], p["name"])
        return hdr

    def test_sfdisk_and_sleuthkit_read_the_view(self):
        files = {p["name"]: p["files"] for p in self.served.desc["partitions"]}
        self.check_agrees(files)

    def test_table_writes_grow_create_delete_and_maximise(self):
        files = {p["name"]: p["files"] for p in self.served.desc["partitions"]}
        before = {p["uuid"]: hashlib.sha256(vf.partition_bytes(self.served.image, i)).hexdigest()
                  for i, p in enumerate(vf.header(self.served.image)["partitions"])}
        lengths = {p["uuid"]: p["end"] - p["begin"]
                   for p in vf.header(self.served.image)["partitions"]}
        t = read_table(self.view)
        last_usable = struct.unpack_from("<Q", t, 48)[0]

        def grow_system(t):
            resize(t, 0, entries(t)[0][2] + (64 << 20) // B)

        def delete_update(t):
            struct.pack_into("<I", t, 80, 3)
            t[B + 3 * 128:B + 4 * 128] = bytes(128)

        def create_update(t):
            e = bytearray(t[B:B + 128])
            e[16:32] = bytes(range(0x40, 0x50))
            first = entries(t)[-1][2] + 1
            struct.pack_into("<QQ", e, 32, first, first + (32 << 20) // B - 1)
            e[56:128] = "Update".encode("utf-16-le").ljust(72, b"\0")
            t[B + 3 * 128:B + 4 * 128] = e
            struct.pack_into("<I", t, 80, 4)

        def maximise_data(t):
            used = sum(l - f + 1 for n, f, l in entries(t))
            free = last_usable - struct.unpack_from("<Q", t, 40)[0] + 1 - used
            data_len = entries(t)[1][2] - entries(t)[1][1] + 1
            resize(t, 1, entries(t)[1][2] + free)
            self.assertGreater(free, 0)
            self.assertEqual(entries(t)[1][2] - entries(t)[1][1] + 1, data_len + free)

        for step in (grow_system, delete_update, create_update, maximise_data):
            with self.subTest(step.__name__):
                t = read_table(self.view)
                step(t)
                seal(t)
                self.assertTrue(write_table(self.view, t))
                self.assertEqual(read_table(self.view), t)
                hdr = self.check_agrees(files, known=before)
                for i, p in enumerate(hdr["partitions"]):
                    if p["uuid"] not in before:
                        continue
                    kept = vf.partition_bytes(self.served.image, i)[:lengths[p["uuid"]]]
                    self.assertEqual(hashlib.sha256(kept).hexdigest(), before[p["uuid"]],
                                     p["name"])
        self.assertEqual(entries(read_table(self.view))[-1][2], last_usable)

    def test_a_bad_table_fails_the_write_and_changes_nothing(self):
        good = read_table(self.view)
        for damage in (lambda t: t.__setitem__(16, t[16] ^ 1),
                       lambda t: struct.pack_into("<I", t, 84, 127),
                       lambda t: struct.pack_into("<I", t, 80, 200)):
            t = bytearray(good)
            damage(t)
            self.assertFalse(write_table(self.view, t))
            self.assertEqual(read_table(self.view), good)


@unittest.skipUnless(vf.fuse_possible(), "serving the view needs root, /dev/fuse and losetup")
class PowerCutTest(unittest.TestCase):
    def test_cut_after_each_write_of_a_change_leaves_old_or_new(self):
        base = DeviceDir()
        self.addCleanup(base.close)
        pristine = base.host("/tmp/pristine.img")
        desc = vf.build(pristine, size_mib=128, sizes=(16, 48, 8, 16))
        files = {p["name"]: p["files"] for p in desc["partitions"]}
        old = vf.header(pristine)
        grown = old["partitions"][3]["end"] + (2 << 20)
        image = base.host("/tmp/medium.img")
        outcomes = {"old": 0, "new": 0}
        for cut in range(1, 40):
            with self.subTest(cut=cut):
                dev = DeviceDir()
                self.addCleanup(dev.close)
                dev.write()
                subprocess.run(["cp", "--sparse=always", pristine, image], check=True)
                served = vf.Served(dev, image=image, kill_after_write=cut, desc=desc)
                try:
                    t = read_table(dev.host("/dev/rdisk0s1"))
                    # Grow Update by 2 MiB: four zeroed chunks of 128 KiB... and the headers.
                    resize(t, 3, entries(t)[3][2] + (2 << 20) // B)
                    seal(t)
                    done = write_table(dev.host("/dev/rdisk0s1"), t)
                finally:
                    served.close()
                now = vf.header(image)
                self.assertIsNotNone(now)
                is_old = now["raw"] == old["raw"]
                is_new = now["partitions"][3]["end"] == grown and \
                    [p["uuid"] for p in now["partitions"]] == [p["uuid"] for p in old["partitions"]]
                self.assertTrue(is_old or is_new)
                outcomes["old" if is_old else "new"] += 1
                # Every volume still reads with its files intact.
                for i, p in enumerate(now["partitions"]):
                    vol = base.host("/tmp/vol%d.img" % i)
                    with open(vol, "wb") as f:
                        f.write(vf.partition_bytes(image, i, now))
                    self.assertEqual(vf.sleuth_files(vol), files[p["name"]], p["name"])
                if done:
                    self.assertTrue(is_new)
                    break
        self.assertGreater(outcomes["old"], 0, outcomes)
        self.assertGreater(outcomes["new"], 0, outcomes)
        print("power cuts: %s" % outcomes, file=sys.stderr)


if __name__ == "__main__":
    import skipmain
    skipmain.main()