#!/usr/bin/python3
"""osseltool end to end: the daemon's command lines against the simulated co-processor, the
preflight decisions on firmware signed with openssl, ART refusals, the fixed command order,
option errors and the bounds the tool keeps."""
import os
import plistlib
import plistxml
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "tests/support/vessa"))
import ossel_firmware as of  # noqa: E402
from devdir import DeviceDir, ossel_arm_io, ossel_manager  # noqa: E402

FIXTURES = tempfile.mkdtemp(prefix="osselfw-")
of.build(FIXTURES)


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


MANIFEST_HASH = bytes.fromhex(fixture("fw.sha1").decode())
GOOD_ART = of.art(manifest_hash=MANIFEST_HASH, nonce=of.ROSL_NONCE)


class Device:
    def __init__(self, state=None, has_art=True, root=True, manager=True, ossel=True,
                 fw_loaded=None):
        self.dev = DeviceDir()
        if ossel:
            self.dev.add_device_tree_entry(ossel_arm_io(has_art=has_art, fw_loaded=fw_loaded))
        if manager:
            self.dev.add_entry(ossel_manager())
        if root:
            self.dev.install_file(os.path.join(FIXTURES, "root.der"), "/usr/share/ossel/root-ca.der")
        self.dev.write()
        self.set_state(state or {})

    def set_state(self, state):
        with open(self.dev.host("/ossel-state.plist"), "wb") as f:
            plistxml.dump(state, f)

    def state(self):
        with open(self.dev.host("/ossel-state.plist"), "rb") as f:
            return plistlib.load(f)

    def put(self, name, data):
        with open(self.dev.host(name), "wb") as f:
            f.write(data)

    def run(self, *args, stdin=b"", argv0=None):
        prog = self.dev.host("/usr/libexec/osseltool")
        cmd = [argv0 or prog] + list(args)
        r = subprocess.run(cmd, executable=prog, env=self.dev.env(), input=stdin,
                           capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def close(self):
        self.dev.close()


class DaemonCommandLines(unittest.TestCase):
    def setUp(self):
        self.d = Device(state={"art": GOOD_ART})
        self.d.put("/fw.vessa", fixture("fw.vessa"))

    def tearDown(self):
        self.d.close()

    def test_ping_follows_the_booted_state(self):
        rc, _, err = self.d.run("--ping")
        self.assertNotEqual(rc, 0)
        self.assertIn("osseltool: ping failed", err)
        self.d.set_state({"booted": True})
        self.assertEqual(self.d.run("--ping")[0], 0)

    def test_preflight_load_from_a_file(self):
        rc, out, err = self.d.run("--preflight", "--load", "/fw.vessa")
        self.assertEqual(rc, 0, err)
        self.assertIn("preflight: manifest hash matches osli\n", out)
        self.assertIn("osseltool: Ossel preflight OK (with ART)\n", out)
        st = self.d.state()
        self.assertEqual(st["load-mode"], 6)
        self.assertEqual(st["load-size"], len(fixture("fw.vessa")))
        self.assertEqual(self.d.run("--ping")[0], 0)  # the runs chain

    def test_preflight_restore_with_art_from_a_file_and_from_stdin(self):
        rc, out, err = self.d.run("--preflight", "--restore+art", "/fw.vessa")
        self.assertEqual(rc, 0, err)
        self.assertIn("preflight: restore nonce matches\n", out)
        self.assertIn("preflight: manifest hash matches, but not checking load\n", out)
        rc, out, err = self.d.run("--restore+art", "-", stdin=fixture("fw.vessa"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.d.state()["load-mode"], 8)

    def test_restore_from_stdin_needs_no_art(self):
        rc, out, err = self.d.run("--preflight", "--restore", "-", stdin=fixture("fw.vessa"))
        self.assertEqual(rc, 0, err)
        self.assertIn("osseltool: no preflight checks when booting without ART\n", out)
        self.assertEqual(self.d.state()["load-mode"], 7)

    def test_nothing_matches_and_nothing_is_loaded(self):
        self.d.set_state({"art": of.art(manifest_hash=b"\x01" * 20, nonce=b"\x02" * 20)})
        rc, out, err = self.d.run("--preflight", "--load", "/fw.vessa")
        self.assertEqual(rc, 5)
        self.assertIn("osseltool: preflight failed (with ART)\n", out)
        self.assertIn("failed to load /fw.vessa in \0\0\0\x06 mode", err)
        self.assertIn("the load mode was 6, normal (--load)", err)
        self.assertNotIn("load-mode", self.d.state())

    def test_boot_check_answers_either_way(self):
        rc, out, _ = self.d.run("--boot-check", "/fw.vessa")
        self.assertEqual(rc, 0)
        self.assertIn("bootCheck: Ossel may boot with ART\n", out)
        self.d.set_state({"art": of.art(manifest_hash=b"\x01" * 20)})
        rc, out, _ = self.d.run("--boot-check", "/fw.vessa")
        self.assertEqual(rc, 0)
        self.assertIn("bootCheck: Ossel CAN NOT boot with ART\n", out)
        self.assertNotIn("load-mode", self.d.state())

    def test_mix_and_match_passes(self):
        self.d.put("/mix.vessa", fixture("fw-mix.vessa"))
        self.d.set_state({"art": of.art(manifest_hash=b"\x01" * 20)})
        rc, out, _ = self.d.run("--preflight", "--load", "/mix.vessa")
        self.assertEqual(rc, 0)
        self.assertIn("preflight: mix 'n match specified\n", out)


class Refusals(unittest.TestCase):
    def test_bad_firmware_fails_the_preflight_and_loads_nothing(self):
        for name in of.BAD:
            with self.subTest(name):
                d = Device(state={"art": GOOD_ART})
                try:
                    d.put("/fw.vessa", fixture(name + ".vessa"))
                    rc, out, err = d.run("--preflight", "--restore+art", "/fw.vessa")
                    self.assertEqual(rc, 5, out + err)
                    self.assertIn("osseltool: preflight failed (with ART)", out)
                    self.assertNotIn("load-mode", d.state())
                finally:
                    d.close()

    def test_missing_root_fails_every_chain(self):
        # No object is trusted, so no nonce is collected: the restore condition fails, and
        # the measurement dump lists no object.
        d = Device(state={"art": GOOD_ART}, root=False)
        try:
            d.put("/fw.vessa", fixture("fw.vessa"))
            rc, out, _ = d.run("--preflight", "--restore+art", "/fw.vessa")
            self.assertEqual(rc, 5)
            self.assertIn("preflight failed", out)
            rc, out, _ = d.run("--dump-fw", "/fw.vessa")
            self.assertEqual(rc, 0)
            self.assertIn("manifest digest (20 bytes): " + MANIFEST_HASH.hex(), out)
            self.assertNotIn("osli digest", out)
        finally:
            d.close()

    def test_dump_lists_trusted_objects(self):
        d = Device()
        try:
            d.put("/fw.vessa", fixture("fw.vessa"))
            rc, out, _ = d.run("--dump-fw", "/fw.vessa")
            self.assertEqual(rc, 0)
            self.assertIn("osli digest (20 bytes): " + of.OSLI_DIGEST.hex(), out)
            self.assertIn("osli nonce is absent\n", out)
            self.assertIn("rosl nonce (20 bytes): " + of.ROSL_NONCE.hex(), out)
        finally:
            d.close()

    def test_malformed_art(self):
        arts = {
            "version 1": of.art(manifest_hash=MANIFEST_HASH, version=1),
            "counter above 64 bits": of.art(manifest_hash=MANIFEST_HASH,
                                            counter_bytes=b"\x01" + b"\0" * 8),
            "bytes after the SET": of.art(manifest_hash=MANIFEST_HASH, extra=b"\x05\x00"),
        }
        for name, art in arts.items():
            with self.subTest(name):
                d = Device(state={"art": art})
                try:
                    d.put("/fw.vessa", fixture("fw.vessa"))
                    rc, out, _ = d.run("--preflight", "--load", "/fw.vessa")
                    self.assertEqual(rc, 5)
                    self.assertIn("preflight: FAIL: could not parse ART\n", out)
                    self.assertNotIn("load-mode", d.state())
                finally:
                    d.close()

    def test_firmware_sizes(self):
        d = Device()
        try:
            limit = 10485760
            with open(d.dev.host("/big"), "wb") as f:
                f.truncate(limit + 1)
            rc, _, err = d.run("--load", "/big")
            self.assertEqual(rc, 5)
            self.assertIn("osseltool: '/big' has absurd size", err)
            self.assertIn("rejecting zero-byte firmware", err)
            with open(d.dev.host("/big"), "wb") as f:
                f.truncate(limit)
            self.assertEqual(d.run("--load", "/big")[0], 0)
            self.assertEqual(d.state()["load-size"], limit)
            eight = 8388608
            self.assertEqual(d.run("--restore", "-", stdin=b"\x01" * eight)[0], 0)
            self.assertEqual(d.state()["load-size"], eight)
            rc, _, err = d.run("--restore", "-", stdin=b"\x01" * (eight + 1))
            self.assertEqual(rc, 5)
            self.assertIn("stdin firmware too large", err)
            rc, _, err = d.run("--restore", "-", stdin=b"")
            self.assertIn("rejecting zero-byte firmware", err)
            self.assertEqual(rc, 5)
        finally:
            d.close()


class CommandLine(unittest.TestCase):
    def test_fixed_order_and_option_errors(self):
        d = Device(state={"booted": True, "art": GOOD_ART})
        try:
            d.put("/fw.vessa", fixture("fw.vessa"))
            # Written in reverse, run in the fixed order: ping, security mode, load, ROM, ART,
            # nonce.
            rc, out, err = d.run("--new-nonce", "--art", "get", "--rom", "status", "--load",
                                 "/fw.vessa", "--securitymode", "--ping")
            self.assertEqual(rc, 0, err)
            order = ["Production Status = 1", "ept ff, tag 1, opcode 82", "raw ART: ",
                     "Nonce (20 bytes): 0x"]
            pos = [out.find(s) for s in order]
            self.assertTrue(all(p >= 0 for p in pos), out)
            self.assertEqual(pos, sorted(pos))
            self.assertEqual(len(d.state()["nonce"]), 20)
            cases = [
                (["--bogus"], 22, "osseltool: ERROR: Invalid option\n"),
                (["--load"], 22, "osseltool: Missing file path\n"),
                (["--rom"], 22, "osseltool: Missing sub-command\n"),
                (["--art-set"], 22, "osseltool: Missing value \n"),
                (["--create"], 22, "osseltool: Missing name \n"),
                (["--xart-erase-uuid", "00" * 15], 22, "osseltool: Incompatible UUID format"),
                (["--xart-erase-uuid", "0x" + "00" * 17], 22, "Incompatible UUID format"),
                (["--xart-partition-external", "2"], 22, "Invalid parition location. Valid 0/1"),
                (["--art-set", "abc"], 5, "malformed hex string provided"),
                (["--create", "obj1"], 5, "Invalid/No object size specified"),
                (["--rom", "bogus"], 5, "ROM command bogus failed"),
                (["--art", "nope"], 5, "ART command nope failed"),
                ([], 22, "osseltool: ERROR: At least one option required\n"),
            ]
            for args, status, msg in cases:
                with self.subTest(args):
                    rc, out, err = d.run(*args)
                    self.assertEqual(rc, status, out + err)
                    self.assertIn(msg, out + err)
        finally:
            d.close()

    def test_no_coprocessor_and_no_manager(self):
        d = Device(ossel=False)
        try:
            rc, _, err = d.run("--ping")
            self.assertEqual(rc, 0)
            self.assertIn("No Ossel present on this device", err)
        finally:
            d.close()
        d = Device(manager=False)
        try:
            rc, _, err = d.run("--ping")
            self.assertEqual(rc, 60)
            self.assertIn("Timeout trying to connect to the Ossel", err)
        finally:
            d.close()

    def test_wait_connects_when_the_manager_appears(self):
        d = Device(state={"booted": True}, manager=False)
        try:
            prog = d.dev.host("/usr/libexec/osseltool")
            p = subprocess.Popen([prog, "--wait", "--ping"], env=d.dev.env(),
                                 stderr=subprocess.PIPE, text=True)
            import time
            time.sleep(0.3)
            d.dev.add_entry(ossel_manager())
            d.dev.write()
            _, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("Waiting 60 seconds for TavixOsselManager...", err)
        finally:
            d.close()
        d = Device(manager=False)
        try:
            r = subprocess.run([d.dev.host("/usr/libexec/osseltool"), "--wait", "--ping"],
                               env=d.dev.env(time_scale=1000), capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 60)
            self.assertIn("Timeout trying to connect to the Ossel", r.stderr)
        finally:
            d.close()

    def test_mailbox_log_decoded_and_raw(self):
        import struct
        entries = [(0, 0), (0x100 | 2, 0x0000000704030201), (0x201, (1 << 63) | 0x55),
                   (0x300, 0x10)]
        reply = struct.pack("<II", 8, 0) + b"".join(struct.pack("<QQ", a, b) for a, b in entries)
        d = Device(state={"booted": True, "mailbox": reply})
        try:
            rc, out, _ = d.run("--log")
            self.assertEqual(rc, 0)
            self.assertEqual(out, "Kernel message log has 4 entries\n"
                             "<skipped 1 empty entries>\n"
                             "       256: 0x0000000704030201 TX message ept 1, tag 2, opcode 3,"
                             " param 4, data 7\n"
                             "       512: 0x8000000000000055 RX timeout with note 0x55\n"
                             "       768: 0x0000000000000010 RX message ept 10, tag 0, opcode 0,"
                             " param 0, data 0\n")
            rc, out, _ = d.run("--rawLog")
            self.assertEqual(rc, 0)
            self.assertIn("\t0x0000000000000102\t0x0000000704030201\n", out)
            # A reply claiming more entries than it holds prints only what it holds.
            d.set_state({"booted": True, "mailbox": struct.pack("<II", 600, 0) + reply[8:]})
            rc, out, _ = d.run("--log")
            self.assertEqual(rc, 0)
            self.assertIn("Kernel message log has 300 entries", out)
        finally:
            d.close()

    def test_xart_directory(self):
        u1, u2 = bytes(range(16)), bytes(range(16, 32))
        d = Device(state={"booted": True, "xart": [{"uuid": u1, "external": False},
                                                   {"uuid": u2, "external": True}]})
        try:
            rc, out, _ = d.run("--xart-list")
            self.assertEqual(rc, 0)
            self.assertEqual(out, "Entry: 0\nUUID: %s\nIs External: 0\n\n"
                             "Entry: 1\nUUID: %s\nIs External: 1\n\n"
                             % (u1.hex().upper(), u2.hex().upper()))
            rc, _, err = d.run("--xart-erase-uuid", u1.hex())
            self.assertEqual(rc, 5)
            self.assertIn("Partition location missing", err)
            rc, _, err = d.run("--xart-erase-uuid", "0X" + u1.hex(), "--xart-partition-external", "0")
            self.assertEqual(rc, 0, err)
            self.assertEqual([e["uuid"] for e in d.state()["xart"]], [u2])
            self.assertEqual(d.run("--xart-erase-all")[0], 0)
            self.assertEqual(d.state()["xart"], [])
        finally:
            d.close()

    def test_art_set_get_clear_round_trip(self):
        d = Device(state={"booted": True})
        try:
            art = of.art(manifest_hash=b"\x07" * 20, subcounters=[(2, 9)])
            rc, out, _ = d.run("--art-set", "0x" + art.hex())
            self.assertEqual(rc, 0)
            self.assertIn("ART persisted successfully", out)
            rc, out, _ = d.run("--art", "GET")
            self.assertIn("subcounters[2]: 9\n", out)
            self.assertEqual(d.run("--art", "clear")[0], 0)
            self.assertNotIn("art", d.state())
        finally:
            d.close()

    def test_objects_console_and_outfile_mode(self):
        d = Device(state={"booted": True})
        try:
            self.assertEqual(d.run("--create", "blob", "--size", "2048")[0], 0)
            data = bytes(range(256)) * 8
            rc, out, _ = d.run("--put", "blob", stdin=data)
            self.assertEqual(rc, 0)
            self.assertIn("Copied 2048 bytes to blob", out)
            r = subprocess.run([d.dev.host("/usr/libexec/osseltool"), "--get", "blob"],
                               env=d.dev.env(), capture_output=True)
            self.assertEqual(r.stdout, data)
            self.assertEqual(d.run("help", "me")[0], 0)
            self.assertEqual(d.state()["console"], "help me\n")
            rc, _, err = d.run("--pair", "SIGN", "--outfile", "/paired")
            self.assertEqual(rc, 0, err)
            self.assertEqual(stat.S_IMODE(os.stat(d.dev.host("/paired")).st_mode), 0o644)
        finally:
            d.close()

    def test_rng_dump_and_its_bound_on_empty_replies(self):
        d = Device(state={"booted": True})
        try:
            r = subprocess.run([d.dev.host("/usr/libexec/osseltool"), "--rng-dump", "3000"],
                               env=d.dev.env(), capture_output=True)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(len(r.stdout), 3000)
            d.set_state({"booted": True, "rng-empty": True})
            rc, _, err = d.run("--rng-dump", "10")
            self.assertEqual(rc, 5)
            self.assertIn("osseltool: rng-dump 10 failed", err)
        finally:
            d.close()

    def test_forced_failures(self):
        d = Device(state={"booted": True, "fail": {"13": 0xE00002BC}})
        try:
            d.put("/fw.vessa", fixture("fw.vessa"))
            rc, out, err = d.run("--preflight", "--load", "/fw.vessa")
            self.assertEqual(rc, 5)
            self.assertIn("Get ART command error: 0xe00002bc", err)
            d.set_state({"booted": True, "fail": {"6": 0xE00002C7}})
            rc, out, err = d.run("--load", "/fw.vessa")
            self.assertEqual(rc, 5)
            self.assertIn("osseltool: load fw returned 0xe00002c7", out)
        finally:
            d.close()

    def test_init_data_protection_loads_from_memory(self):
        d = Device(fw_loaded=1)
        try:
            rc, out, err = d.run(argv0="init_data_protection")
            self.assertEqual(rc, 0)
            self.assertIn("Loading Ossel firmware from memory", out)
            self.assertIn("ERROR: 0\n", err)
            self.assertEqual(d.state()["load-size"], 0)
        finally:
            d.close()

    def test_testing_commands(self):
        tests = [{"code": "test", "tests": [{"code": "pass", "flags": 0, "status": 0},
                                            {"code": "fail", "flags": 0x11, "status": 3}]}]
        d = Device(state={"booted": True, "tests": tests})
        try:
            rc, out, err = d.run("--test-list")
            self.assertEqual(rc, 0)
            self.assertIn("Category test", err)
            self.assertIn("\tfail (flags: TEST_SHOULD_FAIL [unknown flag 4])\n", out)
            rc, out, _ = d.run("--test-run", "test/pass")
            self.assertEqual((rc, "[Pass] test/pass" in out), (0, True))
            rc, out, _ = d.run("--test-run", "test/fail")
            self.assertEqual(rc, 3)
            self.assertIn("[Fail] test/fail: Status: 3", out)
            rc, out, _ = d.run("--test-all")
            self.assertEqual(rc, 1)
        finally:
            d.close()


if __name__ == "__main__":
    import skipmain
    skipmain.main()