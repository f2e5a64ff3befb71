"""nandview against simulated flash drivers: the configuration report of a PPN and of a raw
NAND device (golden files), the "format" command, help, usage and failures."""
import copy
import os
import subprocess
import sys
import unittest

from devdir import DeviceDir
import nand_fixture as nf

BUILD = os.environ["ORVANE_BUILD_DIR"]
TOOL = os.path.join(BUILD, "hardware/nand/nandview")
HERE = os.path.dirname(os.path.abspath(__file__))


def golden(name):
    with open(os.path.join(HERE, "testdata", name)) as f:
        return f.read()


class Nandview(unittest.TestCase):
    def device(self, **kw):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        for e in nf.flash(**kw):
            dev.add_entry(e)
        dev.write()
        return dev

    def run_tool(self, dev, *args, **kw):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, env=dev.env(time_scale=1000),
                              timeout=60, **kw)

    def test_reports_match_golden_files(self):
        for kind, disk in (("ppn", nf.PPN_DISK), ("raw", nf.RAW_DISK)):
            p = self.run_tool(self.device(disk=disk))
            self.assertEqual((p.returncode, p.stderr), (0, ""), kind)
            self.assertEqual(p.stdout, golden(kind + ".golden"), kind)

    def test_ppn_variants(self):
        disk = copy.deepcopy(nf.PPN_DISK)
        disk["ppn-spec-version"] = 0x104ff
        del disk["controllers"][0]["nand-marketing-name"]
        disk["controllers"][0]["manufacturer-id"] = bytes([0xec, 1, 2, 0x4a, 0x12, 0, 0, 0])
        p = self.run_tool(self.device(disk=disk))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("Die Name", p.stdout)
        self.assertIn("Vendor:           \tSamsung\nUnknown Litho\n", p.stdout)
        self.assertIn("PPN Version:      \t1.4.255\n", p.stdout)
        # Bytes 1 and 2 of the identifier take no part in the match.
        disk["controllers"][0]["manufacturer-id"] = bytes([0xec, 0xff, 0xff, 0x4a, 0x11, 0, 0, 0])
        p = self.run_tool(self.device(disk=disk))
        self.assertIn("Lithography:      \t21nm\n", p.stdout)

    def test_raw_unknown_chip_and_small_capacity(self):
        disk = copy.deepcopy(nf.RAW_DISK)
        disk["device-readid"] = bytes([1, 2, 3, 4, 0, 0, 0, 0])
        disk.update({"#ce": 1, "#ce-blocks": 1024, "#block-pages": 128, "#page-bytes": 8192})
        p = self.run_tool(self.device(disk=disk))
        self.assertIn("Unknown vendor and lithography\nCapacity:         \t1GB\n"
                      "Chip ID:          \t0x1 0x2 0x3 0x4\n", p.stdout)
        disk["#ce-blocks"] = 1023
        p = self.run_tool(self.device(disk=disk))
        self.assertIn("Capacity:         \t0GB\n", p.stdout)

    def test_bad_controller_values_fail(self):
        cases = [
            ({"manufacturer-id": b"\x45" * 6}, "Manufacturer ID not 8 bytes as expected"),
            ({"caus": 1 << 33}, "caus could not be copied, either it's longer than 32 bits or something else"),
            ({"firmware-version": "text"}, "firmware-version has unexpected type"),
            ({"nand-marketing-name": b"short"}, "Marketing Name not the expected size"),
        ]
        for change, message in cases:
            disk = copy.deepcopy(nf.PPN_DISK)
            disk["controllers"][0].update(change)
            p = self.run_tool(self.device(disk=disk))
            self.assertEqual(p.returncode, 1, change)
            self.assertIn(message, p.stderr)
            self.assertIn("nandview: cannot get advanced NAND properties", p.stderr)
        disk = copy.deepcopy(nf.PPN_DISK)
        disk["controllers"] = []
        p = self.run_tool(self.device(disk=disk))
        self.assertIn("No controllers found", p.stderr)
        disk = copy.deepcopy(nf.PPN_DISK)
        del disk["#spare-bytes"]
        p = self.run_tool(self.device(disk=disk))
        self.assertEqual(p.returncode, 1)
        self.assertIn("error fetching property '#spare-bytes'", p.stderr)
        self.assertIn("cannot get basic NAND parameters", p.stderr)
        self.assertIn("nandview: cannot get NAND properties", p.stderr)

    def test_wrong_value_types_are_reported(self):
        """Every property the tool reads, given each type it does not expect: a clear
        message and exit 1 for a required one, the default for an optional one, never a
        crash or a sanitizer report."""
        required = ["#ce", "#ce-blocks", "#block-pages", "#page-bytes", "#spare-bytes",
                    "ppn-device", "device-readid", "ppn-spec-version", "toggle-device"]
        optional = ["boot-from-nand", "bfn-enable-pool-format", "bfn-mono-only-pool",
                    "bfn-max-major-version", "bfn-min-firmware-size"]
        scalar_wrong = {"string": "text", "dictionary": {"a": 1}, "array": [1, 2]}
        rows = []
        for key in required:
            for kind, value in scalar_wrong.items():
                rows.append(("disk", key, kind, value, 1,
                             "property '%s' has unexpected type" % key))
        for key in optional:
            for kind, value in scalar_wrong.items():
                rows.append(("disk", key, kind, value, 0,
                             "property '%s' has unexpected type" % key))
        for kind, value in {"integer": 7, "large integer": 0x4141414141414141,
                            "boolean": True, "data": b"\x41" * 8, "empty data": b"",
                            "string": "text", "dictionary": {"a": 1}}.items():
            rows.append(("disk", "controllers", kind, value, 1, "cannot get ppn NAND parameters"))
        for kind, value in {"integer": 7, "string": "text", "data": b"\x01" * 8,
                            "array": [1]}.items():
            rows.append(("controllers", 0, kind, value, 1, "cannot get ppn NAND parameters"))
        controller_keys = {"manufacturer-id": "manufacturerID has unexpected type",
                           "firmware-version": "firmware-version has unexpected type",
                           "nand-marketing-name": "marketing name has unexpected type",
                           "caus": "caus has unexpected type",
                           "blocks-per-cau": "blocks-per-cau has unexpected type"}
        for key, message in controller_keys.items():
            numeric = key in ("caus", "blocks-per-cau")
            wrong = {"string": "text", "array": [1], "dictionary": {"a": 1}}
            wrong.update({"data": b"\x01\x02\x03\x04"} if numeric else {"integer": 5})
            for kind, value in wrong.items():
                rows.append(("controller", key, kind, value, 1, message))
        for where, key, kind, value, status, message in rows:
            with self.subTest(where=where, key=key, type=kind):
                disk = copy.deepcopy(nf.PPN_DISK)
                if where == "disk":
                    disk[key] = value
                elif where == "controllers":
                    disk["controllers"][key] = value
                else:
                    disk["controllers"][0][key] = value
                p = self.run_tool(self.device(disk=disk))
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertNotIn("runtime error", p.stderr)
                self.assertNotIn("Sanitizer", p.stderr)

    def test_empty_data_values(self):
        """A zero-length data value is read as no bytes: no copy from its missing buffer."""
        for key in ("device-readid", "#ce", "boot-from-nand", "bfn-max-major-version"):
            with self.subTest(key=key):
                disk = copy.deepcopy(nf.PPN_DISK)
                disk[key] = b""
                p = self.run_tool(self.device(disk=disk))
                self.assertIn(p.returncode, (0, 1), p.stderr)
                self.assertNotIn("runtime error", p.stderr)
                self.assertNotIn("Sanitizer", p.stderr)

    def test_missing_disk_child(self):
        p = self.run_tool(self.device(with_disk=False))
        self.assertEqual(p.returncode, 1)
        self.assertIn("RgRegistryEntryGetName failed", p.stderr)
        self.assertIn("cannot get NAND properties", p.stderr)

    def test_translation_layer_errors_keep_status_zero(self):
        p = self.run_tool(self.device(ftl_props={"results": {"0x2000f00": 0xE00002C7}}))
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.endswith("2040 superblocks\nError e00002c7 getting "
                                          "ZNK_STRUCT_VFL_PAGES_PER_SUBLK\n -> 0 vbas/superblock\n"),
                        p.stdout)

    def test_format_reaches_partition_scheme(self):
        dev = self.device()
        p = self.run_tool(dev, "format", "r9m4620x")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "successfully copied partition table to RgFlashPartitionScheme service\n")
        with open(dev.host("/flash-partition.log")) as f:
            self.assertEqual(f.read(), "copy\n")
        dev = self.device(controller_props={"keepout-status": 0xE00002C1})
        p = self.run_tool(dev, "format", "r9m4480x", "extra")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("nandview: cannot disable keepout (client not trusted)\n"
                      "nandview: can't disable NAND keepout, bootblock update may fail\n", p.stderr)
        dev = self.device(scheme_props={"copy-result": 0xE00002BC})
        p = self.run_tool(dev, "format", "x")
        self.assertEqual(p.returncode, 1)
        self.assertIn("RgConnectCallStructMethod(0x636F7079) failed at line 73", p.stderr)
        for args in ([], ["a", "b", "c"]):
            p = self.run_tool(self.device(), "format", *args)
            self.assertEqual(p.returncode, 1)
            self.assertIn("nandview: bad arguments", p.stderr)

    def test_help_usage_and_unknown_command(self):
        dev = self.device()
        p = self.run_tool(dev, "help")
        self.assertEqual((p.returncode, p.stdout), (1, "\n"))
        self.assertTrue(p.stderr.startswith("nandview: Low-level NAND flash utility\n\nOptions:"), p.stderr)
        lines = p.stderr.split("\n")
        self.assertIn("Commands:".ljust(78), lines)
        self.assertIn("  format " + "<partition table type>".ljust(78), lines)
        self.assertNotIn("  help", p.stderr)
        p = self.run_tool(dev, "frobnicate")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith("nandview: unrecognised command 'frobnicate'\n"))
        p = self.run_tool(dev, "--bogus")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Low-level NAND flash utility", p.stderr)

    def test_noisy_lists_properties_without_hex_data(self):
        p = self.run_tool(self.device(), "--quiet", "--noisy")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("NAND Controller\n===============\n\n"), p.stdout[:80])
        self.assertIn("NAND Devices\n============\n\n", p.stdout)
        # Data objects print through their generic description, not as "0x" hexadecimal.
        self.assertIn("\ndevice-readid: <45de9493 76570000>\n", p.stdout)
        self.assertIn("controllers:\n\t0:\n\t\tblocks-per-cau: 1024\n", p.stdout)
        self.assertNotIn("0x45DE", p.stdout)
        self.assertIn("looking up RgFlashController", p.stderr)
        self.assertIn("gIsBootFromNand: 1", p.stderr)

    def test_non_root_is_refused(self):
        dev = self.device()
        p = subprocess.run([TOOL], capture_output=True, text=True, env=dev.env(), timeout=60,
                           user=65534)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertEqual(p.stderr, "nandview: must be run as root (uid = 65534)\n")


if __name__ == "__main__":
    sys.argv[1:] = []
    import skipmain
    skipmain.main()