"""The daemon's storage services end to end: a host session drives a test plug-in that makes
the read-write RAM disk (the real imgattach, the HFS Plus tools' stand-ins), a "Reboot" ends
the run, and the monitor copies the reports and history files onto the internal storage (a
GPT image laid out by sgdisk) before it asks for the reboot."""
import json
import os
import stat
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


if __name__ == "__main__":
    unittest.main()
