"""System partition sizing and the shrink to fit of suvel.tolvar inside tolvar, on a J8X
device whose storage is a fixture Vomo medium (tests/support/vomofixture.py) of HFS Plus
volumes, on a loop device of 4096-byte sectors where root allows (else the image file); the
HFS Plus tools are the stand-ins, and the plug-in's size changes go through the partition
library into the medium's map and the volumes' headers.

After each change the Vomo header, sfdisk --json of the view (served by vomoview, read
through a loop device of 4096-byte sectors) and sleuthkit's fsstat of each volume agree on
the sizes (the sfdisk and sleuthkit checks need root, loop devices and FUSE; the test says
when they are skipped).

SpaceProcedure: with the payload in pieces, a piece that does not fit makes the extractor's
space procedure grow System from Data while the extraction runs.
"""
import hashlib
import os
import plistlib
import plistxml
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from suvel_devices import BUILD, SuvelDevice, breadcrumbs  # noqa: E402
from devdir import DeviceDir, entry  # noqa: E402
import vomofixture  # noqa: E402
from skipmain import skip_check  # noqa: E402

MIB = 1 << 20
BLOCK = 4096
VOMOVIEW = os.path.join(BUILD, "devices/vomodrv/vomoview")
J8X_CHIP = int(os.environ.get("SUVEL_J8X_CHIP_ID_1", "0x7a10"), 0)
# Little free room on the medium: a growth of System comes from Data.
SIZES = (64, 400, 16, 16)
TREE = {"System/Library/a.txt": b"a\n", "usr/bin/tool": b"tool\n",
        "usr/lib/tool-link": ("link", "/usr/bin/tool")}
FAILURE = re.compile(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)")


def view_tools():
    return (os.geteuid() == 0 and DeviceDir.loop_devices_available() and
            os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("sfdisk") and
            shutil.which("fsstat"))


class View:
    """vomoview over the device directory's disk0 in the foreground, for sfdisk and
    sleuthkit."""

    def __init__(self, dev):
        self.dir = tempfile.mkdtemp(prefix="vomoview.")
        self.server = subprocess.Popen([VOMOVIEW, "-f", "/dev/disk0", self.dir], env=dev.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.ismount(self.dir):
            assert self.server.poll() is None, "vomoview ended: %s" % self.server.returncode
            assert time.monotonic() < deadline, "vomoview did not mount"
            time.sleep(0.05)

    def table(self):
        return vomofixture.sfdisk_json(os.path.join(self.dir, "disk0s1"))

    def block_range(self, k):
        """The last block + 1 of the HFS Plus volume of partition k (1-based), by fsstat."""
        r = subprocess.run(["fsstat", "-f", "hfs", os.path.join(self.dir, "disk0s1s%d" % k)],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        line = next(l for l in r.stdout.splitlines() if l.startswith("Block Range:"))
        return int(line.split("-")[-1]) + 1

    def close(self):
        for _ in range(100):
            if subprocess.run(["fusermount3", "-u", self.dir], capture_output=True).returncode == 0:
                break
            if subprocess.run(["umount", self.dir], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        try:
            self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def hfs_header(image, index, hdr):
    """(block size, total blocks, free blocks, bitmap's first extent start) of the HFS Plus
    volume of partition `index` (its header at byte 1024)."""
    h = vomofixture.partition_bytes(image, index, hdr)[1024:1024 + 512]
    assert h[:2] == b"H+", h[:2]
    block_size, total, free = struct.unpack_from(">III", h, 40)
    bitmap_start = struct.unpack_from(">I", h, 128)[0]
    return block_size, total, free, bitmap_start


def write_partition(image, index, hdr, offset, data):
    """Writes bytes at a partition's logical offset through the medium's chunk map."""
    cs = hdr["chunk_size"]
    assert offset // cs == (offset + len(data) - 1) // cs
    chunk = offset // cs
    for phys, e in enumerate(hdr["chunk_map"]):
        if e < 0xF000 and e >> 12 == index and (e & 0x3FF) == chunk:
            with open(image, "r+b") as f:
                f.seek(phys * cs + offset % cs)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            return
    raise AssertionError("chunk %d of partition %d not mapped" % (chunk, index))


def allocate_block(image, index, block):
    """Marks one block of a partition's HFS Plus volume allocated (bitmap and free count), as
    a file lying there would."""
    hdr = vomofixture.header(image)
    block_size, total, free, bitmap = hfs_header(image, index, hdr)
    assert block < total
    at = bitmap * block_size + block // 8
    byte = vomofixture.partition_bytes(image, index, hdr)[at]
    write_partition(image, index, hdr, at, bytes([byte | (0x80 >> (block % 8))]))
    write_partition(image, index, hdr, 1024 + 48, struct.pack(">I", free - 1))


class J8XVomo(unittest.TestCase):
    """One run of the whole update inside tolvar on a J8X Vomo device."""

    def device(self, info=None, options=None, nvram=None, edit_info=None, sizes=SIZES,
               before_run=None, old=TREE, new=TREE, pieces=0):
        loop = DeviceDir.loop_devices_available()
        sys.stderr.write("J8X Vomo device: %s, HFS Plus tools' stand-ins\n" %
                         ("loop device of 4096-byte sectors" if loop else "image file"))
        d = SuvelDevice(nvram=nvram)
        self.addCleanup(d.close)
        d.add_vomo(loop=loop, sizes=sizes)
        # By default the system volume already holds the new tree: the post-update
        # verification passes whatever the rows that install the payload do, and the run
        # reaches the shrink at its end. (`pieces` splits the payload, see applypkg.)
        source = d.add_update(old=dict(old), new=dict(new), options=options or {},
                              apply={"info_ints": info or {}, "pre_build": "-",
                                     "pieces": pieces})
        # add_update made the device the one the bundle was personalised for; the chip is
        # then one of the J8X family.
        d.devdir.capabilities["ChipID"] = J8X_CHIP
        # No effaceable storage: the J8X key roll has nothing to do (the roll's open of the
        # medium's view node fails on the simulated Vomo medium, see the closing note).
        d.devdir.device_tree.setdefault("children", []).append(
            entry("RgService", name="defaults", properties={"no-effaceable-storage": b"\x01"}))
        d.devdir.write()
        if edit_info:
            path = os.path.join(source, "Info.plist")
            with open(path, "rb") as f:
                plist = plistlib.load(f)
            edit_info(plist)
            with open(path, "wb") as f:
                plistxml.dump(plist, f)
        if before_run:
            before_run(d)
        self.d = d
        self.image = d.disk
        return d

    def run_update(self):
        rc, out = self.d.run(timeout=600)
        self.assertIn("Rolling media keys", out)  # the J8X family
        self.assertIn("not rolling media keys: device does not support effaceable storage", out)
        return rc, out

    def sizes(self):
        return {p["name"]: p["end"] - p["begin"]
                for p in vomofixture.header(self.image)["partitions"]}

    def check_view(self, sizes, data_fills=True):
        """sfdisk and sleuthkit agree with the Vomo header; Data took every free block."""
        if not view_tools():
            skip_check(self, "sfdisk and sleuthkit checks need root, loop devices and FUSE")
            return
        hdr = vomofixture.header(self.image)
        view = View(self.d.devdir)
        try:
            t = view.table()
            self.assertEqual(t["sectorsize"], BLOCK)
            got = t.get("partitions", [])
            self.assertEqual([g["name"] for g in got], [p["name"] for p in hdr["partitions"]])
            for k, (g, p) in enumerate(zip(got, hdr["partitions"]), 1):
                self.assertEqual(g["size"] * BLOCK, p["end"] - p["begin"], p["name"])
                self.assertEqual(g["size"] * BLOCK, sizes[p["name"]], p["name"])
                if p["name"] in ("System", "Data"):
                    # The volume fills its partition.
                    self.assertEqual(view.block_range(k), g["size"], p["name"])
            if data_fills:
                room = t["lastlba"] - t["firstlba"] + 1 - sum(g["size"] for g in got)
                self.assertEqual(room, 0)
        finally:
            view.close()

    @staticmethod
    def used_and_size(out):
        """The used bytes the shrink measured and the size it asked for."""
        m = re.search(r"totalBlocks:(\d+) blockSize:(\d+) blocksAvailable:(\d+)", out)
        total, bs, free = (int(x) for x in m.groups())
        size = int(re.search(r"Invoking resize_system_partition with args  size:(\d+), "
                             r"sys-mount:/mnt1 data-mount:/mnt1/private/var", out).group(1))
        return (total - free) * bs, size


def padding_dict(bytes_):
    """"SystemPartitionPadding" for this medium's capacity (under 1 GB: key "0")."""
    return {"0": bytes_}


class GrowForDeltaAssets(J8XVomo):
    def test_minimum_padding_and_extras_above_system_grow_it_from_data(self):
        # The run stops after the sizing row (the fault simulator fails the next one), so the
        # grown partition is seen before the shrink at the end of the update.
        self.device(info={"MinimumSystemPartition": 96, "SystemFirmwareExtrasSize": 4},
                    edit_info=lambda p: p.update(SystemPartitionPadding=padding_dict(4 * MIB)),
                    nvram={"ota-sim-command": "ERROR", "ota-sim-step": "copy_prepared_files"})
        before = self.sizes()
        rc, out = self.run_update()
        self.assertEqual([n for _, n in FAILURE.findall(out)], ["copy_prepared_files"],
                         out[-3000:])
        self.assertIn("Found SystemPartitionPadding value of 4194304 bytes", out)
        self.assertIn("System firmware extras size is 4194304 bytes", out)
        wanted = (96 + 4 + 4) * MIB
        self.assertIn("Trying to resize system partition to %d bytes aka %d MB" %
                      (wanted, wanted >> 20), out)
        self.assertIn("Resize will be a growing operation on system partition.", out)
        self.assertIn("shrinking data partition to make room for", out)
        self.assertIn("Successfully resized the system partition.", out)
        self.assertIn("Successfully resized data partition to consume free blocks", out)
        self.assertIn("The system partition now has a total HFS+ capacity of %d MB" %
                      (wanted >> 20), out)
        self.assertIn("stage:After adjusting partition size (delta assets) - System partition "
                      "has ", out)
        after = self.sizes()
        self.assertEqual(after["System"], wanted)
        self.assertLess(after["Data"], before["Data"])
        self.assertEqual(after["Baseband Data"], before["Baseband Data"])
        self.check_view(after)
        mounts = {m["path"]: m["device"] for m in self.d.devdir.read_mounts()}
        self.assertEqual(mounts.get("/mnt1"), "/dev/disk0s1s1")
        self.assertEqual(mounts.get("/mnt1/private/var"), "/dev/disk0s1s2")


class SpaceProcedure(J8XVomo):
    """A delta whose payload comes in two pieces, one of them holding a file of 8 MiB. The
    padding leaves System room for the small piece, not for the big one: before extracting
    the big piece, the extractor's space procedure grows System from Data to what is used plus
    the piece's disk use, the padding and the extras. The run stops after the sizing row after
    the links (the fault simulator fails the prepared copy), so the grown medium is seen before
    the shrink at the end of the update."""

    BIG = "usr/share/big.bin"
    NEW = dict(TREE, **{"System/Library/a.txt": b"a, changed\n",
                        "usr/share/small.txt": b"small\n", BIG: b"big piece\n" * (8 * MIB // 10)})
    PADDING = 58 * MIB

    def test_a_piece_that_does_not_fit_grows_system(self):
        self.device(info={"MinimumSystemPartition": 1, "SystemFirmwareExtrasSize": 0},
                    old=TREE, new=self.NEW, pieces=2,
                    edit_info=lambda p: p.update(SystemPartitionPadding=padding_dict(
                        self.PADDING)),
                    nvram={"ota-sim-command": "ERROR", "ota-sim-step": "copy_prepared_files"})
        before = self.sizes()
        rc, out = self.run_update()
        self.assertEqual([n for _, n in FAILURE.findall(out)], ["copy_prepared_files"],
                         out[-3000:])
        asked = [int(n) for n in re.findall(
            r"ParallelPatchExtractPayload requesting (\d+) bytes of free space", out)]
        self.assertEqual(len(asked), 2, out[-3000:])
        big = max(asked)
        self.assertGreater(big, 8 * MIB)
        lines = re.findall(r"ParallelPatchExtractPayload \((before|after ) resize\): system "
                           r"size= *(\d+) MB avail= *(\d+) MB, data size= *(\d+) MB avail= *"
                           r"(\d+) MB, total size= *(\d+)", out)
        self.assertEqual([w for w, *_ in lines], ["before", "after "] * 2, out[-3000:])
        sizes = [(int(s), int(d), int(t)) for _, s, _, d, _, t in lines]
        # One piece fitted (no change); before the big one System grew, and Data took what
        # was left of the medium.
        grown = [(b, a) for b, a in zip(sizes[0::2], sizes[1::2]) if a != b]
        self.assertEqual(len(grown), 1, lines)
        (sys_b, data_b, total_b), (sys_a, data_a, total_a) = grown[0]
        self.assertEqual((sys_b, data_b), (before["System"] >> 20, before["Data"] >> 20))
        self.assertGreater(sys_a, sys_b)
        # The growing request among the resize attempts of the run: what System used, the
        # piece's disk use, the padding and no extras.
        attempts = out.split("Trying to resize system partition to ")[1:]
        growing = [int(a.split(" ", 1)[0]) for a in attempts
                   if "Resize will be a growing operation" in a.split("\n", 2)[1]]
        self.assertEqual(len(growing), 1, out[-3000:])
        wanted = growing[0]
        avail = int(re.search(r"stage:After copying patched files - System partition has (\d+) "
                              r"bytes available", out).group(1))
        self.assertEqual(wanted, before["System"] - avail + big + self.PADDING)
        after = self.sizes()
        self.assertEqual(after["System"], -(-wanted // BLOCK) * BLOCK)
        self.assertEqual(sys_a, after["System"] >> 20)
        self.assertEqual(data_a, after["Data"] >> 20)
        self.assertEqual(after["Baseband Data"], before["Baseband Data"])
        self.check_view(after)
        # The extraction went on after the resize: both pieces' files are on System.
        mnt1 = self.d.devdir.host("/mnt1")
        for rel in (self.BIG, "usr/share/small.txt"):
            with open(os.path.join(mnt1, rel), "rb") as f:
                self.assertEqual(f.read(), self.NEW[rel], rel)
        mounts = {m["path"]: m["device"] for m in self.d.devdir.read_mounts()}
        self.assertEqual(mounts.get("/mnt1"), "/dev/disk0s1s1")
        self.assertEqual(mounts.get("/mnt1/private/var"), "/dev/disk0s1s2")


class SizingRowsBadInput(J8XVomo):
    """Each row fails "adjust_system_size_delta_assets" with 1030, recorded as a warning (the
    failure reason, no failure record of its own) and as the engine's failure, before any
    partition changes."""

    ROWS = [
        ("minimum missing", {}, None, []),
        ("minimum 0", {"MinimumSystemPartition": 0}, None, []),
        ("minimum \"big\"", {}, lambda p: p.update(MinimumSystemPartition="big"),
         ["get_int_option: option 'MinimumSystemPartition' has non-number value, using "
          "default"]),
        ("minimum -64", {"MinimumSystemPartition": -64}, None, []),
    ]

    def test_minimum_rows(self):
        for label, info, edit, texts in self.ROWS:
            with self.subTest(label):
                self.device(info=info, edit_info=edit)
                before = vomofixture.header(self.image)["raw"]
                rc, out = self.run_update()
                self.assertEqual(FAILURE.findall(out),
                                 [("1030", "adjust_system_size_delta_assets")], out[-3000:])
                self.assertIn("Failed to extract system partition size for resize base size",
                              out)
                for t in texts:
                    self.assertIn(t, out)
                nv = self.d.nvram()
                self.assertIn("WEX 1030 (failed to adjust system partition size (delta "
                              "assets))", nv.get("ota-failure-reason", ""))
                self.assertIn("CHECKPOINT WARNING: SUVEL:[0x0537] failed to adjust system "
                              "partition size (delta assets)", out)
                self.assertEqual(vomofixture.header(self.image)["raw"], before)

    def test_system_cannot_grow(self):
        self.device(info={"MinimumSystemPartition": 1000, "SystemFirmwareExtrasSize": 0})
        before = vomofixture.header(self.image)["raw"]
        rc, out = self.run_update()
        self.assertEqual(FAILURE.findall(out), [("1030", "adjust_system_size_delta_assets")],
                         out[-3000:])
        self.assertIn("Failed to resize Vomo volume to %d bytes aka 1000 MB" % (1000 * MIB), out)
        self.assertIn("Failed to perform growing resize, this is a fatal error.", out)
        self.assertIn("There's not enough room to resize the system partition. Need ", out)
        self.assertIn("cannot give the", out)
        self.assertEqual(vomofixture.header(self.image)["raw"], before)


class ShrinkToFit(J8XVomo):
    """The end of the update: System shrinks to used + reserve + padding (at least 5 MiB above
    the used size) and Data takes the rest."""

    ROWS = [
        # (label, reserve MiB, padding bytes, extra above used, the daemon's padding line)
        ("reserve 0, padding 0", 0, 0, 5 * MIB, True),
        ("reserve 2 MiB, padding 1 MiB", 2, 1 * MIB, 5 * MIB, True),
        ("reserve 10 MiB, padding 0", 10, 0, 10 * MIB, False),
    ]

    def test_reserve_and_padding(self):
        for label, reserve, padding, extra, line in self.ROWS:
            with self.subTest(label):
                self.device(info={"MinimumSystemPartition": 1, "SystemFirmwareExtrasSize": 0},
                            options={"SystemPartitionReserveMiB": reserve},
                            edit_info=lambda p, b=padding: p.update(
                                SystemPartitionPadding=padding_dict(b)))
                rc, out = self.run_update()
                self.assertEqual(FAILURE.findall(out), [], out[-3000:])
                self.assertIn("CHECKPOINT BEGIN: RESIZE:[0x1100] system_to_fit_content", out)
                self.assertIn("CHECKPOINT END: RESIZE:[0x1101] check_resize_failures", out)
                self.assertIn("Found SystemPartitionPadding value of %d MB" % (padding >> 20),
                              out)
                used, size = self.used_and_size(out)
                self.assertEqual(size, used + extra)
                self.assertEqual("Adding a required 5242880 bytes of padding since no padding "
                                 "was specified." in out, line)
                self.assertIn("Successfully resized the system partition for content", out)
                self.assertIn("Successfully resized data partition to consume free blocks", out)
                self.assertNotIn("Failed to fit system partition to content size", out)
                sizes = self.sizes()
                self.assertEqual(sizes["System"], -(-size // BLOCK) * BLOCK)
                self.check_view(sizes)
                self.assertIn(22, breadcrumbs(self.d.nvram()))
                # Every shrink of the run succeeded: no report.
                self.assertNotIn("RESIZE_FAILURE", out)
                self.assertNotIn("Unexpected Resize Failures", out)

    def test_failing_shrink_is_counted_and_reported(self):
        # A block of System's volume near its end is allocated: the volume cannot shrink.
        self.device(info={"MinimumSystemPartition": 1, "SystemFirmwareExtrasSize": 0},
                    before_run=lambda d: allocate_block(d.disk, 0, (SIZES[0] * MIB) // BLOCK - 64))
        before = self.sizes()
        rc, out = self.run_update()
        self.assertEqual(FAILURE.findall(out), [], out[-3000:])
        self.assertIn("can't shrink partition 0, currently mounted on /mnt1", out)
        self.assertIn("Failed to fit system partition to content size, however we'll keep the "
                      "restore going...", out)
        self.assertNotIn("CHECKPOINT FAILURE:(FAILURE:22) RESIZE", out)
        self.assertIn(22, breadcrumbs(self.d.nvram()))
        # One unexpected failure reaches the report: its failure record, the engine's warning
        # and the update log submitted.
        self.assertIn("attempting to dump update log for resize failure", out)
        self.assertRegex(out, r"CHECKPOINT WARNING: \S+:\[0x10C1\] Unexpected Resize Failures\.")
        self.assertIn("WEX 6 (1 Unexpected Resize Failures)",
                      self.d.nvram().get("ota-failure-reason", ""))
        # The submission itself is the clean-up's (its outcome depends on the data volume).
        self.assertRegex(out, r"(Successfully copied|Failed to copy) restore log into Faultlogs "
                              r"folder")
        self.assertEqual(self.sizes()["System"], before["System"])
        # The live log runs again after the shrink.
        self.assertIn("Live suvel log successfully started",
                      out[out.index("Failed to resize Vomo volume to "):])


if __name__ == "__main__":
    import skipmain
    skipmain.main()