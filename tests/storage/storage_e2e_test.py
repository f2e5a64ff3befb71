"""The daemon's storage services end to end: a host session drives a test plug-in that makes
the read-write RAM disk (the real imgattach, the HFS Plus tools' stand-ins), a "Reboot" ends
the run, and the monitor copies the reports and history files onto the internal storage (a
GPT image laid out by sgdisk) before it asks for the reboot."""
import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon"))
from devdir import entry, ossel_manager  # noqa: E402
from tolvar_env import BUILD, Device  # noqa: E402

PLUGIN = os.path.join(BUILD, "tests/storage/tolvar_storage_plugin.tolvar")
FAULTLOGS = "/mobile/Library/Logs/Faultlogs"


class StorageDevice(Device):
    def __init__(self, ping_ok=True):
        super().__init__(plugins=())
        dev = self.devdir
        dev.install_file(PLUGIN, "/usr/libexec/tolvar/plugins/storage.tolvar", mode=0o755)
        dev.add_disk(0, 48, [(16, "AF00", "System"), (16, "AF00", "Data"), (0, "AF00", "Update")],
                     loop=False)
        dev.add_entry(entry("TavixNANDController", name="nand",
                            properties={"TavixNANDStatus": "Ready"}))
        dev.add_entry(ossel_manager())
        # The co-processor utility is a stand-in here, so that its ping can be made to fail.
        dev.programs.pop("/usr/libexec/osseltool", None)
        dev.write()
        dev.install_standins()
        dev.install_standin("osseltool", "/usr/libexec/osseltool")
        if not ping_ok:
            dev.standin_answer("osseltool", fail_on={"--ping": 1})

    def close(self):
        # Eject the RAM disk: the simulated controller backs it with a host loop device.
        self.stop()
        for m in self.devdir.read_mounts():
            if m["path"] == "/mnt5":
                subprocess.run([os.path.join(BUILD, "imaging/attach/imgattach"), "-e", m["device"]],
                               env=self.devdir.env(), capture_output=True)
        super().close()


class RamdiskSyncTest(unittest.TestCase):
    def run_once(self, ping_ok):
        d = StorageDevice(ping_ok=ping_ok)
        self.addCleanup(d.close)
        d.start()
        c = d.connect()
        probe = c.request({"Request": "StorageProbe"})
        self.assertEqual((probe["System"], probe["Data"], probe["Update"]),
                         ("/dev/disk0s1", "/dev/disk0s2", "/dev/disk0s3"), probe)
        self.assertEqual(c.request({"Request": "StorageMakeRamdisk"}), {"Result": 0})
        ram = [m for m in d.devdir.read_mounts() if m["path"] == "/mnt5"]
        self.assertEqual(len(ram), 1, d.devdir.read_mounts())
        # The disk the real imgattach attached, found below its RAM backing store.
        self.assertRegex(ram[0]["device"], r"^/dev/disk\d+$")
        self.assertEqual(d.devdir.standin_calls("plusmake")[0]["argv"],
                         ["-J", "-v", "readwrite_ramdisk", ram[0]["device"]])
        # What the update left on the RAM disk.
        os.makedirs(d.devdir.host("/mnt5/checkpoint"), exist_ok=True)
        for name, text in (("a.ips", "crash a\n"), ("b.txt", "notes\n"),
                           ("checkpoint/x.txt", "history x\n")):
            with open(d.devdir.host("/mnt5/" + name), "w") as f:
                f.write(text)
        c.send({"Request": "Reboot"})
        self.assertEqual(d.power_request(), ["reboot"], d.output()[-3000:])
        return d

    def check_copied(self, d, node):
        dest = d.devdir.host("/mnt2" + FAULTLOGS)
        mounted = [m for m in d.devdir.read_mounts() if m["path"] == "/mnt2"]
        self.assertEqual([m["device"] for m in mounted], [node], d.output()[-3000:])
        for name, text in (("a.ips", "crash a\n"), ("x.txt", "history x\n")):
            p = os.path.join(dest, name)
            with open(p) as f:
                self.assertEqual(f.read(), text)
            st = os.stat(p)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o644)
            self.assertEqual((st.st_uid, st.st_gid), (501, 501))
        self.assertFalse(os.path.exists(os.path.join(dest, "b.txt")))
        self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o755)
        self.assertEqual(os.stat(dest).st_uid, 501)

    def test_reports_go_to_data(self):
        d = self.run_once(ping_ok=True)
        self.check_copied(d, "/dev/disk0s2")
        out = d.output()
        self.assertIn("OSSEL OS is booted", out)
        self.assertIn("read/write ram disk will be synced to Data", out)
        # The data partition was checked before it was mounted.
        self.assertIn(["-fdy", "/dev/disk0s2"],
                      [c["argv"] for c in d.devdir.standin_calls("plusverify")])

    def test_ping_failing_goes_to_update(self):
        d = self.run_once(ping_ok=False)
        self.check_copied(d, "/dev/disk0s3")
        self.assertIn("OSSEL OS is not booted", d.output())


CONTAINER_TYPE = "7C3457EF-0000-11AA-AA11-00306543ECAC"
VELKDEV = os.path.join(BUILD, "tests/support/velkdev/velkdev")
VELKMAKE = os.path.join(BUILD, "container-tools/make/velkmake")


def container_partition_device(volumes, disk_mib=80, container_mib=64):
    """A device whose internal disk is a GPT image (sgdisk) with one container partition,
    disk0s1. The container is formatted in place through the partition node with its first
    volume, and velkmake adds the others through the container driver, so every registry
    entry of the container and its volumes (disk0s1s1, disk0s1s2, ...) is the driver's, read
    from the partition. Returns the device and the disk's host file."""
    d = Device(plugins=())
    dev = d.devdir
    dev.install_file(PLUGIN, "/usr/libexec/tolvar/plugins/storage.tolvar", mode=0o755)
    disk = dev.add_disk(0, disk_mib, [(container_mib, CONTAINER_TYPE, "Container")], loop=False)
    dev.write()
    subprocess.run([VELKDEV, "newfs", "/dev/disk0s1", "-", "volname=" + volumes[0]], check=True,
                   capture_output=True, env=dev.env(), timeout=120)
    for name in volumes[1:]:
        subprocess.run([VELKMAKE, "-A", "-v", name, "disk0s1"], check=True, capture_output=True,
                       env=dev.env(), stdin=subprocess.DEVNULL, timeout=120)
    dev.install("container-tools/check/velkverify",
                "/System/Library/Filesystems/velk.fs/velkverify")
    dev.install_standins()
    return d, disk


def container_start(disk):
    """Byte offset of partition 1 in the disk's file, as sgdisk reports it."""
    r = subprocess.run(["sgdisk", "-i", "1", disk], capture_output=True, text=True, check=True)
    first = [ln for ln in r.stdout.splitlines() if ln.startswith("First sector:")][0]
    return int(first.split()[2]) * 512


def velk_device():
    """A device whose storage is a container with System and Data in a GPT partition, with
    the real velkverify and the stand-in velkattach."""
    # A container holds one volume per 512 MiB: two need a larger (sparse) partition.
    return container_partition_device(["System", "Data"], disk_mib=1100, container_mib=1040)


class VelkMountTest(unittest.TestCase):
    def test_mount_checks_with_the_real_checker(self):
        d, disk = velk_device()
        self.addCleanup(d.close)
        d.start()
        c = d.connect()
        probe = c.request({"Request": "StorageProbe"})
        self.assertTrue(probe["Velk"])
        self.assertEqual((probe["Container"], probe["System"], probe["Data"]),
                         ("/dev/disk0s1", "/dev/disk0s1s1", "/dev/disk0s1s2"))
        r = c.request({"Request": "StorageMount", "Device": "/dev/disk0s1s2",
                       "MountPoint": "/mnt2", "ReadOnly": True})
        self.assertEqual(r, {"Result": 0}, d.output()[-2000:])
        self.assertEqual([x["argv"] for x in d.devdir.standin_calls("velkattach")],
                         [["-o", "rdonly", "/dev/disk0s1s2", "/mnt2"]])
        # The real checker ran on the container in the partition behind the volume.
        self.assertIn("Checking /dev/rdisk0s1\n", d.output())
        # Damage the container superblock inside the partition: the checker fails and
        # nothing is mounted.
        superblock = container_start(disk) + 32
        with open(disk, "r+b") as f:
            f.seek(superblock)
            kept = f.read(64)
            f.seek(superblock)
            f.write(b"\xff" * 64)
        r = c.request({"Request": "StorageMount", "Device": "/dev/disk0s1s2",
                       "MountPoint": "/mnt3", "ReadOnly": False})
        self.assertEqual(r, {"Result": -1})
        self.assertEqual(len(d.devdir.standin_calls("velkattach")), 1)
        self.assertIn("fsck failed on /dev/disk0s1s2", d.output())
        # A damaged container publishes no volumes; repaired, its Data volume is found again
        # and unmounted.
        with open(disk, "r+b") as f:
            f.seek(superblock)
            f.write(kept)
        c.request({"Request": "StorageUnmountAll"})
        self.assertEqual([m for m in d.devdir.read_mounts() if m["path"] == "/mnt2"], [])


def fuse_mounts_possible():
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
            and shutil.which("umount") is not None and shutil.which("flock") is not None)


def velk_fuse_device(snapshots=0):
    """A device whose container (one volume, Data, with a directory "kept" and `snapshots`
    snapshots) sits in a GPT partition, with the real velkverify and the real velkattach,
    which mounts through FUSE."""
    d, disk = container_partition_device(["Data"])
    dev = d.devdir
    env = dev.env()
    subprocess.run([VELKDEV, "/dev/disk0s1", "mkdir", "/kept"], check=True, capture_output=True,
                   env=env, timeout=60)
    if snapshots:
        batch = "".join("snap create before-update-%02d\n" % i for i in range(snapshots))
        r = subprocess.run([VELKDEV, "/dev/disk0s1", "batch"], input=batch, capture_output=True,
                           text=True, env=env, timeout=120)
        assert r.returncode == 0 and "err" not in r.stdout, r.stdout + r.stderr
    dev.install("container-tools/attach/velkattach",
                "/System/Library/Filesystems/velk.fs/velkattach")
    os.makedirs(dev.host("/mnt2"), exist_ok=True)

    def snapshot_list():
        # The mount's server holds the disk until the volume is written back.
        subprocess.run(["flock", disk, "true"], check=True, timeout=120)
        r = subprocess.run([VELKDEV, "/dev/disk0s1", "snap", "list"], capture_output=True,
                           text=True, env=env, timeout=60)
        return r.stdout.split()[1::2]

    return d, disk, snapshot_list


@unittest.skipUnless(fuse_mounts_possible(), "FUSE mounting is not available here")
class VelkFuseMountTest(unittest.TestCase):
    def start(self, snapshots=0):
        d, image, snapshot_list = velk_fuse_device(snapshots)
        mnt = d.devdir.host("/mnt2")

        def cleanup():
            if os.path.ismount(mnt):
                subprocess.run(["umount", "-l", mnt], timeout=60)
                subprocess.run(["flock", image, "true"], timeout=120)
            d.close()
        self.addCleanup(cleanup)
        d.start()
        c = d.connect()
        probe = c.request({"Request": "StorageProbe"})
        self.assertTrue(probe["Velk"], probe)
        r = c.request({"Request": "StorageMount", "Device": "/dev/disk0s1s1",
                       "MountPoint": "/mnt2", "ReadOnly": False})
        self.assertEqual(r, {"Result": 0}, d.output()[-3000:])
        return d, c, mnt, snapshot_list

    def test_real_mount_lists_and_unmounts(self):
        d, c, mnt, _ = self.start()
        self.assertTrue(os.path.ismount(mnt))
        ls = subprocess.run(["ls", "-a", mnt], capture_output=True, text=True, check=True, timeout=60)
        self.assertIn("kept", ls.stdout.split())
        with open(os.path.join(mnt, "kept", "written-through-fuse"), "w") as f:
            f.write("hello\n")
        # The kernel's mount is in the daemon's view of the mount table: unmounting all
        # removes it.
        self.assertEqual(c.request({"Request": "StorageUnmountAll"}), {"Result": 0})
        self.assertFalse(os.path.ismount(mnt))

    def test_every_snapshot_is_deleted_over_several_batches(self):
        # A listing batch holds at most eight entries: 20 snapshots take three.
        d, c, mnt, snapshot_list = self.start(snapshots=20)
        r = c.request({"Request": "StorageDeleteSnapshots", "Path": "/mnt2"})
        self.assertEqual(r, {"Result": 0}, d.output()[-3000:])
        out = d.output()
        for i in range(20):
            self.assertIn("tolvar_delete_all_vaultra_snapshots : Successfully deleted snapshot "
                          "before-update-%02d" % i, out)
        self.assertEqual(c.request({"Request": "StorageDeleteSnapshots", "Path": "/mnt2"}),
                         {"Result": 0})
        self.assertIn("No snapshots to delete on /mnt2", d.output())
        self.assertEqual(c.request({"Request": "StorageUnmountAll"}), {"Result": 0})
        self.assertEqual(snapshot_list(), [])

    def test_snapshot_deletion_refuses_a_path_that_is_not_a_volume(self):
        d, c, mnt, snapshot_list = self.start(snapshots=2)
        r = c.request({"Request": "StorageDeleteSnapshots", "Path": "/mnt2/missing"})
        self.assertEqual(r, {"Result": 1})
        self.assertIn("tolvar_delete_all_vaultra_snapshots : Unable to open /mnt2/missing: 2",
                      d.output())
        # A directory that is not on a container volume cannot list snapshots.
        r = c.request({"Request": "StorageDeleteSnapshots", "Path": "/tmp"})
        self.assertEqual(r, {"Result": 1})
        self.assertIn("fs_snapshot_list failed with error", d.output())
        self.assertEqual(c.request({"Request": "StorageUnmountAll"}), {"Result": 0})
        self.assertEqual(len(snapshot_list()), 2)


DATA_UUID = "00112233-4455-6677-8899-AABBCCDDEEFF"


def vomo_device():
    """A device on a Vomo medium: the driver's medium disk0s1 presents System and an HFS Plus
    Data partition (made by the test fixture) with its UUID; the simulated Vomo driver in
    tolvar answers the key roll."""
    d = Device(plugins=())
    dev = d.devdir
    dev.install_file(PLUGIN, "/usr/libexec/tolvar/plugins/storage.tolvar", mode=0o755)
    dev.add_entry(entry("RgMedia", name="disk0", properties={"BSD Name": "disk0", "Leaf": False}, children=[
        entry("RgGUIDPartitionScheme", superclasses=["RgPartitionScheme"], children=[
            entry("RgMedia", name="Vomo", properties={
                "BSD Name": "disk0s1", "Leaf": False, "Content Hint": "Vomo_Media"}, children=[
                entry("RgGUIDPartitionScheme", superclasses=["RgPartitionScheme"], children=[
                    entry("RgMedia", name="System", properties={"BSD Name": "disk0s1s1", "Leaf": True}),
                    entry("RgMedia", name="Data", properties={
                        "BSD Name": "disk0s1s2", "Leaf": True, "UUID": DATA_UUID}),
                ])])])]))
    dev.write()
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                    "hfsfixture"))
    import hfsfixture as hf
    v = hf.Volume(block_size=4096, size=8 << 20, journal=True)
    v.file(v.root, "user-data", b"q" * 20000, xattrs={"user.f": (b"z" * 9000, "fork")})
    v.write(dev.host("/dev/disk0s1s2"))
    with open(dev.host("/dev/disk0s1"), "wb") as f:
        f.truncate(16 << 20)
    return d


class VomoKeyRollTest(unittest.TestCase):
    def test_roll_on_a_vomo_medium_records_the_data_partition(self):
        d = vomo_device()
        self.addCleanup(d.close)
        d.start()
        c = d.connect()
        probe = c.request({"Request": "StorageProbe"})
        self.assertEqual((probe["StorageMedia"], probe["Data"]), ("/dev/disk0s1", "/dev/disk0s1s2"))
        self.assertEqual(c.request({"Request": "StorageRollKeys"}), {"Result": 0},
                         d.output()[-3000:])
        self.assertEqual(d.nvram().get("enable-rolld-dev1"), "/dev/disk0s1s2")
        out = d.output()
        self.assertIn("tolvar_roll_media_keys: data_partition_uuid = %s" % DATA_UUID, out)
        # The driver saw one roll of the data partition: its start, the metadata ranges the
        # walker found on the HFS Plus volume, and its finish.
        with open(d.devdir.host("/vomo-driver.log")) as f:
            log = f.read().splitlines()
        uuid_hex = DATA_UUID.replace("-", "").lower()
        self.assertEqual(log[0], "start " + uuid_hex)
        self.assertEqual(log[-1], "finish " + uuid_hex)
        self.assertGreater(len(log), 3)
        self.assertTrue(all(x.startswith("range %s " % uuid_hex) for x in log[1:-1]), log)
        # A second roll finds it already started and sends nothing more.
        self.assertEqual(c.request({"Request": "StorageRollKeys"}), {"Result": 0})
        with open(d.devdir.host("/vomo-driver.log")) as f:
            self.assertEqual(f.read().splitlines(), log)


class ConversionTest(unittest.TestCase):
    def test_conversion_statistics_reach_nvram(self):
        d = StorageDevice()
        self.addCleanup(d.close)
        d.devdir.standin_answer("velkmigrate", write_files={
            "/mnt5/conversion_logs": "pre: 3 files, 4096 blocks\npost: 3 files, 4100 blocks\n"})
        d.start()
        c = d.connect()
        r = c.request({"Request": "StorageConvert", "Device": "/dev/disk0", "Slice": 3,
                       "Convert": 1, "Statistics": 1})
        self.assertEqual(r, {"Result": 0, "MetricsSynced": True}, d.output()[-2000:])
        self.assertEqual(d.devdir.standin_calls("velkmigrate")[0]["argv"],
                         ["-v", "-e", "/dev/disk0", "-F", "3", "-S", "/mnt5/conversion_logs"])
        nv = d.nvram()
        self.assertEqual(nv.get("OTA-pre-conversion"), "pre: 3 files, 4096 blocks")
        self.assertEqual(nv.get("OTA-post-conversion"), "post: 3 files, 4100 blocks")


if __name__ == "__main__":
    import skipmain
    skipmain.main()