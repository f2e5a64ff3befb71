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

from suvel_devices import (BUILD, SUVEL, UNINSTALLED_PAYLOAD_FAILURES,  # noqa: E402
                           SuvelDevice, breadcrumbs)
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
        d.add_update()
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
        # The main table runs row by row up to the post-update verification, where the
        # default update's new tree is not installed (UNINSTALLED_PAYLOAD_FAILURES).
        self.assertEqual(re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] "
                                    r"(\S+)", out), UNINSTALLED_PAYLOAD_FAILURES)
        last = [n for _, n in main].index(UNINSTALLED_PAYLOAD_FAILURES[-1][1])
        self.assertEqual(ends, main[:last] + cleanup)
        self.assertRegex(out, r"init_hw_model\(\d+\): hw_model=N27aAP\n")
        nv = d.nvram()
        # The verification's record is a warning, and nothing claims success.
        self.assertNotIn("ota-result", nv)
        self.check_storage(d, out, nv)
        self.check_verification(d, out, nv)

    def check_verification(self, d, out, nv):
        """What the verification rows did with the fixture's base update (a device without
        the co-processor: the point of no return comes at no_ossel_auto_boot_false)."""
        self.assertIn("Verifying with the pre.qit", out)
        self.assertEqual(breadcrumbs(nv)[:6], [2, 36, 1, 3, 4, 34])
        self.assertEqual(nv.get("auto-boot"), "false")
        self.assertIn("-> (initial_engine_no_return)", out)
        self.assertTrue(os.path.isfile(d.devdir.host("/mnt2/package_contents_verified")))
        payload = d.devdir.host("/mnt1/private/var/Zupkit/update/source/payloadv2/")
        self.assertEqual(os.readlink(payload + "usr/lib/a-link"), "/mnt1/System/Library/a.txt")
        self.assertEqual(os.readlink(payload + "usr/lib/tool-link"), "/mnt1/usr/bin/tool")
        self.assertIn("Verifying the package signature", out)
        self.assertNotIn("package signature did not verify", out)
        self.assertNotIn("package contents did not verify", out)

    def check_storage(self, d, out, nv):
        """What the storage rows did on the container device."""
        # The stand-in mounts the volumes here: the post-update verification compares device
        # numbers taken before the volumes are remounted, and each FUSE mount of the real
        # velkattach gets a new one (the same only while no other mount came between), so its
        # expected failure would come and go.
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        self.assertIn("device is Velk formatted", out)
        dev = d.devdir
        verify = "/System/Library/Filesystems/velk.fs/velkverify -fdn "
        attach = "/System/Library/Filesystems/velk.fs/velkattach "
        mount = "/sbin/mount -t velk "
        run = [ln[len("executing "):] for ln in out.splitlines()
               if ln.startswith("executing /S") or ln.startswith("executing /sbin/mount")]
        # The storage rows' commands come first (the rows after the patches check and mount
        # everything again).
        self.assertEqual(run[:10], [
            attach + "/dev/disk0s1s4 /mnt2",
            attach + "/dev/disk0s1s1 /mnt1",
            verify + "/dev/disk0s1s4", verify + "/dev/disk0s1s1", verify + "/dev/disk0s1s2",
            verify + "/dev/disk0s1s3",
            attach + "/dev/disk0s1s4 /mnt2",
            mount + "/dev/disk0s1s1 /mnt1", mount + "/dev/disk0s1s2 /mnt1/private/var",
            mount + "/dev/disk0s1s3 /mnt1/private/var/wireless/baseband_data"])
        # The real checker ran on the container behind each volume, before the update and
        # after the patches, and found nothing wrong.
        self.assertEqual(out.count("Checking /dev/rdisk0s1\n"), 8)
        self.assertNotIn("fsck returned an error", out)
        self.assertEqual([(m["device"], m["path"]) for m in dev.read_mounts()], [
            ("/dev/disk1", "/mnt5"), ("/dev/disk0s1s4", "/mnt2"), ("/dev/disk0s1s1", "/mnt1"),
            ("/dev/disk0s1s2", "/mnt1/private/var"),
            ("/dev/disk0s1s3", "/mnt1/private/var/wireless/baseband_data")])
        # Made by "mount_update_partition", removed by the last clean-up row.
        self.assertIn("Creating dirty exit file", out)
        self.assertIn("Unlinking dirty exit file", out)
        self.assertFalse(os.path.exists(dev.host("/mnt2/.suvel-dirty")))
        logs = [n for n in os.listdir(dev.host("/mnt2")) if re.fullmatch(r"suvel-\d{10}\.log", n)]
        self.assertEqual(len(logs), 1, os.listdir(dev.host("/mnt2")))
        with open(dev.host("/mnt2/" + logs[0]), errors="replace") as f:
            live = f.read()
        # The daemon's earlier lines, then the plug-in's up to the end of the run.
        self.assertIn("Started suvel.", live)
        self.assertIn("disks mounted.", live)
        self.assertEqual(nv.get("tolvar-nvram-shadow-path"), "/mnt1/var/Zupkit/nvram.plist")
        self.assertIn(1, breadcrumbs(nv))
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
        last = [n for _, n in main].index(UNINSTALLED_PAYLOAD_FAILURES[-1][1])
        self.assertEqual(begun, main[:last + 1] + cleanup[:2])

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
                self.assertIn("seconds elapsed in suvel", out)
                self.assertEqual(rc, 1)

    def test_exports_entry_data_and_the_listed_libraries(self):
        exported = defined_dynamic(SUVEL)
        functions = {n for n, t in exported.items() if t in "TWi"}
        # The libraries the plug-in exports beside its entry point: every C name they define.
        listed = set()
        for lib in EXPORTED_LIBRARIES:
            listed |= archive_c_names(os.path.join(BUILD, lib))
        header = os.path.join(SRC, "update/plugin/partition/partition.h")
        with open(header) as f:
            partition = set(re.findall(r"^LIBPARTITION_EXPORT [^(;]*?\b(\w+)\(", f.read(), re.M))
        self.assertIn("adjust_partition_preflight", partition)
        self.assertIn("compression_encode_buffer", listed)
        self.assertTrue(partition <= functions, partition - functions)
        missing = {n for n in listed if n not in exported}
        self.assertEqual(missing, set())
        # Nothing else: no function of the flow or its support library, no C++ name.
        self.assertEqual(functions - listed - partition, {"tolvar_register_plugin_opt"})
        data = set(exported) - functions - listed
        self.assertIn("kYkErrorDomainZupkit", data)
        self.assertIn("kWEXStatusKeyPercentComplete", data)
        for n in data:
            self.assertRegex(n, r"^k(YkErrorDomainZupkit|WEXOptionsKey|WEXStatus)")

    def test_support_libraries_bound_from_tolvar(self):
        """The signed-image decoder, the Vomo calls and the HFS Plus walker are tolvar's: the
        plug-in defines none of them and every name it leaves open is exported by tolvar or by
        a system library it needs."""
        tolvar = set(defined_dynamic(TOLVAR))
        undefined = set()
        for line in nm(["-D", "--undefined-only", SUVEL]).splitlines():
            parts = line.split()
            if parts and parts[0] == "U":
                undefined.add(parts[1].split("@")[0])
        exported = defined_dynamic(SUVEL)
        for n in SUPPORT_CALLS:
            self.assertNotIn(n, exported)
            self.assertNotIn(n, {x for x in nm(["--defined-only", SUVEL]).split()})
        self.assertIn("vomoInitMediaGeometry", undefined)
        self.assertIn("vomo_media_signature", undefined)
        self.assertTrue({n for n in SUPPORT_CALLS if n in undefined} <= tolvar)
        system = set()
        for lib in needed_libraries(SUVEL):
            system |= set(defined_dynamic(lib))
        self.assertEqual(undefined - tolvar - system, set())

    def test_own_calls_reach_own_definitions(self):
        # No dynamic relocation of the plug-in names a function it defines itself: its calls
        # are bound when it is linked.
        relocs = set()
        for line in subprocess.run(["readelf", "-rW", SUVEL], capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            parts = line.split()
            if len(parts) >= 5 and ("JUMP_SLOT" in parts[2] or "GLOB_DAT" in parts[2]):
                relocs.add(parts[4].split("@")[0])
        functions = {n for n, t in defined_dynamic(SUVEL).items() if t in "TWi"}
        self.assertEqual(relocs & functions, set())
        # Loaded in tolvar beside a library that defines the partition library's hook
        # setters first: row 0x502 still reaches the plug-in's own.
        d = SuvelDevice()
        self.addCleanup(d.close)
        d.start(server_only=True, env={"LD_PRELOAD": INTERPOSER,
                                       "ASAN_OPTIONS": "verify_asan_link_order=0"})
        d.proc.wait(timeout=900)
        out = d.output()
        self.assertIn("CHECKPOINT END: SUVEL:[0x0502] libpartition_callbacks", out)
        self.assertNotIn("interposed", out)
        # tolvar exports a logfunction of its own; the plug-in's lines keep their prefix.
        self.assertIn("logfunction", set(defined_dynamic(TOLVAR)))
        self.assertIn("suvel: step_started(", out)


EXPORTED_LIBRARIES = ["update/archive/codec/libupdate_codec.a",
                      "update/archive/stream/libupdate_stream.a",
                      "update/archive/pcompress/libupdate_pcompress.a",
                      "update/archive/libupdate_archive.a", "update/patch/libupdate_patch.a"]
SUPPORT_CALLS = ["VessaDecodeInitManifest", "VessaDecodeGetObjectPropertyData",
                 "vomoInitMediaGeometry", "vomoAdjustPartition", "vomo_media_signature",
                 "iterate_plusharvest"]
TOLVAR = os.path.join(BUILD, "restore/daemon/tolvar")
INTERPOSER = os.path.join(BUILD, "update/plugin/flow/libsuvel_interposer_for_test.so")


def nm(args):
    return subprocess.run(["nm"] + args, capture_output=True, text=True, check=True).stdout


def defined_dynamic(path):
    """{name: type letter} of the dynamic symbols a binary defines (sanitizer markers and
    the init and fini entries left out)."""
    out = {}
    for line in nm(["-D", "--defined-only", path]).splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[2].startswith("__odr_asan") or parts[2] in ("_init", "_fini"):
            continue
        out[parts[2].split("@")[0]] = parts[1]
    return out


def archive_c_names(path):
    """The global names with C linkage that the objects of a static library define."""
    names = set()
    for line in nm(["--defined-only", "--extern-only", path]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDRBi" and not parts[2].startswith(("_Z", "__odr")):
            names.add(parts[2])
    return names


def needed_libraries(path):
    libs = []
    for line in subprocess.run(["ldd", path], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        m = re.search(r"=> (/\S+)", line)
        if m:
            libs.append(m.group(1))
    return libs


if __name__ == "__main__":
    import skipmain
    skipmain.main()