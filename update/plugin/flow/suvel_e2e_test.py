"""The update plug-in suvel.tolvar loaded by the restore daemon in a simulated device whose
storage is a container (suvel_devices.py): the plug-in's log lines, the main table run row by
row in table order, the five clean-up rows, the display at progress 2, the failure result,
the fault simulator ending either table, and the plug-in's exported symbols."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "daemon"))

from suvel_devices import SUVEL, SuvelDevice  # noqa: E402
FLOW = os.path.join(HERE, "patch.cc")


def table_rows():
    """(identifier, name) of every row of the main and clean-up tables, from the flow's
    source, in table order."""
    with open(FLOW) as f:
        text = f.read()
    main = text[text.index("MainTable()"):text.index("CleanupTable()")]
    cleanup = text[text.index("CleanupTable()"):text.index("PlaceholderNames()")]
    row = re.compile(r'\{(0x[0-9a-f]+), "([a-z0-9_]+)"')
    return ([(int(i, 16), n) for i, n in row.findall(main)],
            [(int(i, 16), n) for i, n in row.findall(cleanup)])


class SuvelRun(unittest.TestCase):
    def run_daemon(self, nvram=None):
        d = SuvelDevice(nvram=nvram)
        self.addCleanup(d.close)
        d.add_container(real_attach=False)
        rc, out = d.run()
        return d, rc, out

    @staticmethod
    def events(out, name_set):
        """(event, identifier, name) of the engine's records of the plug-in's rows."""
        rec = re.compile(r"CHECKPOINT (BEGIN|END|FAILURE):(?:\(\S+\))? SUVEL:"
                         r"\[0x([0-9A-Fa-f]+)\] (\S+)")
        out_rows = []
        for m in rec.finditer(out):
            if m.group(3) in name_set:
                out_rows.append((m.group(1), int(m.group(2), 16), m.group(3)))
        return out_rows

    def test_whole_run(self):
        d, rc, out = self.run_daemon(nvram={"ota-uuid": b"5E1F-0042-UPD"})
        self.assertEqual(rc, 1, out[-3000:])  # the handler's result 2 is a failure
        self.assertRegex(out, r"suvel: tolvar_register_plugin_opt\(\d+\): built \w+ +\d+ \d+ "
                              r"\d\d:\d\d:\d\d\.")
        self.assertRegex(out, r"suvel: step_started\(\d+\): Started suvel\.")
        self.assertRegex(out, r"suvel: step_copy_ota_uuid\(\d+\): Update UUID=5E1F-0042-UPD\n")
        self.assertIn("tolvar_display_set_granular_progress: 2.000000", out)
        self.assertIn("starting always moving progress bar", out)
        main, cleanup = table_rows()
        self.assertEqual(len(main), 79)
        self.assertEqual(len(cleanup), 5)
        names = {n for _, n in main + cleanup}
        ends = [(i, n) for e, i, n in self.events(out, names) if e == "END"]
        self.assertEqual(ends, main + cleanup)
        self.assertIn("step verify_preqit is not available in this build", out)
        nv = d.nvram()
        self.assertNotIn("ota-result", nv)  # no failure, and no claim of success either
        self.check_storage(d, out, nv)

    def check_storage(self, d, out, nv):
        """What the storage rows did on the container device."""
        # The real velkattach holds a container for one mounted volume at a time; the run
        # mounts four of one container at once, so the stand-in mounts them here.
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        self.assertIn("device is Velk formatted", out)
        dev = d.devdir
        verify = "/System/Library/Filesystems/velk.fs/velkverify -fdn "
        attach = "/System/Library/Filesystems/velk.fs/velkattach "
        mount = "/sbin/mount -t velk "
        run = [ln[len("executing "):] for ln in out.splitlines()
               if ln.startswith("executing /S") or ln.startswith("executing /sbin/mount")]
        self.assertEqual(run, [
            attach + "/dev/disk0s1s4 /mnt2",
            attach + "/dev/disk0s1s1 /mnt1",
            verify + "/dev/disk0s1s4", verify + "/dev/disk0s1s1", verify + "/dev/disk0s1s2",
            verify + "/dev/disk0s1s3",
            attach + "/dev/disk0s1s4 /mnt2",
            mount + "/dev/disk0s1s1 /mnt1", mount + "/dev/disk0s1s2 /mnt1/private/var",
            mount + "/dev/disk0s1s3 /mnt1/private/var/wireless/baseband_data"])
        # The real checker ran on the container behind each volume and found nothing wrong.
        self.assertEqual(out.count("Checking /dev/rdisk0s1\n"), 4)
        self.assertNotIn("fsck returned an error", out)
        self.assertEqual([(m["device"], m["path"]) for m in dev.read_mounts()], [
            ("/dev/disk1", "/mnt5"), ("/dev/disk0s1s4", "/mnt2"), ("/dev/disk0s1s1", "/mnt1"),
            ("/dev/disk0s1s2", "/mnt1/private/var"),
            ("/dev/disk0s1s3", "/mnt1/private/var/wireless/baseband_data")])
        self.assertTrue(os.path.isfile(dev.host("/mnt2/.suvel-dirty")))
        logs = [n for n in os.listdir(dev.host("/mnt2")) if re.fullmatch(r"suvel-\d{10}\.log", n)]
        self.assertEqual(len(logs), 1, os.listdir(dev.host("/mnt2")))
        with open(dev.host("/mnt2/" + logs[0]), errors="replace") as f:
            live = f.read()
        # The daemon's earlier lines, then the plug-in's up to the end of the run.
        self.assertIn("Started suvel.", live)
        self.assertIn("disks mounted.", live)
        self.assertEqual(nv.get("tolvar-nvram-shadow-path"), "/mnt1/var/Zupkit/nvram.plist")
        self.assertTrue(nv.get("ota-breadcrumbs", "").startswith("2:A"), nv)
        history = os.listdir(dev.host("/mnt5/checkpoint"))
        self.assertTrue(any(n.endswith(".txt") for n in history), history)
        self.assertIn("Recording trace point 1\n", out)

    def fail_step(self, step):
        return {"ota-sim-command": "ERROR", "ota-sim-step": step}

    def test_failed_alloc_context_ends_main_table_cleanup_runs(self):
        d, rc, out = self.run_daemon(nvram=self.fail_step("alloc_context"))
        self.assertEqual(rc, 1)
        main, cleanup = table_rows()
        names = {n for _, n in main + cleanup}
        ev = self.events(out, names)
        fails = [(i, n) for e, i, n in ev if e == "FAILURE"]
        self.assertEqual(fails, [(0x504, "alloc_context")])
        begun = [(i, n) for e, i, n in ev if e == "BEGIN"]
        self.assertEqual(begun, main[:5] + cleanup)

    def test_failed_cleanup_nvram_display_ends_cleanup(self):
        d, rc, out = self.run_daemon(nvram=self.fail_step("cleanup_nvram_display"))
        self.assertEqual(rc, 1)
        main, cleanup = table_rows()
        names = {n for _, n in main + cleanup}
        begun = [(i, n) for e, i, n in self.events(out, names) if e == "BEGIN"]
        self.assertEqual(begun, main + cleanup[:2])

    def test_ota_uuid_bad_input(self):
        cases = [
            ("not data", "5E1F", "NVRAM variable ota-uuid is not YkData type"),
            ("not UTF-8", b"\xff\xfe\xc3", "unable to create string from YkData of NVRAM "
                                             "variable ota-uuid"),
        ]
        for label, value, message in cases:
            with self.subTest(label):
                d, rc, out = self.run_daemon(nvram={"ota-uuid": value})
                self.assertIn(message, out)
                self.assertNotIn("Update UUID=", out)
                self.assertIn("step cleanup_unmount_all_filesystems is not available", out)
                self.assertEqual(rc, 1)

    def test_exports_only_entry_and_data_symbols(self):
        out = subprocess.run(["nm", "-D", "--defined-only", SUVEL], capture_output=True,
                             text=True, check=True).stdout
        names = set()
        functions = set()
        for line in out.splitlines():
            parts = line.split()
            if len(parts) != 3 or parts[2].startswith("__odr_asan"):
                continue  # the address sanitizer's markers (dev build)
            if parts[2] in ("_init", "_fini"):
                continue
            names.add(parts[2])
            if parts[1] in ("T", "W", "i"):
                functions.add(parts[2])
        # Besides its entry point the plug-in exports the partition library's interface.
        header = os.path.join(os.environ["ORVANE_SOURCE_DIR"], "update/plugin/partition/partition.h")
        with open(header) as f:
            partition = set(re.findall(r"^LIBPARTITION_EXPORT [^(;]*?\b(\w+)\(", f.read(), re.M))
        self.assertIn("adjust_partition_preflight", partition)
        self.assertEqual(functions, {"tolvar_register_plugin_opt"} | partition)
        data = names - functions
        self.assertIn("kYkErrorDomainZupkit", data)
        self.assertIn("kWEXStatusKeyPercentComplete", data)
        for n in data:
            self.assertRegex(n, r"^k(YkErrorDomainZupkit|WEXOptionsKeySuvel|WEXStatus)")


if __name__ == "__main__":
    unittest.main()
