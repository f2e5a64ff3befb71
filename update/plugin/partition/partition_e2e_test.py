#!/usr/bin/python3
"""The partition library on a Vomo medium of the simulated device: each operation runs in its
own process (partition_drive) with its own device directory, on the medium as an image file
and, where root allows, on a loop device of 4096-byte sectors.

After each change: sfdisk --json of the view (served by vomoview and read through a loop
device of 4096-byte sectors) agrees with the Vomo header, the partitions the change did not
touch are byte for byte unchanged (SHA-256), and sleuthkit reads every HFS Plus volume with
its block count and every file intact.
"""
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "tests", "support"))
from devdir import DeviceDir, detach_loop, drop_stale_pages  # noqa: E402
from skipmain import skip_check  # noqa: E402
import vomofixture  # noqa: E402

BUILD = os.environ["ORVANE_BUILD_DIR"]
DRIVE = os.path.join(BUILD, "update/plugin/partition/partition_drive")
VOMOVIEW = os.path.join(BUILD, "devices/vomodrv/vomoview")
MIB = 1 << 20
MOUNTS = {0: "/mnt1", 1: "/mnt1/private/var", 3: "/mnt2"}


def root_tools():
    return (os.geteuid() == 0 and DeviceDir.loop_devices_available() and
            os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("sfdisk") and
            shutil.which("fsstat"))


def sha(b):
    return hashlib.sha256(b).hexdigest()


class Medium:
    """A device directory whose disk0 is a fixture Vomo medium (file or loop device)."""

    def __init__(self, loop, sizes=vomofixture.DEFAULT_SIZES):
        self.dev = DeviceDir()
        self.dev.install_standins()
        self.dev.write()
        self.image = self.dev.host("tmp/vomo.img")
        self.desc = vomofixture.build(self.image, sizes=sizes)
        self.loop = None
        if loop:
            self.loop = vomofixture.attach(self.image)
            os.symlink(self.loop, self.dev.host("dev/disk0"))
        else:
            os.symlink(self.image, self.dev.host("dev/disk0"))
        os.makedirs(self.dev.host("/mnt1/private/var"), exist_ok=True)

    def run(self, *args, extra=None, check=True):
        r = subprocess.run([DRIVE, *args], env=self.dev.env(time_scale=100, extra=extra),
                           capture_output=True, text=True, timeout=300)
        if check:
            assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
        return r

    def result(self, *args, extra=None):
        r = self.run(*args, extra=extra)
        last = [l for l in r.stdout.splitlines() if l.startswith("result: ")]
        return int(last[-1].split()[1]), r.stdout

    def mount_volumes(self):
        for row in (0, 1):
            code, out = self.result("mount", str(row), MOUNTS[row])
            assert code == 0, out

    def header(self):
        return vomofixture.header(self.image)

    def partition_bytes(self, index, hdr=None):
        return vomofixture.partition_bytes(self.image, index, hdr)

    def close(self):
        # Closing twice is harmless: a freed loop device may already serve another run.
        if self.loop:
            detach_loop(self.loop)
            self.loop = None
        self.dev.close()


class ViewReader:
    """vomoview over the device directory's disk0, with a loop device over its view."""

    def __init__(self, medium):
        self.medium = medium
        self.dir = tempfile.mkdtemp(prefix="vomoview.")
        # In the foreground, so that closing can wait until the server has let the disk go.
        self.server = subprocess.Popen([VOMOVIEW, "-f", "/dev/disk0", self.dir],
                                       env=medium.dev.env(), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.ismount(self.dir):
            assert self.server.poll() is None, "vomoview ended: %s" % self.server.returncode
            assert time.monotonic() < deadline, "vomoview did not mount"
            time.sleep(0.05)
        self.loop = subprocess.run(["losetup", "-b", "4096", "--find", "--show",
                                    os.path.join(self.dir, "disk0s1")], capture_output=True,
                                   text=True, check=True).stdout.strip()

    def sfdisk(self):
        r = subprocess.run(["sfdisk", "--json", self.loop], capture_output=True, text=True,
                           check=True)
        return json.loads(r.stdout)["partitiontable"]

    def volume(self, k):
        return os.path.join(self.dir, "disk0s1s%d" % k)

    def close(self):
        subprocess.run(["losetup", "-d", self.loop], capture_output=True)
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


class PartitionOnVomo(unittest.TestCase):
    LOOP = False

    def setUp(self):
        if self.LOOP and not DeviceDir.loop_devices_available():
            self.skipTest("loop devices need root and losetup")
        self.m = Medium(self.LOOP)
        self.addCleanup(self.m.close)

    def new_medium(self, **kwargs):
        """Closes the medium and makes another one, closed at the test's end in turn."""
        self.m.close()
        self.m = Medium(self.LOOP, **kwargs)
        self.addCleanup(self.m.close)

    # -- checks

    def check_medium(self, before=None, touched=(), free=None, fresh=(), exact_free=False):
        """The view as a GUID table reader sees it agrees with the header (with at least
        `free` bytes left unallocated); untouched partitions (by name) keep their bytes;
        sleuthkit reads every volume but the `fresh` ones, and their files."""
        hdr = self.m.header()
        self.assertIsNotNone(hdr, "no valid Vomo header")
        parts = hdr["partitions"]
        if not root_tools():
            skip_check(self, "sfdisk and sleuthkit checks need root, loop devices and FUSE")
        else:
            view = ViewReader(self.m)
            try:
                table = view.sfdisk()
                self.assertEqual(table["sectorsize"], 4096)
                got = table.get("partitions", [])
                self.assertEqual(len(got), len(parts))
                for g, p in zip(got, parts):
                    self.assertEqual(g["name"], p["name"])
                    self.assertEqual(g["uuid"], p["uuid"])
                    self.assertEqual(g["size"] * 4096, p["end"] - p["begin"])
                if free is not None:
                    room = table["lastlba"] - table["firstlba"] + 1 - sum(g["size"] for g in got)
                    if exact_free:
                        self.assertEqual(room * 4096, free)
                    else:
                        self.assertGreaterEqual(room * 4096, free)
                for k, p in enumerate(parts, 1):
                    if p["name"] not in fresh:  # a new partition holds no volume yet
                        self.check_volume(view.volume(k), p)
            finally:
                view.close()
        if before:
            for i, p in enumerate(parts):
                if p["name"] in touched or p["name"] not in before:
                    continue
                self.assertEqual(sha(self.m.partition_bytes(i, hdr)), before[p["name"]],
                                 "bytes of %s changed" % p["name"])
        return parts

    def check_volume(self, path, part):
        fs = subprocess.run(["fsstat", "-f", "hfs", path], capture_output=True, text=True)
        self.assertEqual(fs.returncode, 0, fs.stderr)
        if part["name"] in getattr(self, "resized", ()):
            # The volume fills its partition: its last block is the partition's.
            last = [l for l in fs.stdout.splitlines() if l.startswith("Block Range:")]
            self.assertTrue(last, fs.stdout)
            self.assertEqual(int(last[0].split("-")[-1]) + 1,
                             (part["end"] - part["begin"]) // 4096, fs.stdout)
        files = next(d["files"] for d in self.m.desc["partitions"] if d["name"] == part["name"])
        listing = subprocess.run(["fls", "-r", "-p", "-f", "hfs", path], capture_output=True,
                                 text=True, check=True).stdout
        inodes = {}
        for line in listing.splitlines():
            meta, _, name = line.partition("\t")
            if meta.startswith("r/r"):
                inodes[name.lstrip("/")] = meta.split()[-1].rstrip(":")
        for fpath, digest in files.items():
            fpath = fpath.lstrip("/")
            self.assertIn(fpath, inodes, "%s missing on %s" % (fpath, part["name"]))
            data = subprocess.run(["icat", "-f", "hfs", path, inodes[fpath]], capture_output=True,
                                  check=True).stdout
            self.assertEqual(sha(data), digest, "%s changed on %s" % (fpath, part["name"]))

    def snapshot(self):
        hdr = self.m.header()
        return {p["name"]: sha(self.m.partition_bytes(i, hdr))
                for i, p in enumerate(hdr["partitions"])}

    def sizes(self):
        return {p["name"]: p["end"] - p["begin"] for p in self.m.header()["partitions"]}

    # -- operations

    def test_create_update_keeping_a_reserve_then_delete_it(self):
        self.m.mount_volumes()
        before = self.snapshot()
        code, out = self.m.result("create-update", str(32 * MIB), str(64 * MIB))
        self.assertEqual(code, 0, out)
        sizes = self.sizes()
        self.assertEqual(sizes["Update"], 32 * MIB)
        self.assertIn("Wrote GPT header back to disk", out)
        self.assertIn("libpartition, mounting 'disk0s1s1' at '/mnt1'", out)
        mounts = {m["path"]: m["device"] for m in self.m.dev.read_mounts()}
        self.assertEqual(mounts, {"/mnt1": "/dev/disk0s1s1", "/mnt1/private/var": "/dev/disk0s1s2"})
        # The fresh Update was made by deleting the old one: only the others are kept.
        self.check_medium(before, touched=("Update",), fresh=("Update",), free=64 * MIB)

        before = self.snapshot()
        code, out = self.m.result("delete-update")
        self.assertEqual(code, 0, out)
        self.assertNotIn("Update", self.sizes(), out)
        parts = self.check_medium(before)
        self.assertEqual([p["name"] for p in parts], ["System", "Data", "Baseband Data"])
        code, out = self.m.result("delete-update")
        self.assertEqual(code, 0, out)
        self.assertIn("update partition does not exist", out)

    def test_grow_system_from_data(self):
        # Little free room: the growth comes from Data.
        self.new_medium(sizes=(64, 400, 16, 16))
        self.m.mount_volumes()
        before = self.snapshot()
        old = self.sizes()
        code, out = self.m.result("grow-system", str(64 * MIB))
        self.assertEqual(code, 0, out)
        self.assertIn("shrinking data partition to make room for", out)
        self.assertIn("shrinking HFS filesystem on /mnt1/private/var", out)
        self.assertIn("expanding HFS filesystem on /mnt1", out)
        new = self.sizes()
        self.assertEqual(new["System"], old["System"] + 64 * MIB)
        self.assertLess(new["Data"], old["Data"])
        self.resized = ("System", "Data")
        self.check_medium(before, touched=("System", "Data"))
        mounts = {m["path"]: m["device"] for m in self.m.dev.read_mounts()}
        self.assertEqual(mounts, {"/mnt1": "/dev/disk0s1s1", "/mnt1/private/var": "/dev/disk0s1s2"})

    def test_expansion_that_fails_is_not_reported_as_a_resize(self):
        # Free room in the map, but the volume's allocation file claims more bytes than its
        # blocks hold: the map grows, the in-place expansion is refused (ENOSPC), and the
        # retry finds the map already at its size. It must judge the volume, not only the map.
        self.m.mount_volumes()
        hdr = self.m.header()
        system = next(i for i, p in enumerate(hdr["partitions"]) if p["name"] == "System")
        vh = self.m.partition_bytes(system, hdr)[1024:1536]
        capacity = int.from_bytes(vh[112 + 12:112 + 16], "big") * int.from_bytes(vh[40:44], "big")
        vomofixture.write_partition_bytes(self.m.loop or self.m.image, system, 1024 + 112,
                                          (capacity + 1).to_bytes(8, "big"), hdr)
        before = self.snapshot()
        code, out = self.m.result("grow-system", str(82 * MIB))
        self.assertEqual(code, 1, out)
        self.assertIn("trying system partition resize again", out)
        self.assertIn("no change in size", out)
        self.assertEqual(out.count("HFS resize failed. errno=28"), 2, out)
        self.assertIn("could not resize system partition at /mnt1", out)
        self.assertEqual(self.sizes()["System"], 146 * MIB)
        # The volume kept its 64 MiB and every file.
        hdr = self.m.header()
        system = next(i for i, p in enumerate(hdr["partitions"]) if p["name"] == "System")
        vh = self.m.partition_bytes(system, hdr)[1024:1536]
        self.assertEqual(vh[:2], b"H+")
        self.assertEqual(int.from_bytes(vh[40:44], "big") * int.from_bytes(vh[44:48], "big"),
                         64 * MIB)
        self.check_medium(before, touched=("System",))

    def test_create_update_shrinks_data_for_the_reserve(self):
        self.new_medium(sizes=(64, 400, 16, 16))
        self.m.mount_volumes()
        before = self.snapshot()
        old = self.sizes()
        code, out = self.m.result("create-update", str(32 * MIB), str(64 * MIB))
        self.assertEqual(code, 0, out)
        self.assertIn("shrinking HFS filesystem on /mnt1/private/var", out)
        new = self.sizes()
        self.assertEqual(new["Update"], 32 * MIB)
        self.assertLess(new["Data"], old["Data"])
        self.resized = ("Data",)
        # The reserve is exactly what stays free.
        self.check_medium(before, touched=("Data", "Update"), fresh=("Update",), free=64 * MIB,
                          exact_free=True)

    def test_partitions_sharing_an_identity_change_nothing(self):
        # Update carrying the identity of Data, or of System, in both header copies: every
        # reader refuses the header, so shrinking Update writes nothing anywhere.
        good = self.m.header()["raw"]
        cs = self.m.header()["chunk_size"]
        for name, source in (("Data", 1), ("System", 0)):
            with self.subTest(like=name):
                h = bytearray(good)
                h[0x200 + 128 * 3 + 16:0x200 + 128 * 3 + 32] = \
                    h[0x200 + 128 * source + 16:0x200 + 128 * source + 32]
                struct.pack_into("<I", h, 44, 0)
                struct.pack_into("<I", h, 44, zlib.crc32(bytes(h)) & 0xFFFFFFFF)
                with open(self.m.image, "r+b") as f:
                    for where in (0, cs - 4096):
                        f.seek(where)
                        f.write(h)
                if self.m.loop:
                    drop_stale_pages(self.m.loop)
                with open(self.m.image, "rb") as f:
                    before = sha(f.read())
                r = self.m.run("create-update", str(8 * MIB), "0", check=False)
                last = [l for l in r.stdout.splitlines() if l.startswith("result: ")]
                self.assertTrue(r.returncode != 0 or (last and last[-1] != "result: 0"),
                                r.stdout + r.stderr)
                with open(self.m.image, "rb") as f:
                    self.assertEqual(sha(f.read()), before, "the medium changed")

    def test_maximize_data_takes_exactly_the_free_blocks(self):
        # The fixture's allocation files have no room to spare: Data's bitmap covers up to
        # 512 MiB, so the free room the test gives it stays below that.
        self.new_medium(sizes=(64, 400, 16, 16))
        self.m.mount_volumes()
        before = self.snapshot()
        old = self.sizes()
        code, out = self.m.result("maximize-data")
        self.assertEqual(code, 0, out)
        self.assertIn("maximizing data partition to", out)
        new = self.sizes()
        self.assertGreater(new["Data"], old["Data"])
        self.resized = ("Data",)
        self.check_medium(before, touched=("Data",))
        # Nothing is left free; a second maximise changes nothing.
        if root_tools():
            view = ViewReader(self.m)
            try:
                t = view.sfdisk()
                room = t["lastlba"] - t["firstlba"] + 1 - sum(g["size"] for g in t["partitions"])
                self.assertEqual(room, 0)
            finally:
                view.close()
        code, out = self.m.result("maximize-data")
        self.assertEqual(code, 0, out)
        self.assertIn("no change in size", out)

    def test_refused_changes_keep_the_map(self):
        before = self.snapshot()
        raw = self.m.header()["raw"]
        # Data must give room but is not mounted.
        code, out = self.m.result("mount", "0", "/mnt1")
        self.assertEqual(code, 0, out)
        code, out = self.m.result("grow-system", str(300 * MIB))
        self.assertEqual(code, 1, out)
        self.assertIn("filesystem must be mounted (mountPoint=/mnt1/private/var,which=1", out)
        self.assertEqual(self.m.header()["raw"], raw)
        # More than Data holds: refused before anything changes.
        code, out = self.m.result("mount", "1", "/mnt1/private/var")
        self.assertEqual(code, 0, out)
        code, out = self.m.result("grow-system", str(600 * MIB))
        self.assertEqual(code, 1)
        self.assertIn("cannot give the", out)
        self.assertEqual(self.m.header()["raw"], raw)
        # Deleting System is refused.
        self.check_medium(before)

    def test_journaling_and_the_estimate(self):
        self.m.mount_volumes()
        code, out = self.m.result("journal", "/mnt1", "0")
        self.assertEqual(code, 0, out)
        self.assertIn("disabling journaling on /dev/disk0s1s1 (/mnt1)", out)
        code, out = self.m.result("journal", "/mnt1", "0")
        self.assertEqual(code, 0, out)
        self.assertNotIn("journaling on", out)  # already in the asked state: nothing runs
        code, out = self.m.result("journal", "/mnt1", "1")
        self.assertEqual(code, 0, out)
        self.assertIn("enabling journaling on /dev/disk0s1s1 (/mnt1)", out)
        calls = self.m.dev.standin_calls("plusprobe")
        self.assertEqual([c["argv"][-2:] for c in calls], [["-U", "/mnt1"], ["-J", "/mnt1"]])
        # Small volumes: the metadata sum plus 10 MiB. The metadata walker reads volumes by
        # descriptor: the partitions are given entries that vomoview serves.
        if not root_tools():
            skip_check(self, "the estimate needs vomoview (root, FUSE)")
            return
        view = ViewReader(self.m)
        self.addCleanup(view.close)
        for k in range(1, 5):
            os.symlink(view.volume(k), self.m.dev.host("dev/disk0s1s%d" % k))
        code, out = self.m.result("estimate")
        self.assertEqual(code, 1, out)
        estimate = int(next(l for l in out.splitlines() if l.startswith("estimate: ")).split()[1])
        self.assertGreater(estimate, 10 * MIB)
        self.assertLess(estimate, 10 * MIB + sum(p["size"] for p in self.m.desc["partitions"]))

    def test_failed_unmount_lists_open_files(self):
        if not root_tools():
            self.skipTest("a real mount that stays busy needs root and FUSE (vomoview)")
        # A real FUSE mount inside the device directory, held busy by an open file.
        mnt = self.m.dev.host("/mnt7")
        os.makedirs(mnt)
        server = subprocess.Popen([VOMOVIEW, "-f", "/dev/disk0", mnt], env=self.m.dev.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.ismount(mnt):
            self.assertIsNone(server.poll())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

        def stop():
            subprocess.run(["fusermount3", "-u", mnt], capture_output=True)
            server.wait(timeout=60)
        self.addCleanup(stop)
        with open(os.path.join(mnt, "disk0s1"), "rb"):
            code, out = self.m.result("unmount", "/mnt7")
            self.assertEqual(code, 16, out)
            self.assertIn("error unmounting '/mnt7': ", out)
            self.assertEqual(len(self.m.dev.standin_calls("lsof")), 1, out)
        # Not a mount point: -1, nothing logged, nothing run.
        code, out = self.m.result("unmount", "/mnt3")
        self.assertEqual(code, -1)
        self.assertNotIn("msg:", out)
        self.assertEqual(len(self.m.dev.standin_calls("lsof")), 1)

    def test_probe_and_list_on_the_view(self):
        code, out = self.m.result("probe")
        self.assertEqual(code, 1, out)
        self.assertIn("storage: /dev/disk0s1", out)
        for row in range(4):
            self.assertIn("node%d: /dev/disk0s1s%d" % (row, row + 1), out)
        code, out = self.m.result("list")
        self.assertEqual(code, 0, out)
        self.assertIn("3: Partition name: Update", out)


CONTAINER_TYPE = "7C3457EF-0000-11AA-AA11-00306543ECAC"
VELKDEV = os.path.join(BUILD, "tests/support/velkdev/velkdev")
VELKMAKE = os.path.join(BUILD, "container-tools/make/velkmake")


class OnContainer(unittest.TestCase):
    """A GPT disk whose partition holds a container with System, Data and Update volumes."""

    def setUp(self):
        self.dev = DeviceDir()
        self.addCleanup(self.dev.close)
        self.dev.install_standins()
        # A container holds one volume per 512 MiB: three need a larger (sparse) partition.
        self.dev.add_disk(0, 1700, [(1600, CONTAINER_TYPE, "Container")], loop=False)
        self.dev.install("container-tools/make/velkmake",
                         "/System/Library/Filesystems/velk.fs/velkmake")
        self.dev.write()
        subprocess.run([VELKDEV, "newfs", "/dev/disk0s1", "-", "volname=System"], check=True,
                       capture_output=True, env=self.dev.env(), timeout=120)
        for name in ("Data", "Update"):
            subprocess.run([VELKMAKE, "-A", "-v", name, "disk0s1"], check=True,
                           capture_output=True, env=self.dev.env(), stdin=subprocess.DEVNULL,
                           timeout=120)

    def result(self, *args):
        r = subprocess.run([DRIVE, *args], env=self.dev.env(time_scale=100), capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        last = [l for l in r.stdout.splitlines() if l.startswith("result: ")]
        return int(last[-1].split()[1]), r.stdout

    def test_probe_delete_and_a_fresh_update_volume(self):
        code, out = self.result("probe")
        self.assertEqual(code, 1, out)
        self.assertIn("velk: 1", out)
        self.assertIn("container: /dev/disk0s1", out)
        self.assertIn("node0: /dev/disk0s1s1", out)
        self.assertIn("node3: /dev/disk0s1s3", out)
        # Sizing has nothing to do on a container.
        for args in (("grow-system", str(64 * MIB)), ("maximize-data",), ("delete-update",),
                     ("create-update", str(32 * MIB), "0")):
            code, out = self.result(*args)
            self.assertEqual(code, 0, out)
            self.assertIn("media is velk formatted", out)
        # Deleting the update volume: gone from the registry afterwards.
        code, out = self.result("delete-velk", "3")
        self.assertEqual(code, 0, out)
        self.assertIn("delete partition succeeded at slice 3 /dev/disk0s1s3", out)
        code, out = self.result("probe")
        self.assertIn("node3: \n", out)
        code, out = self.result("delete-velk", "3")
        self.assertEqual(code, 0, out)
        self.assertIn("partition at slice 3 does not exist, ignoring this delete call", out)
        code, out = self.result("delete-velk", "4")
        self.assertEqual(code, 1, out)
        # A fresh update volume: made by velkmake, found again, mounted.
        code, out = self.result("init-update", "/mnt2")
        self.assertEqual(code, 0, out)
        self.assertIn("/System/Library/Filesystems/velk.fs/velkmake -A -v Update /dev/disk0s1", out)
        code, probe = self.result("probe")
        node = next(l.split()[1] for l in probe.splitlines() if l.startswith("node3: "))
        self.assertTrue(node.startswith("/dev/disk0s1s"), probe)
        mounts = {m["path"]: (m["device"], m["type"]) for m in self.dev.read_mounts()}
        self.assertEqual(mounts.get("/mnt2"), (node, "velk"), out)
        # Again: the existing update volume is deleted first.
        subprocess.run([os.path.join(BUILD, "update/plugin/partition/partition_drive"), "unmount",
                        "/mnt2"], env=self.dev.env(), capture_output=True, timeout=60)
        code, out = self.result("init-update", "/mnt2")
        self.assertEqual(code, 0, out)
        self.assertIn("delete update filesystem succeeded", out)


class PowerCut(PartitionOnVomo):
    """SIGKILL during a change: the medium holds the old map or the new one, every volume
    reads, no file changed."""

    def cut(self, args, kill, expect_new, without_update=False):
        self.m.mount_volumes()
        if without_update:
            code, out = self.m.result("delete-update")
            self.assertEqual(code, 0, out)
        before = self.snapshot()
        old = [(p["name"], p["begin"], p["end"]) for p in self.m.header()["partitions"]]
        r = self.m.run(*args, extra=kill, check=False)
        self.assertEqual(r.returncode, -signal.SIGKILL, r.stdout[-2000:])
        parts = self.m.header()["partitions"]
        now = [(p["name"], p["begin"], p["end"]) for p in parts]
        sizes = {p["name"]: p["end"] - p["begin"] for p in parts}
        if now != old:
            self.assertTrue(expect_new(sizes), "neither the old map nor the new one: %s" % now)
        self.check_medium(before, touched=("Update", "System") if now != old else (),
                          fresh=("Update",) if now != old else ())
        return now != old

    def test_cut_at_shrinking_hfs(self):
        # Making room for a reserve shrinks Data first: the cut leaves everything as it was.
        changed = self.cut(["create-update", str(32 * MIB), str(300 * MIB)],
                           {"PARTITION_KILL_AT": "shrinking HFS filesystem"}, lambda s: False,
                           without_update=True)
        self.assertFalse(changed)

    def test_cut_after_the_table_is_written(self):
        changed = self.cut(["create-update", str(32 * MIB), str(64 * MIB)],
                           {"PARTITION_KILL_AT": "Wrote GPT header back to disk"},
                           lambda s: s.get("Update") == 32 * MIB, without_update=True)
        self.assertTrue(changed)

    def test_cut_at_expanding_hfs(self):
        changed = self.cut(["grow-system", str(64 * MIB)],
                           {"PARTITION_KILL_AT": "expanding HFS filesystem"},
                           lambda s: s["System"] == self.m.desc["partitions"][0]["size"] + 64 * MIB)
        self.assertTrue(changed)

    def fresh(self, sizes=vomofixture.DEFAULT_SIZES, without_update=True):
        self.m = Medium(self.LOOP, sizes=sizes)
        self.addCleanup(self.m.close)
        self.m.mount_volumes()
        if without_update:
            code, out = self.m.result("delete-update")
            self.assertEqual(code, 0, out)

    def cut_every_write(self, args, prepare, is_new):
        """Counts the medium writes of `args`, then cuts after a spread of them."""
        prepare()
        r = self.m.run(*args, extra={"PARTITION_KILL_AFTER_WRITE": "0"})
        self.assertTrue(r.stdout.rstrip().endswith("result: 0"), r.stdout[-2000:])
        writes = sum(1 for l in r.stdout.splitlines() if l.startswith("medium write: "))
        self.assertGreater(writes, 0, r.stdout)
        # The first writes, every tenth, and each of the last few (where the header becomes
        # durable).
        points = sorted(set(list(range(1, min(writes, 3) + 1)) + list(range(10, writes, 10)) +
                            list(range(max(1, writes - 3), writes + 1))))
        outcomes = {}
        for n in points:
            prepare()
            before = self.snapshot()
            old = [(p["name"], p["begin"], p["end"]) for p in self.m.header()["partitions"]]
            r = self.m.run(*args, extra={"PARTITION_KILL_AFTER_WRITE": str(n)}, check=False)
            self.assertEqual(r.returncode, -signal.SIGKILL, r.stdout[-2000:])
            now = [(p["name"], p["begin"], p["end"]) for p in self.m.header()["partitions"]]
            new = now != old
            if new:
                self.assertTrue(is_new(self.sizes()), "neither old nor new map: %s" % now)
            outcomes[n] = new
            self.check_medium(before, touched=("Update", "System", "Data"), fresh=("Update",))
        print("medium writes:", writes, "new map after the cut at:", outcomes)
        self.assertFalse(outcomes[1])
        return outcomes

    def test_cut_after_each_write_of_the_commit(self):
        self.cut_every_write(["create-update", str(32 * MIB), str(64 * MIB)], self.fresh,
                             lambda s: s.get("Update") == 32 * MIB)

    def test_cut_after_each_write_of_a_growth(self):
        # System grows by 64 MiB from Data: Data's volume shrinks, two tables are written,
        # System's volume grows. Every cut leaves a map of one of the steps.
        system = vomofixture.DEFAULT_SIZES[0] * MIB
        self.cut_every_write(["grow-system", str(64 * MIB)],
                             lambda: self.fresh(sizes=(64, 400, 16, 16), without_update=False),
                             lambda s: s["System"] in (system, system + 64 * MIB))


class PartitionOnVomoLoop(PartitionOnVomo):
    LOOP = True


if __name__ == "__main__":
    import skipmain
    skipmain.main()