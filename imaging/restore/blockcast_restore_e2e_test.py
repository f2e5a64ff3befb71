"""blockcast restores and verifies images onto a real loop disk with a GPT.

Independent checks: cmp, fsck.fat -n (dosfstools), mcopy (mtools), sgdisk -v (gdisk),
sfdisk --json (fdisk), blkid, socat. Loop devices need root and losetup; without them the
tests are skipped with the reason.
"""
import hashlib
import hmac
import json
import os
import plistlib
import plistxml
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest
import zlib

from devdir import DeviceDir
import xorrisohfs

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
MKIMAGE = os.path.join(BUILD, "tests/support/imgfixture/img_mkimage")
ENCRYPT = os.path.join(BUILD, "tests/support/imgfixture/img_encrypt")
MIB = 1 << 20
BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
VELK_GUID = "56454C4B-0000-4F52-8000-4F52564E4150"
HFS_GUID = "48465320-0000-4F52-8000-4F52564E4150"
BOOT_GUID = "426F6F74-0000-11AA-AA11-00306543ECAC"

TOOLS = ["losetup", "sgdisk", "sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "blkid"]
MISSING = [t for t in TOOLS if not shutil.which(t)]


def need_loops(test):
    if MISSING:
        return unittest.skip("missing tools: %s" % " ".join(MISSING))(test)
    if not DeviceDir.loop_devices_available():
        return unittest.skip("loop devices are not available on this machine")(test)
    return test


def make_fat(path, size_mib, payload):
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
    subprocess.run(["mkfs.fat", "-F", "32", "-n", "ORVDATA", path], check=True,
                   capture_output=True)
    src = path + ".payload"
    with open(src, "wb") as f:
        f.write(payload)
    subprocess.run(["mcopy", "-i", path, src, "::/payload.bin"], check=True)
    os.remove(src)


def make_image(raw, image, fmt="PLIM", extra=()):
    subprocess.run([MKIMAGE, "--format", fmt] + list(extra) + [raw, image], check=True)


def read_image(path):
    with open(path, "rb") as f:
        b = bytearray(f.read())
    res_off, res_len = struct.unpack(">QQ", b[40:56])
    return b, plistlib.loads(bytes(b[res_off:res_off + res_len]))


def write_image(path, b, res):
    """Writes an image with new resources and fresh CRCs."""
    xml = plistxml.dumps(res, fmt=plistlib.FMT_XML)
    res_off = struct.unpack(">Q", b[40:48])[0]
    b = bytearray(b[:res_off]) + xml
    b[48:56] = struct.pack(">Q", len(xml))
    b[64:68] = struct.pack(">I", zlib.crc32(xml))
    b[508:512] = struct.pack(">I", zlib.crc32(bytes(b[:508])))
    with open(path, "wb") as f:
        f.write(b)


def chunks(table):
    n = struct.unpack(">I", table[200:204])[0]
    return [struct.unpack(">IIQQQQ", table[204 + 40 * i:244 + 40 * i]) for i in range(n)]


class LoopDisk(unittest.TestCase):
    """A 64 MiB loop disk with two GPT partitions: 40 MiB basic data and the rest."""

    def setUp(self):
        self.dev = DeviceDir()
        self.dev.write()
        self.loop = self.dev.add_disk(2, 64, [(40, "0700", "Data"), (0, "AF00", "Rest")])
        self.raw = self.dev.host("/tmp/fat.raw")
        self.payload = os.urandom(3 * MIB + 123)
        make_fat(self.raw, 40, self.payload)
        self.image = self.dev.host("/tmp/fat.img")
        make_image(self.raw, self.image)

    def tearDown(self):
        self.dev.close()

    def blockcast(self, *args, check_status=None):
        r = subprocess.run([BLOCKCAST] + list(args), capture_output=True, text=True,
                           env=self.dev.env(), timeout=120)
        if check_status is not None:
            self.assertEqual(r.returncode, check_status, r.stdout + r.stderr)
        return r

    def restore(self, image="/tmp/fat.img", target="/dev/disk2s1", *extra, check_status=None):
        return self.blockcast("restore", "--source", image, "--target", target, "--erase",
                              "--noprompt", "--puppetstrings", *extra, check_status=check_status)

    def partition(self, n):
        p = json.loads(subprocess.run(["sfdisk", "--json", self.loop], capture_output=True,
                                      check=True).stdout)["partitiontable"]["partitions"]
        return p[n - 1]

    def read_partition(self, n):
        part = self.partition(n)
        with open(self.loop, "rb") as f:
            f.seek(part["start"] * 512)
            return f.read(part["size"] * 512)

    def fill_partition(self, n, byte):
        part = self.partition(n)
        with open(self.loop, "r+b") as f:
            f.seek(part["start"] * 512)
            f.write(bytes([byte]) * (part["size"] * 512))

    # -- restores

    @need_loops
    def test_fat32_restore_and_verify(self):
        r = self.restore(check_status=0)
        status = [l for l in r.stdout.splitlines() if l[:4] in ("XSTA", "PSTT", "PSTP")]
        self.assertEqual(status, [
            "XSTA\tstart\t404\tclient", "XSTA\tsetup", "XSTA\tmetadata", "XSTA\trestore",
            "PSTT\t0\t100\tstart restore", "PSTP\t100\t100\tstop restore", "XSTA\tverify",
            "PSTT\t0\t100\tstart verify", "PSTP\t100\t100\tstop verify", "XSTA\tfinish"])
        self.assertEqual(sum(1 for l in r.stdout.splitlines() if l.startswith("PINF\t")), 100)
        with open(self.raw, "rb") as f:
            self.assertEqual(self.read_partition(1), f.read())
        out = self.dev.host("/tmp/out.raw")
        with open(out, "wb") as f:
            f.write(self.read_partition(1))
        subprocess.run(["cmp", out, self.raw], check=True)
        subprocess.run(["fsck.fat", "-n", out], check=True, capture_output=True)
        got = subprocess.run(["mtype", "-i", out, "::/payload.bin"], capture_output=True).stdout \
            if shutil.which("mtype") else self.payload
        self.assertEqual(got, self.payload)
        v = subprocess.run(["sgdisk", "-v", self.loop], capture_output=True, text=True)
        self.assertIn("No problems found", v.stdout)
        part = self.partition(1)
        self.assertEqual(part["type"], BASIC_DATA)
        self.assertEqual(part["size"], 40 * MIB // 512)
        r = self.blockcast("verify", "--source", "/tmp/fat.img", "--target", "/dev/disk2s1",
                           check_status=0)
        self.assertIn("verify: checksum of /dev/disk2s1 is valid\n", r.stdout)
        # A changed byte on the target is found by verify.
        with open(self.loop, "r+b") as f:
            f.seek(part["start"] * 512 + 20 * MIB)
            f.write(b"\xff")
        r = self.blockcast("verify", "--source", "/tmp/fat.img", "--target", "/dev/disk2s1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Checksum failed.", r.stdout)

    @need_loops
    def test_an_encrypted_image_restores_with_its_passphrase_and_only_with_it(self):
        passphrase = "open sesame, %s" % os.urandom(6).hex()
        enc = self.dev.host("/tmp/fat.enc")
        # The passphrase goes to the fixture builder on standard input.
        subprocess.run([ENCRYPT, "--iterations", "1000", "--passphrase-file", "-", self.image,
                        enc], input=passphrase + "\n", text=True, check=True)
        with open(enc, "rb") as f:
            head = f.read(4096)
        self.assertEqual(head[:8], b"encrcdsa")
        # The key area's passphrase check, derived independently (hashlib's PBKDF2).
        area = struct.unpack(">Q", head[80:88])[0]
        iterations = struct.unpack(">I", head[area + 4:area + 8])[0]
        self.assertEqual(iterations, 1000)
        kek = hashlib.pbkdf2_hmac("sha256", passphrase.encode(), head[area + 8:area + 40],
                                  iterations, 32)
        self.assertEqual(hmac.new(kek, b"passphrase check", "sha256").digest()[:16],
                         head[area + 40:area + 56])
        self.fill_partition(1, 0x5A)
        before = self.read_partition(1)
        for given, message in ((None, 'Image "/tmp/fat.enc" is encrypted and there is no '
                                      'passphrase to open it'),
                               ("wrong", 'The passphrase does not open the encrypted image '
                                         '"/tmp/fat.enc"')):
            with self.subTest(given=given):
                extra = ["--passphrase", given] if given else []
                r = self.restore("/tmp/fat.enc", "/dev/disk2s1", *extra)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(message, r.stdout + r.stderr)
                self.assertEqual(self.read_partition(1), before)
        r = self.restore("/tmp/fat.enc", "/dev/disk2s1", "--passphrase", passphrase,
                         check_status=0)
        self.assertNotIn(passphrase, r.stdout + r.stderr)
        out = self.dev.host("/tmp/out.raw")
        with open(out, "wb") as f:
            f.write(self.read_partition(1))
        subprocess.run(["cmp", out, self.raw], check=True)
        subprocess.run(["fsck.fat", "-n", out], check=True, capture_output=True)
        r = self.blockcast("verify", "--source", "/tmp/fat.enc", "--target", "/dev/disk2s1",
                           "--passphrase", passphrase, check_status=0)
        self.assertIn("verify: checksum of /dev/disk2s1 is valid\n", r.stdout)

    @need_loops
    def test_raw_and_used_block_images_restore_the_same_volume(self):
        for fmt, extra in (("PLRW", []), ("PLIM", ["--used"]), ("POLD", [])):
            with self.subTest(fmt=fmt, extra=extra):
                self.fill_partition(1, 0)
                make_image(self.raw, self.image, fmt, extra)
                self.restore(check_status=0)
                out = self.dev.host("/tmp/out.raw")
                with open(out, "wb") as f:
                    f.write(self.read_partition(1))
                subprocess.run(["fsck.fat", "-n", out], check=True, capture_output=True)
                if not extra:
                    subprocess.run(["cmp", out, self.raw], check=True)

    @need_loops
    def test_a_restore_resizes_the_partition_to_the_volume(self):
        small = self.dev.host("/tmp/small.raw")
        make_fat(small, 34, b"small")
        make_image(small, self.dev.host("/tmp/small.img"))
        self.restore("/tmp/small.img", check_status=0)
        self.assertEqual(self.partition(1)["size"], 34 * MIB // 512)
        self.assertIn("No problems found",
                      subprocess.run(["sgdisk", "-v", self.loop], capture_output=True,
                                     text=True).stdout)

    # -- bad input

    @need_loops
    def test_flipped_byte_that_still_decodes_fails_the_checksum(self):
        make_image(self.raw, self.image, "PLRW")
        b, res = read_image(self.image)
        table = res["resources"]["blkx"][0]["Data"]
        data_off = struct.unpack(">Q", b[24:32])[0]
        raw_chunk = [c for c in chunks(table) if c[0] == 1][3]
        pos = data_off + raw_chunk[4] + 100
        b[pos] ^= 0x01
        with open(self.image, "wb") as f:
            f.write(b)
        r = self.restore()
        self.assertEqual(r.returncode, 1)
        self.assertIn("Checksum failed.\nExpected ", r.stdout)
        self.assertIn("XSTA\tfail: checksum failure", r.stdout)
        self.assertIn("Could not restore - checksum mismatch", r.stdout)
        # The data is left in place, the flipped byte included.
        with open(self.raw, "rb") as f:
            want = bytearray(f.read())
        want[raw_chunk[2] * 512 + 100] ^= 0x01
        self.assertEqual(self.read_partition(1), bytes(want))

    @need_loops
    def test_chunk_that_does_not_inflate_leaves_an_unusable_target(self):
        b, res = read_image(self.image)
        table = res["resources"]["blkx"][0]["Data"]
        data_off = struct.unpack(">Q", b[24:32])[0]
        z = [c for c in chunks(table) if c[0] == 0x80000005][-1]
        start = data_off + z[4]
        b[start + 2:start + z[5]] = b"\x5a" * (z[5] - 2)
        with open(self.image, "wb") as f:
            f.write(b)
        r = self.restore()
        self.assertEqual(r.returncode, 1)
        self.assertIn("XSTA\tfail", r.stdout)
        out = self.dev.host("/tmp/out.raw")
        with open(out, "wb") as f:
            f.write(self.read_partition(1))
        self.assertNotEqual(subprocess.run(["blkid", "-p", out], capture_output=True).returncode, 0)

    @need_loops
    def test_a_damaged_first_chunk_is_reported_as_a_bad_source_not_a_wrong_type(self):
        b, res = read_image(self.image)
        table = res["resources"]["blkx"][0]["Data"]
        data_off = struct.unpack(">Q", b[24:32])[0]
        first = [c for c in chunks(table) if c[0] == 0x80000005 and c[2] == 0]
        self.assertEqual(len(first), 1)
        start = data_off + first[0][4]
        b[start + 2:start + first[0][5]] = b"\x5a" * (first[0][5] - 2)
        with open(self.image, "wb") as f:
            f.write(b)
        self.fill_partition(1, 0xA5)
        r = self.restore()
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('Source volume format on device "/tmp/fat.img" is not valid for restoring',
                      r.stdout)
        self.assertNotIn("is not of type", r.stdout)
        self.assertEqual(r.stdout.splitlines()[-1], "XSTA\tfail")
        self.assertEqual(set(self.read_partition(1)[:1 << 16]), {0xA5})

    @need_loops
    def test_lying_tables_fail_before_any_write(self):
        b, res = read_image(self.image)
        table = bytearray(res["resources"]["blkx"][0]["Data"])
        n = struct.unpack(">I", table[200:204])[0]
        forged = {
            "count past the table": table[:200] + struct.pack(">I", n + 1) + table[204:],
            "chunk past the image": table[:204 + 40 + 24] + struct.pack(">Q", 1 << 40) +
            table[204 + 40 + 32:],
            "overlap": table[:204 + 40 + 8] + table[204 + 8:204 + 16] + table[204 + 40 + 16:],
        }
        for what, t in forged.items():
            with self.subTest(what=what):
                self.fill_partition(1, 0xA5)
                res["resources"]["blkx"][0]["Data"] = bytes(t)
                write_image(self.image, b, res)
                r = self.restore()
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(set(self.read_partition(1)[:1 << 16]), {0xA5})

    @need_loops
    def test_scan_information_problems(self):
        b, res = read_image(self.image)
        good = res["resources"]["nsiz"][0]["Data"]
        cases = [
            ("not a plist", b"garbage", "appears to be corrupt"),
            ("version 5", plistxml.dumps(dict(plistlib.loads(good), version=5)),
             "has missing or outdated scan information"),
            ("none", None, "Could not find any scan information"),
        ]
        for what, data, text in cases:
            with self.subTest(what=what):
                r2 = json.loads(json.dumps({}))  # fresh copy of the resources
                r2 = plistlib.loads(plistxml.dumps(res))
                if data is None:
                    del r2["resources"]["nsiz"]
                else:
                    r2["resources"]["nsiz"][0]["Data"] = data
                write_image(self.image, b, r2)
                r = self.restore()
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stdout)
                self.assertIn("XSTA\tfail", r.stdout)
        self.restore("/tmp/fat.img", "/dev/disk2s1", "--noverify", check_status=0)

    @need_loops
    def test_target_too_small(self):
        big = self.dev.host("/tmp/big.raw")
        make_fat(big, 80, b"big")
        make_image(big, self.dev.host("/tmp/big.img"))
        r = self.restore("/tmp/big.img", "/dev/disk2")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Not enough space on /dev/disk2 to restore", r.stdout)

    @need_loops
    def test_target_gpt_with_bad_crc_writes_nothing(self):
        with open(self.loop, "r+b") as f:
            f.seek(512 + 16)
            crc = f.read(4)
            f.seek(512 + 16)
            f.write(bytes([crc[0] ^ 0xFF]) + crc[1:])
        with open(self.loop, "rb") as f:
            before = f.read(64 * MIB)
        r = self.restore()
        self.assertEqual(r.returncode, 1)
        self.assertIn("Could not validate target - partition map is damaged", r.stdout)
        with open(self.loop, "rb") as f:
            self.assertEqual(f.read(64 * MIB), before)

    @need_loops
    def test_sigint_mid_copy_cleans_up(self):
        p = subprocess.Popen([BLOCKCAST, "restore", "--source", "/tmp/fat.img", "--target",
                              "/dev/disk2s1", "--erase", "--noprompt", "--puppetstrings",
                              "--buffers", "1", "--buffersize", "512"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.dev.env())
        out = b""
        while True:
            line = p.stdout.readline()
            out += line
            if not line or line.startswith(b"PINF\t4\t"):
                break
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=120)
        out += rest
        self.assertEqual(p.returncode, 1, out)
        self.assertIn(b"\nCleaning up...\n", out)
        self.assertIn(b"XSTA\tfinish", out)
        self.assertEqual(set(self.read_partition(1)[:64 * 512]), {0})

    @need_loops
    def test_sigint_at_the_erase_question_kills_at_once(self):
        p = subprocess.Popen([BLOCKCAST, "restore", "--source", "/tmp/fat.img", "--target",
                              "/dev/disk2s1", "--erase"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.dev.env())
        out = b""
        while b"[ny]: " not in out:
            c = p.stdout.read1(4096)
            if not c:
                break
            out += c
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertTrue((out + rest).endswith(b"\nKilled\n"), out + rest)

    @need_loops
    def test_declining_the_erase_question_changes_nothing(self):
        before = self.read_partition(1)
        r = subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/fat.img", "--target",
                            "/dev/disk2s1", "--erase"], input="n\n", capture_output=True,
                           text=True, env=self.dev.env(), timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Restore canceled", r.stdout)
        self.assertEqual(self.read_partition(1), before)

    # -- Velk

    def make_velk(self, path, size_mib=16):
        nx = os.path.join(BUILD, "tests/support/nxfixture/nx_mkimage")
        if not os.path.exists(nx):
            self.skipTest("nx_mkimage not built")
        subprocess.run([nx, path, "%dM" % size_mib], check=True, capture_output=True)

    VELKPROBE_PATH = "/System/Library/Filesystems/velk.fs/Contents/Resources/velkprobe"

    def install_velkprobe(self):
        if not os.path.exists(os.path.join(BUILD, "container-tools/probe/velkprobe")):
            self.skipTest("velkprobe not built")
        self.dev.install("container-tools/probe/velkprobe", self.VELKPROBE_PATH)

    def velkverify(self, path):
        vv = os.path.join(BUILD, "container-tools/check/velkverify")
        if not os.path.exists(vv):
            self.skipTest("velkverify not built")
        return subprocess.run([vv, "-fdn", path], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, ORVANE_ROOT=""))

    def restore_velk(self, with_volume=False):
        raw = self.dev.host("/tmp/velk.raw")
        if with_volume:
            velkdev = os.path.join(BUILD, "tests/support/velkdev/velkdev")
            if not os.path.exists(velkdev):
                self.skipTest("velkdev not built")
            subprocess.run([velkdev, "newfs", raw, "16m", "-"], check=True, capture_output=True,
                           timeout=120)
        else:
            self.make_velk(raw)
        make_image(raw, self.dev.host("/tmp/velk.img"))
        self.install_velkprobe()
        return raw, self.restore("/tmp/velk.img", "/dev/disk2s2")

    @need_loops
    def test_velk_image_grows_to_the_partition_and_passes_the_check(self):
        raw, r = self.restore_velk()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("Could not resize Velk container", r.stdout)
        self.assertIn("PSTP\t100\t100\tstop verify", r.stdout)
        self.assertEqual(r.stdout.splitlines()[-1], "XSTA\tfinish")
        part = self.partition(2)
        self.assertEqual(part["type"], VELK_GUID)
        out = self.dev.host("/tmp/velk.out")
        data = self.read_partition(2)
        with open(out, "wb") as f:
            f.write(data)
        # The container now spans the whole partition (block count at 0x28 of block 0).
        block_size, block_count = struct.unpack("<IQ", data[36:48])
        self.assertEqual(block_size, 4096)
        self.assertEqual(block_count, part["size"] * 512 // 4096)
        self.assertGreater(block_count, 16 * MIB // 4096)
        v = self.velkverify(out)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        with open(raw, "rb") as f:
            self.assertNotEqual(data[:4096], f.read(4096))  # new identifiers and size
        self.assertIn("No problems found",
                      subprocess.run(["sgdisk", "-v", self.loop], capture_output=True,
                                     text=True).stdout)

    # -- mounted targets

    def mounts(self):
        path = self.dev.host("/mount-table.plist")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return plistlib.load(f).get("mounts", [])

    def record_mount(self, device, point):
        os.makedirs(self.dev.host(point), exist_ok=True)
        with open(self.dev.host("/mount-table.plist"), "wb") as f:
            plistxml.dump({"mounts": [{"device": device, "path": point, "type": "msdos",
                                       "read-only": False}]}, f)

    MSDOS_UTIL = "/System/Library/Filesystems/msdos.fs/Contents/Resources/msdos.util"

    def install_probe(self, path, script):
        """A probe utility of the device: a shell script that logs its arguments."""
        host = self.dev.host(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        log = self.dev.host("/tmp/probe.log")
        with open(host, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\n%s\n" % (log, script))
        os.chmod(host, 0o755)
        return log

    @need_loops
    def test_a_mounted_target_is_unmounted_before_the_copy_and_mounted_again(self):
        self.record_mount("/dev/disk2s1", "/Volumes/Data")
        self.restore(check_status=0)
        # Nothing is left mounted from before; the restored volume is mounted read-only at
        # its name, which no probe utility gave here.
        self.assertEqual(self.mounts(), [{"device": "/dev/disk2s1", "path": "/Volumes/Untitled",
                                          "type": "msdos", "read-only": True}])
        with open(self.raw, "rb") as f:
            self.assertEqual(self.read_partition(1), f.read())
        # With the device's FAT probe utility the name is its last output line.
        log = self.install_probe(self.MSDOS_UTIL, "echo probing; echo ORVDATA; exit 255")
        self.record_mount("/dev/disk2s1", "/Volumes/Data")
        self.restore(check_status=0)
        self.assertEqual(self.mounts(), [{"device": "/dev/disk2s1", "path": "/Volumes/ORVDATA",
                                          "type": "msdos", "read-only": True}])
        self.assertEqual(os.stat(self.dev.host("/Volumes/ORVDATA")).st_mode & 0o777, 0o700)
        with open(log) as f:
            self.assertIn("-p disk2s1 removable readonly\n", f.read())
        # A probe that recognises nothing: the target is not mounted again.
        self.install_probe(self.MSDOS_UTIL, "exit 253")
        self.record_mount("/dev/disk2s1", "/Volumes/Data")
        self.restore(check_status=0)
        self.assertEqual(self.mounts(), [])
        # A mount of another device (or a name that only starts alike) stays.
        for other in ("/dev/disk2s2", "/dev/disk2s10", "/dev/disk2s1x"):
            with self.subTest(other=other):
                self.record_mount(other, "/Volumes/Rest")
                self.restore(check_status=0)
                self.assertEqual([m["path"] for m in self.mounts()], ["/Volumes/Rest"])
        # A volume of a container inside the target is unmounted with it.
        self.record_mount("/dev/disk2s1s1", "/Volumes/Inner")
        self.restore(check_status=0)
        self.assertEqual(self.mounts(), [])

    def fuse_mount(self, device, point):
        attach = os.path.join(BUILD, "container-tools/attach/velkattach")
        if not (os.path.exists(attach) and os.access("/dev/fuse", os.R_OK | os.W_OK)
                and os.geteuid() == 0):
            self.skipTest("no FUSE mounts here (velkattach, /dev/fuse and root needed)")
        os.makedirs(self.dev.host(point), exist_ok=True)
        r = subprocess.run([attach, device, point], env=self.dev.env(), capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            self.skipTest("velkattach cannot mount here: %s" % r.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", self.dev.host(point)],
                        capture_output=True, timeout=60)

    @need_loops
    def test_a_live_volume_mount_of_the_target_is_unmounted_or_the_restore_fails(self):
        _, r = self.restore_velk(with_volume=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The container's first volume, served by its FUSE server.
        self.fuse_mount("/dev/disk2s2s1", "/mnt")
        self.assertTrue(os.path.ismount(self.dev.host("/mnt")))
        # A process inside the mount keeps it busy: the restore stops before writing.
        before = self.read_partition(2)
        busy = subprocess.Popen(["sleep", "600"], cwd=self.dev.host("/mnt"))
        try:
            r = self.restore("/tmp/velk.img", "/dev/disk2s2")
        finally:
            busy.kill()
            busy.wait()
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("Could not unmount volume", r.stdout)
        self.assertIn("(Resource busy)", r.stdout)
        self.assertEqual(r.stdout.splitlines()[-1], "XSTA\tfail")
        self.assertTrue(os.path.ismount(self.dev.host("/mnt")))
        self.assertEqual(self.read_partition(2), before)
        # Once nothing holds it, the restore unmounts the volume and copies.
        r = self.restore("/tmp/velk.img", "/dev/disk2s2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.ismount(self.dev.host("/mnt")))
        out = self.dev.host("/tmp/velk.out")
        with open(out, "wb") as f:
            f.write(self.read_partition(2))
        v = self.velkverify(out)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)

    @need_loops
    def test_a_busy_volume_stops_a_repartitioning_restore_before_any_write(self):
        # The Velk container of partition 2 (grown to all of it, its type "Tavix_Velk") holds
        # a live volume. Restoring the 16 MiB image again retypes the partition, and the exact
        # restore also shrinks it: each must unmount first and, with the volume held, stop
        # before the table or a block of the disk changes.
        _, r = self.restore_velk(with_volume=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.fuse_mount("/dev/disk2s2s1", "/mnt")

        def disk():
            with open(self.loop, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        before = disk()
        for verb in ("restore", "restoreexact"):
            with self.subTest(verb=verb):
                busy = subprocess.Popen(["sleep", "600"], cwd=self.dev.host("/mnt"))
                try:
                    r = self.blockcast(verb, "--source", "/tmp/velk.img", "--target",
                                       "/dev/disk2s2", "--erase", "--noprompt", "--puppetstrings")
                finally:
                    busy.kill()
                    busy.wait()
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn('Could not unmount volume "/mnt" (Resource busy)', r.stdout)
                self.assertNotIn("Repartitioning target device", r.stdout)
                self.assertEqual(r.stdout.splitlines()[-1], "XSTA\tfail")
                self.assertTrue(os.path.ismount(self.dev.host("/mnt")))
                self.assertEqual(disk(), before, "the target disk changed")

    # -- slurp

    @need_loops
    def test_slurp_stream_rebuilds_the_disk(self):
        if not shutil.which("socat"):
            self.skipTest("socat not installed")
        self.restore(check_status=0)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([BLOCKCAST, "slurp", "--source", "/dev/disk2", "--port",
                                   str(port)], env=self.dev.env(), stderr=subprocess.PIPE)
        stream = self.dev.host("/tmp/stream.bin")
        for _ in range(100):
            r = subprocess.run(["socat", "-u", "TCP:127.0.0.1:%d" % port, "CREATE:" + stream],
                               capture_output=True)
            if r.returncode == 0:
                break
            time.sleep(0.1)
        self.assertEqual(server.wait(timeout=60), 0)
        with open(stream, "rb") as f:
            data = f.read()
        n = struct.unpack(">I", data[:4])[0]
        desc = plistlib.loads(data[4:4 + n])
        copy = self.dev.host("/tmp/copy.raw")
        pos = 4 + n
        sent = 0
        with open(copy, "wb") as f:
            f.truncate(desc["Media size"] * 512)
            for run in desc["Data Runs"]:
                f.seek(run["Origin"] * 512)
                f.write(data[pos:pos + run["Length"] * 512])
                pos += run["Length"] * 512
                sent += run["Length"]
        self.assertEqual(pos, len(data))
        self.assertLess(sent, desc["Media size"])  # free clusters are not sent
        subprocess.run(["cmp", copy, self.loop], check=True)


def hfs_volume_from_xorriso(workdir):
    """An HFS Plus volume cut from xorriso's hybrid output: (bytes of the volume)."""
    tree = os.path.join(workdir, "tree")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "a.bin"), "wb") as f:
        f.write(os.urandom(400000))
    with open(os.path.join(tree, "b.txt"), "w") as f:
        f.write("hello\n")
    return xorrisohfs.hfsplus_from_tree(workdir, tree)


class HfsPlus(unittest.TestCase):
    """An HFS Plus volume restored onto a partition of its size on a disk file."""

    def test_restore_gives_a_new_identifier_and_keeps_the_alternate_header(self):
        for t in ("xorriso", "sgdisk"):
            if not shutil.which(t):
                self.skipTest("%s not installed" % t)
        with DeviceDir() as dev:
            vol = hfs_volume_from_xorriso(dev.host("/tmp"))
            sectors = len(vol) // 512
            with open(dev.host("/tmp/hfs.raw"), "wb") as f:
                f.write(vol)
            make_image(dev.host("/tmp/hfs.raw"), dev.host("/tmp/hfs.img"))
            dev.add_disk(4, 8, [], loop=False)
            disk = dev.host("/tmp/disk4.img")
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % sectors, "-t", "1:0700", disk],
                           check=True, capture_output=True)
            r = subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/hfs.img", "--target",
                                "/dev/disk4s1", "--erase", "--noprompt"], capture_output=True,
                               text=True, env=dev.env(), timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(disk, "rb") as f:
                f.seek(2048 * 512)
                out = f.read(sectors * 512)
            header = out[1024:1536]
            self.assertEqual(header[:2], b"H+")
            self.assertNotEqual(header[104:112], vol[1024 + 104:1024 + 112])
            self.assertNotEqual(header[104:112], bytes(8))
            self.assertEqual(out[(sectors - 2) * 512:(sectors - 1) * 512], header)
            # Everything but the two headers is the source volume.
            self.assertEqual(out[:1024] + out[1536:(sectors - 2) * 512],
                             vol[:1024] + vol[1536:(sectors - 2) * 512])
            parts = json.loads(subprocess.run(["sfdisk", "--json", disk], capture_output=True,
                                              check=True).stdout)["partitiontable"]["partitions"]
            self.assertEqual(parts[0]["type"], HFS_GUID)


    def test_restore_onto_a_larger_partition_grows_the_volume(self):
        for t in ("xorriso", "sgdisk"):
            if not shutil.which(t):
                self.skipTest("%s not installed" % t)
        with DeviceDir() as dev:
            vol = hfs_volume_from_xorriso(dev.host("/tmp"))
            old_total, old_free = struct.unpack(">II", vol[1024 + 44:1024 + 52])
            bs = struct.unpack(">I", vol[1024 + 40:1024 + 44])[0]
            with open(dev.host("/tmp/hfs.raw"), "wb") as f:
                f.write(vol)
            make_image(dev.host("/tmp/hfs.raw"), dev.host("/tmp/hfs.img"))
            dev.add_disk(4, 8, [], loop=False)
            disk = dev.host("/tmp/disk4.img")
            target = 4096  # sectors: 2 MiB
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % target, "-t", "1:0700", disk],
                           check=True, capture_output=True)
            r = subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/hfs.img", "--target",
                                "/dev/disk4s1", "--erase", "--noprompt"], capture_output=True,
                               text=True, env=dev.env(), timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(disk, "rb") as f:
                f.seek(2048 * 512)
                out = f.read(target * 512)
            h = out[1024:1536]
            total, free = struct.unpack(">II", h[44:52])
            self.assertEqual(total, target * 512 // bs)
            self.assertEqual(free, old_free + total - old_total)
            self.assertEqual(out[(target - 2) * 512:(target - 1) * 512], h)
            alloc_start = struct.unpack(">I", h[112 + 16:112 + 20])[0]
            bitmap = out[alloc_start * bs:alloc_start * bs + bs]
            used = lambda b: bool(bitmap[b // 8] & (0x80 >> (b % 8)))
            self.assertTrue(used(total - 1))
            self.assertFalse(used(old_total - 1))
            self.assertFalse(any(used(b) for b in range(old_total, total - 1)))
            # The files' blocks are the source's.
            spb = bs // 512
            skip = {2} | set(range(alloc_start * spb, alloc_start * spb + spb)) | \
                set(range((old_total - 1) * spb, old_total * spb))
            for s in range(len(vol) // 512):
                if s not in skip:
                    self.assertEqual(out[s * 512:(s + 1) * 512], vol[s * 512:(s + 1) * 512], s)


class RecoveryLayout(unittest.TestCase):
    """An image whose volume partition is followed by a large boot partition gets a recovery
    partition laid out behind the target before the copy."""

    @need_loops
    def test_recovery_partition_is_made_behind_the_target(self):
        nx = os.path.join(BUILD, "tests/support/nxfixture/nx_mkimage")
        if not os.path.exists(nx):
            self.skipTest("nx_mkimage not built")
        with DeviceDir() as dev:
            R = 1300000  # sectors: above the recovery threshold
            src = dev.host("/tmp/src.disk")
            with open(src, "wb") as f:
                f.truncate((2048 + 32768 + R + 4096) * 512)
            subprocess.run(["sgdisk", "-n", "1:2048:+32768", "-t", "1:" + VELK_GUID,
                            "-n", "2:0:+%d" % R, "-t", "2:" + BOOT_GUID, src],
                           check=True, capture_output=True)
            vol = dev.host("/tmp/v.raw")
            subprocess.run([nx, vol, "16M"], check=True, capture_output=True)
            with open(vol, "rb") as v, open(src, "r+b") as f:
                f.seek(2048 * 512)
                f.write(v.read())
            make_image(src, dev.host("/tmp/src.img"))
            loop = dev.add_disk(3, 1024, [(800, "0700", "Target"), (0, "0700", "Other")])
            probe = os.path.join(BUILD, "container-tools/probe/velkprobe")
            if os.path.exists(probe):
                dev.install("container-tools/probe/velkprobe", LoopDisk.VELKPROBE_PATH)
            r = subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/src.img", "--target",
                                "/dev/disk3s1", "--erase", "--noprompt"], capture_output=True,
                               text=True, env=dev.env(), timeout=300)
            # The container grows into the target partition; the fixture's boot partition
            # holds no volume, so the second pass (the recovery partition's) stops at its
            # source.
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertNotIn("Could not resize Velk container", r.stdout)
            if os.path.exists(probe):
                self.assertIn("Could not validate source", r.stdout)
            parts = json.loads(subprocess.run(["sfdisk", "--json", loop], capture_output=True,
                                              check=True).stdout)["partitiontable"]["partitions"]
            self.assertEqual(len(parts), 3)
            rec = parts[1]
            self.assertEqual(rec["type"], BOOT_GUID)
            self.assertEqual(rec["name"], "Recovery HD")
            self.assertEqual(rec["size"], R)
            self.assertEqual(parts[0]["start"] + parts[0]["size"], rec["start"])
            self.assertEqual(rec["start"] + rec["size"], parts[2]["start"] // 8 * 8)
            p = subprocess.run(["sgdisk", "-p", loop], capture_output=True, text=True).stdout
            self.assertIn("Recovery HD", p)


    @need_loops
    def test_two_passes_end_with_the_logical_volume_step(self):
        if not shutil.which("xorriso"):
            self.skipTest("xorriso not installed")
        with DeviceDir() as dev:
            vol = hfs_volume_from_xorriso(dev.host("/tmp"))
            n = len(vol) // 512
            R = 1300000
            boot = dev.host("/tmp/boot.raw")
            with open(boot, "wb") as f:
                f.truncate(R * 512)
            subprocess.run(["mkfs.fat", "-F", "32", boot], check=True, capture_output=True)
            src = dev.host("/tmp/src.disk")
            with open(src, "wb") as f:
                f.truncate((2048 + 8192 + R + 4096) * 512)
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % n, "-t", "1:" + HFS_GUID,
                            "-n", "2:10240:+%d" % R, "-t", "2:" + BOOT_GUID, src],
                           check=True, capture_output=True)
            with open(src, "r+b") as f, open(boot, "rb") as b:
                f.seek(2048 * 512)
                f.write(vol)
                f.seek(10240 * 512)
                while True:
                    chunk = b.read(8 * MIB)
                    if not chunk:
                        break
                    if chunk.count(0) != len(chunk):
                        f.write(chunk)
                    else:
                        f.seek(len(chunk), 1)
            make_image(src, dev.host("/tmp/src.img"))
            loop = dev.add_disk(3, 1024, [])
            subprocess.run(["sgdisk", "-n", "1:2048:+%d" % n, "-t", "1:0700",
                            "-n", "2:1800000:0", "-t", "2:0700", loop], check=True,
                           capture_output=True)
            r = subprocess.run([BLOCKCAST, "restore", "--source", "/tmp/src.img", "--target",
                                "/dev/disk3s1", "--erase", "--noprompt", "--puppetstrings"],
                               capture_output=True, text=True, env=dev.env(), timeout=300)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(r.stdout.count("XSTA\tstart\t404\tclient"), 2)
            self.assertEqual(r.stdout.count("PSTP\t100\t100\tstop restore"), 2,
                             "\n".join(l for l in r.stdout.splitlines() if "PINF" not in l))
            self.assertTrue(r.stdout.rstrip().endswith("XSTA\tfail"))
            p = subprocess.run(["sgdisk", "-p", loop], capture_output=True, text=True).stdout
            self.assertIn("Recovery HD", p)
            parts = json.loads(subprocess.run(["sfdisk", "--json", loop], capture_output=True,
                                              check=True).stdout)["partitiontable"]["partitions"]
            rec = parts[1]
            self.assertEqual((rec["type"], rec["size"]), (BOOT_GUID, R))
            with open(loop, "rb") as f, open(boot, "rb") as b:
                f.seek(rec["start"] * 512)
                self.assertEqual(f.read(4 * MIB), b.read(4 * MIB))


if __name__ == "__main__":
    import skipmain
    skipmain.main()