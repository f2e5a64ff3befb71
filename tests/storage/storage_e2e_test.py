"""The daemon's storage services end to end: a host session drives a test plug-in that makes
the read-write RAM disk (the real imgattach, the HFS Plus tools' stand-ins), a "Reboot" ends
the run, and the monitor copies the reports and history files onto the internal storage (a
GPT image laid out by sgdisk) before it asks for the reboot."""
import json
import os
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


def velk_device():
    """A device whose storage is a container (an nx_mkimage image) in a GPT partition, with
    the real velkverify and the stand-in velkattach."""
    d = Device(plugins=())
    dev = d.devdir
    dev.install_file(PLUGIN, "/usr/libexec/tolvar/plugins/storage.tolvar", mode=0o755)
    dev.add_entry(entry("RgMedia", name="disk0", properties={"BSD Name": "disk0", "Leaf": False}, children=[
        entry("RgGUIDPartitionScheme", superclasses=["RgPartitionScheme"], children=[
            entry("RgMedia", name="Container", properties={
                "BSD Name": "disk0s1", "Leaf": False,
                "Content Hint": "7C3457EF-0000-11AA-AA11-00306543ECAC"}, children=[
                entry("TavixVelkContainer", superclasses=["RgPartitionScheme"], children=[
                    entry("RgMedia", name="System", properties={"BSD Name": "disk0s1s1", "Leaf": True}),
                    entry("RgMedia", name="Data", properties={"BSD Name": "disk0s1s2", "Leaf": True}),
                ])])])]))
    dev.write()
    image = dev.host("/dev/disk0s1")
    subprocess.run([os.path.join(BUILD, "tests/support/nxfixture/nx_mkimage"), "/dev/disk0s1", "16M"],
                   check=True, capture_output=True, env=dev.env())
    # A volume node stands for its container: the checker reads the container behind it.
    for v in ("disk0s1s1", "disk0s1s2", "rdisk0s1s1", "rdisk0s1s2"):
        os.symlink(image, dev.host("/dev/" + v))
    dev.install("container-tools/check/velkverify",
                "/System/Library/Filesystems/velk.fs/velkverify")
    dev.install_standins()
    return d, image


class VelkMountTest(unittest.TestCase):
    def test_mount_checks_with_the_real_checker(self):
        d, image = velk_device()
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
        self.assertIn("Checking /dev/rdisk0s1s2", d.output())  # the real checker ran
        # Damage the container superblock: the checker fails and nothing is mounted.
        with open(image, "r+b") as f:
            f.seek(32)
            f.write(b"\xff" * 64)
        r = c.request({"Request": "StorageMount", "Device": "/dev/disk0s1s2",
                       "MountPoint": "/mnt3", "ReadOnly": False})
        self.assertEqual(r, {"Result": -1})
        self.assertEqual(len(d.devdir.standin_calls("velkattach")), 1)
        self.assertIn("fsck failed on /dev/disk0s1s2", d.output())
        c.request({"Request": "StorageUnmountAll"})
        self.assertEqual([m for m in d.devdir.read_mounts() if m["path"] == "/mnt2"], [])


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
    unittest.main()
