"""blockcast's multicast server and client, end to end, in a private network namespace.

The script re-runs itself under `unshare -n` (lo up, 224.0.0.0/4 routed to lo) and skips
(exit 77) where no namespace can be made. Everything stays on 127.0.0.1 and the group on lo.
Independent checks: cmp, fsck.fat -n, velkverify, gzip, plistlib, zlib, tshark (parity
recomputed from the capture), nftables (random loss), openssl (certificates, signatures).
"""
import gzip
import hashlib
import os
import plistlib
import plistxml
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

import mcastpeer
from devdir import DeviceDir

OK, WHY = mcastpeer.enter_network_namespace()
if not OK:
    print("skipping the multicast tests: %s" % WHY)
    sys.exit(77)

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
MKIMAGE = os.path.join(BUILD, "tests/support/imgfixture/img_mkimage")
ENCRYPT = os.path.join(BUILD, "tests/support/imgfixture/img_encrypt")
NXMKIMAGE = os.path.join(BUILD, "tests/support/nxfixture/nx_mkimage")
VELKVERIFY = os.path.join(BUILD, "container-tools/check/velkverify")
MIB = 1 << 20
GROUP = "224.0.0.77"
PORT = 7800


def have(*tools):
    return all(shutil.which(t) for t in tools)


def make_fat(raw, size_mib, payload_bytes, label, name):
    """A FAT32 volume of size_mib MiB in the file `raw` holding one file of random bytes
    (written a MiB at a time), copied in with mtools."""
    with open(raw, "wb") as f:
        f.truncate(size_mib * MIB)
    subprocess.run(["mkfs.fat", "-F", "32", "-n", label, raw], check=True, capture_output=True)
    payload = raw + ".payload"
    with open(payload, "wb") as f:
        for at in range(0, payload_bytes, MIB):
            f.write(os.urandom(min(MIB, payload_bytes - at)))
    subprocess.run(["mcopy", "-i", raw, payload, "::/" + name], check=True)
    os.remove(payload)


class Multicast(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = DeviceDir()
        cls.dev.write()
        raw = cls.dev.host("/tmp/fat.raw")
        make_fat(raw, 40, 3 * MIB + 77, "ORVDATA", "payload.bin")
        cls.raw = raw
        cls.image = cls.dev.host("/tmp/fat.img")
        subprocess.run([MKIMAGE, "--format", "PLIM", raw, cls.image], check=True)
        with open(cls.image, "rb") as f:
            cls.image_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def setUp(self):
        self.procs = []
        self.nft = False
        self.out = self.dev.host("/tmp/out")
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.nft:
            subprocess.run(["nft", "delete", "table", "inet", "orvloss"], capture_output=True)

    # -- helpers

    def start(self, args, log, **kw):
        with open(log, "w") as f:
            p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=self.dev.env(), **kw)
        self.procs.append(p)
        return p

    def config(self, **keys):
        d = {"Port": PORT, "Multicast Address": GROUP, "Data Rate": 40 * MIB}
        d.update(keys)
        d = {k: v for k, v in d.items() if v is not None}
        path = self.dev.host("/tmp/cfg.plist")
        with open(path, "wb") as f:
            plistxml.dump(d, f)
        return "/tmp/cfg.plist"

    def server(self, image="/tmp/fat.img", **keys):
        log = self.dev.host("/tmp/server.log")
        self.server_proc = self.start([BLOCKCAST, "server", "--source", image, "--config",
                                       self.config(**keys), "--puppetstrings"], log)
        self.server_log = log
        return self.server_proc

    def relay(self):
        self.start(["socat", "TCP-LISTEN:12345,reuseaddr", "TCP:127.0.0.1:%d" % PORT],
                   self.dev.host("/tmp/relay.log"))

    def client(self, *args, timeout=120, serve=None, wrap=(), env=None):
        """Runs the client (after the command `wrap`, when given); once it listens, `serve`
        starts the relay and the server (the relay gives up when nothing listens behind
        it)."""
        p = subprocess.Popen(list(wrap) + [BLOCKCAST, "restore", "--source",
                                           "blockcast://127.0.0.1:%d/" % PORT, "--puppetstrings",
                                           "--timeout", "20"] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env or self.dev.env())
        self.procs.append(p)
        if serve:
            if mcastpeer.wait_listening(PORT):
                serve()
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def server_output(self):
        try:
            self.server_proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.server_proc.kill()
        with open(self.server_log) as f:
            return f.read()

    def loss(self, percent):
        self.nft = True
        subprocess.run(["nft", "add", "table", "inet", "orvloss"], check=True)
        subprocess.run(["nft", "add", "chain", "inet", "orvloss", "out",
                        "{ type filter hook output priority 0; }"], check=True)
        subprocess.run(["nft", "add", "rule", "inet", "orvloss", "out", "meta", "l4proto", "udp",
                        "numgen", "random", "mod", "100", "<", str(percent), "drop"], check=True)

    def serve(self, image="/tmp/fat.img", **keys):
        def go():
            self.relay()
            mcastpeer.wait_listening(12345)
            self.server(image, **keys)
        return go

    def copy_file(self, *extra, **keys):
        return self.client("--file", "/tmp/out/", *extra, serve=self.serve(**keys))

    def assert_copied(self, r):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('Successfully copied file "/tmp/out/fat.img"', r.stdout)
        subprocess.run(["cmp", self.image, os.path.join(self.out, "fat.img")], check=True)

    # -- the stream

    def test_file_copy_saves_the_image_and_the_server_counts_its_passes(self):
        r = self.copy_file()
        self.assert_copied(r)
        status = [l for l in r.stdout.splitlines() if l.startswith("XSTA")]
        self.assertEqual(status, ["XSTA\tstart\t404\tmulticast-client", "XSTA\trestore",
                                  "XSTA\tverify", "XSTA\tfinish"])
        log = self.server_output()
        lines = [l for l in log.splitlines() if l.startswith("XSTA")]
        self.assertEqual(lines[:3], ["XSTA\tstart\t404\tmulticast-server", "XSTA\twait",
                                     "XSTA\tpass 1"])
        passes = [int(l.split()[-1]) for l in lines if l.startswith("XSTA\tpass")]
        self.assertEqual(passes, list(range(1, len(passes) + 1)))
        self.assertIn("Exiting - all requests satisfied", log)
        st = os.stat(os.path.join(self.out, "fat.img"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o644)
        # The received image's checksum is checked with its progress in two-percent steps.
        lines = r.stdout.splitlines()
        start, stop = lines.index("PSTT\t0\t100\tstart verify"), \
            lines.index("PSTP\t100\t100\tstop verify")
        self.assertEqual([l for l in lines[start + 1:stop] if l.startswith("PINF")],
                         ["PINF\t%d\t100\tverify" % p for p in range(2, 101, 2)])
        self.assertLess(lines.index("XSTA\tverify"), start)

    def test_a_received_image_whose_checksum_differs_is_removed(self):
        bad = bytearray(self.image_bytes)
        bad[60:64] = struct.pack(">I", struct.unpack(">I", bad[60:64])[0] ^ 0x5A5A5A5A)
        bad[508:512] = struct.pack(">I", zlib.crc32(bytes(bad[:508])))
        with open(self.dev.host("/tmp/badsum.img"), "wb") as f:
            f.write(bad)
        r = self.client("--file", "/tmp/out/", serve=self.serve("/tmp/badsum.img"))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("PSTT\t0\t100\tstart verify", r.stdout)
        self.assertNotIn("PSTP\t100\t100\tstop verify", r.stdout)
        self.assertRegex(r.stdout, r"Image checksum CRC32 \$[0-9A-F]{8} does not match the "
                                   r"expected CRC32 \$[0-9A-F]{8}")
        self.assertIn("Multicast file copy failed", r.stdout)
        self.assertEqual(os.listdir(self.out), [])
        # Without verification the same file is kept.
        r = self.client("--file", "/tmp/out/", "--noverify", serve=self.serve("/tmp/badsum.img"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("start verify", r.stdout)
        self.assertEqual(os.listdir(self.out), ["badsum.img"])

    @unittest.skipUnless(have("strace"), "needs strace")
    def test_a_received_image_that_cannot_be_cut_to_size_is_removed(self):
        # strace makes the one size change of the received file fail, as a file system
        # that refuses it would (the leak check at exit does not run under a tracer).
        env = self.dev.env()
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        wrap = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate",
                "-e", "inject=ftruncate:error=EFBIG"]
        r = self.client("--file", "/tmp/out/", serve=self.serve(), wrap=wrap, env=env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn('Could not set the size for /tmp/out/fat.img\n', r.stdout)
        self.assertIn("Multicast file copy failed - File too large", r.stdout)
        self.assertLess(r.stdout.index("Could not set the size"),
                        r.stdout.index("Multicast file copy failed"))
        self.assertNotIn("Successfully copied", r.stdout)
        self.assertEqual(os.listdir(self.out), [])

    def test_a_ring_smaller_than_the_image_still_copies(self):
        # --streambuffersize sets the ring: 400 packets here, far less than the image, so
        # the copy reads the stream as it goes by. A reader more than half a ring behind
        # the stream finds its data gone, as with loss; at 10 MiB/s half this ring is
        # 28 ms, which a loaded test machine does not miss (at 40 MiB/s and 100 packets it
        # was under 2 ms, and the row failed with packet loss on a busy machine).
        self.assertGreater(len(self.image_bytes), 4 * 400 * 1450)
        r = self.copy_file("--streambuffersize", str(400 * 1450), **{"Data Rate": 10 * MIB})
        self.assert_copied(r)

    @unittest.skipUnless(have("tshark"), "tshark is not installed")
    def capture(self):
        """Captures the first pass of the server, released by a peer that asks for the
        metadata and then listens for one pass (a real client may be done before the last
        parity packets are sent)."""
        cap = self.dev.host("/tmp/cap.pcap")
        t = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "udp port %d" % PORT, "-w", cap],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.procs.append(t)
        for line in t.stderr:
            if "Capturing on" in line:
                break
        time.sleep(0.5)
        lsock = socket.socket()
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", 12345))
        lsock.listen(1)
        rate = 4 * MIB
        self.server(**{"Data Rate": rate})
        lsock.settimeout(20)
        conn, _ = lsock.accept()
        lsock.close()
        conn.sendall(plistxml.dumps({"Command": "Initiate"}, fmt=plistlib.FMT_XML))
        rep = mcastpeer.read_message(conn)
        conn.sendall(plistxml.dumps({"Command": "Metadata"}, fmt=plistlib.FMT_XML))
        mcastpeer.read_exact(conn, rep["Metadata"]["Size"])
        time.sleep(len(self.image_bytes) * 1.2 / rate + 1)
        conn.close()
        self.server_output()
        time.sleep(0.3)
        t.send_signal(signal.SIGINT)
        t.wait(timeout=20)
        return mcastpeer.read_capture(cap, PORT)

    @unittest.skipUnless(have("tshark"), "tshark is not installed")
    def test_capture_shows_the_datagram_layout_and_parity(self):
        size = len(self.image_bytes)
        packets = (size + 1449) // 1450
        # The capturer may miss datagrams on a busy machine: a copy whose first pass was not
        # captured whole is captured again.
        for attempt in range(3):
            grams = self.capture()
            first, final, parities = set(), False, 0
            for (off, kind, _s, _r), _p, _n in grams:
                if kind == 0:
                    if off in first:
                        break
                    first.add(off)
                else:
                    parities += 1
                    if kind == 3:
                        final = True
                        break
            whole = (packets // 1000) * 40 + min(40, packets % 1000)
            if len(first) == packets and final and parities == whole:
                break
            self.tearDown()
            self.setUp()
        self.assertGreater(len(grams), packets)
        sid = grams[0][0][2]
        for (off, kind, s, res), payload, n in grams:
            self.assertEqual((s, res), (sid, 0))
            self.assertIn(kind, (0, 2, 3))
            if kind == 0 and off + 1450 <= size or kind != 0:
                self.assertEqual(n, 1466)
            else:
                self.assertEqual(n, 16 + size - off)
            if kind == 0:
                self.assertEqual(payload, self.image_bytes[off:off + 1450])
        data, parity = mcastpeer.check_parity(grams, size)
        self.assertEqual(data, packets)
        self.assertEqual(parity[-1][1], 3)
        self.assertEqual(sum(1 for p in parity if p[1] == 3), 1)
        # The final group is the one of the last data packet; no parity for empty slots.
        last = (packets - 1) * 1450
        self.assertEqual(mcastpeer.group_members(size, parity[-1][0]) - 1,
                         (last - parity[-1][0]) // (40 * 1450))
        in_last_stripe = packets % 1000 or 1000
        self.assertEqual(len(parity), (packets // 1000) * 40 + min(40, in_last_stripe)
                         if packets % 1000 else (packets // 1000) * 40)

    # -- restores onto a partition

    def loop_disk(self):
        if not DeviceDir.loop_devices_available():
            self.skipTest("loop devices are not available on this machine")
        self.loop = self.dev.add_disk(9, 72, [(8, "0700", "Small"), (48, "0700", "Data"),
                                               (0, "AF00", "Rest")])

    def read_partition(self, n, size):
        r = subprocess.run(["sfdisk", "--json", self.loop], capture_output=True, check=True,
                           text=True)
        import json
        part = json.loads(r.stdout)["partitiontable"]["partitions"][n - 1]
        with open(self.loop, "rb") as f:
            f.seek(part["start"] * 512)
            return f.read(size)

    def restore(self, image):
        return self.client("--target", "/dev/disk9s2", "--erase", "--noprompt",
                           serve=self.serve(image))

    def test_fat32_image_restores_onto_a_partition(self):
        self.loop_disk()
        r = self.restore("/tmp/fat.img")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = [l for l in r.stdout.splitlines() if l.startswith("XSTA")]
        self.assertEqual(status[:3], ["XSTA\tstart\t404\tmulticast-client", "XSTA\tsetup",
                                      "XSTA\tmetadata"])
        self.assertEqual(status[-1], "XSTA\tfinish")
        out = self.dev.host("/tmp/restored.raw")
        with open(out, "wb") as f:
            f.write(self.read_partition(2, 40 * MIB))
        subprocess.run(["cmp", out, self.raw], check=True)
        subprocess.run(["fsck.fat", "-n", out], check=True, capture_output=True)
        self.assertEqual([n for n in os.listdir(self.dev.host("/tmp"))
                          if n.startswith("blockcast-stream")], [])

    @unittest.skipUnless(have("nft"), "nftables is not installed")
    def test_fat32_restore_under_loss(self):
        # The image is read from the stream while it is restored: parity repairs, then a
        # loop pass over what the first pass skipped.
        self.loop_disk()
        for percent in (1, 5):
            with self.subTest(loss=percent):
                self.setUp()
                self.loss(percent)
                r = self.client("--target", "/dev/disk9s2", "--erase", "--noprompt", "--debug",
                                serve=self.serve("/tmp/fat.img"))
                subprocess.run(["nft", "delete", "table", "inet", "orvloss"], capture_output=True)
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn("XVDG\tforward error correction at", r.stdout)
                self.assertIn("PSTP\t100\t100\tstop verify", r.stdout)
                if percent == 5:
                    # The skipped sectors were traced back to the image file's bytes.
                    self.assertIn("Missing a total of", r.stdout)
                    self.assertIn("PSTP\t100\t100\tstop restore loop", r.stdout)
                out = self.dev.host("/tmp/restored.raw")
                with open(out, "wb") as f:
                    f.write(self.read_partition(2, 40 * MIB))
                subprocess.run(["cmp", out, self.raw], check=True)
                subprocess.run(["fsck.fat", "-n", out], check=True, capture_output=True)
                self.tearDown()

    @unittest.skipUnless(have("nft"), "nftables is not installed")
    def test_a_64_mib_image_restores_onto_a_device_under_loss_at_each_rate(self):
        # A 64 MiB FAT32 volume with about 24 MB of data, streamed at the rates and losses a
        # file copy survives, onto a partition and onto the whole disk: the device restore's
        # repair (parity, a loop pass, retries) brings what the first pass skipped.
        if not DeviceDir.loop_devices_available():
            self.skipTest("loop devices are not available on this machine")
        raw = self.dev.host("/tmp/big64.raw")
        make_fat(raw, 64, 24 * MIB, "ORVBIG", "fill.bin")
        image = self.dev.host("/tmp/big64.img")
        subprocess.run([MKIMAGE, "--format", "PLIM", raw, image], check=True)
        self.addCleanup(os.remove, image)
        self.addCleanup(os.remove, raw)
        self.loop = self.dev.add_disk(8, 80, [(72, "0700", "Data"), (0, "AF00", "Rest")])
        whole = self.dev.add_disk(7, 64)
        rows = [(50, 1, "/dev/disk8s1"), (50, 1, "/dev/disk7"), (20, 5, "/dev/disk8s1"),
                (10, 5, "/dev/disk8s1")]
        for rate, percent, target in rows:
            with self.subTest(rate=rate, loss=percent, target=target):
                self.setUp()
                disk = whole if target == "/dev/disk7" else self.loop
                with open(disk, "r+b") as f:  # the target starts unlike the image
                    f.seek(0 if target == "/dev/disk7" else 2048 * 512)
                    f.write(b"\xa5" * MIB)
                self.loss(percent)
                r = self.client("--target", target, "--erase", "--noprompt", "--debug",
                                timeout=600, serve=self.serve("/tmp/big64.img",
                                                              **{"Data Rate": rate * 1000000}))
                subprocess.run(["nft", "delete", "table", "inet", "orvloss"], capture_output=True)
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertEqual([l for l in r.stdout.splitlines() if l.startswith("XSTA")][-1],
                                 "XSTA\tfinish")
                out = self.dev.host("/tmp/restored.raw")
                with open(disk, "rb") as f, open(out, "wb") as o:
                    f.seek(0 if target == "/dev/disk7" else 2048 * 512)
                    o.write(f.read(64 * MIB))
                subprocess.run(["cmp", out, raw], check=True)
                os.remove(out)
                self.tearDown()

    @unittest.skipUnless(have("nft"), "nftables is not installed")
    def test_restore_under_heavy_loss_fails_and_wipes_the_target(self):
        self.loop_disk()
        self.loss(30)
        r = self.client("--target", "/dev/disk9s2", "--erase", "--noprompt",
                        serve=self.serve("/tmp/fat.img"))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("XSTA\tfail: packet loss", r.stdout)
        self.assertIn("Could not restore - packet loss", r.stdout)
        # What the first pass wrote is not left as a volume to mount: formatted anew, or
        # (without newfs_msdos here) its first sectors zeroed.
        boot = self.read_partition(2, 512)
        self.assertTrue(b"UNTITLED" in boot.upper() or boot == bytes(512), boot[:64])

    def test_payload_mode_restores_onto_a_partition_without_a_staging_file(self):
        # The image comes once over the control connection and is restored as it arrives;
        # with a ring far smaller than the image the restore can fall behind it and then
        # fetches what it missed on the same connection once the image has been received
        # and checked ("Retry").
        self.loop_disk()
        sha1 = hashlib.sha1(self.image_bytes).hexdigest()
        payload = {"Multicast Address": "", "Data Rate": None}
        for ring in (None, "145000"):
            with self.subTest(ring=ring):
                self.setUp()
                extra = ["--streambuffersize", ring] if ring else []
                r = self.client("--target", "/dev/disk9s2", "--erase", "--noprompt",
                                "--expectedhash", sha1, *extra, serve=self.serve(**payload))
                self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                self.assertIn("PSTP\t100\t100\tstop verify", r.stdout)
                status = [l for l in r.stdout.splitlines() if l.startswith("XSTA")]
                self.assertEqual(status[-1], "XSTA\tfinish")
                out = self.dev.host("/tmp/restored.raw")
                with open(out, "wb") as f:
                    f.write(self.read_partition(2, 40 * MIB))
                subprocess.run(["cmp", out, self.raw], check=True)
                subprocess.run(["fsck.fat", "-n", out], check=True, capture_output=True)
                self.assertEqual([n for n in os.listdir(self.dev.host("/tmp"))
                                  if n.startswith("blockcast-stream")], [])
                self.assertIn("Exiting - all requests satisfied", self.server_output())
                self.tearDown()

    def test_payload_mode_restore_with_a_wrong_hash_fails_and_wipes_the_target(self):
        self.loop_disk()
        r = self.client("--target", "/dev/disk9s2", "--erase", "--noprompt",
                        "--expectedhash", "0" * 40,
                        serve=self.serve(**{"Multicast Address": "", "Data Rate": None}))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Image failed signature verification", r.stdout)
        self.assertNotIn("XSTA\tfinish", r.stdout)
        boot = self.read_partition(2, 512)
        self.assertTrue(b"UNTITLED" in boot.upper() or boot == bytes(512), boot[:64])

    def test_velk_image_restores_onto_a_partition(self):
        if not os.path.exists(NXMKIMAGE):
            self.skipTest("nx_mkimage not built")
        self.loop_disk()
        raw = self.dev.host("/tmp/velk.raw")
        subprocess.run([NXMKIMAGE, raw, "16M"], check=True, capture_output=True)
        subprocess.run([MKIMAGE, "--format", "PLIM", raw, self.dev.host("/tmp/velk.img")],
                       check=True)
        probe = "/System/Library/Filesystems/velk.fs/Contents/Resources/velkprobe"
        if not os.path.exists(os.path.join(BUILD, "container-tools/probe/velkprobe")):
            self.skipTest("velkprobe not built")
        self.dev.install("container-tools/probe/velkprobe", probe)
        r = self.restore("/tmp/velk.img")
        # The copy, its verify pass, and the container grown to the partition (48 MiB).
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("PSTP\t100\t100\tstop verify", r.stdout, r.stdout + r.stderr)
        out = self.dev.host("/tmp/velk.out")
        with open(out, "wb") as f:
            f.write(self.read_partition(2, 48 * MIB))
        with open(out, "rb") as f, open(raw, "rb") as g:
            head, orig = f.read(4096), g.read(4096)
        self.assertEqual(struct.unpack("<IQ", head[36:48]), (4096, 48 * MIB // 4096))
        self.assertEqual(struct.unpack("<IQ", orig[36:48]), (4096, 16 * MIB // 4096))
        if os.path.exists(VELKVERIFY):
            subprocess.run([VELKVERIFY, "-fdn", out], check=True, capture_output=True,
                           env=dict(os.environ, ORVANE_ROOT=""))

    # -- metadata file

    def test_metadata_file_is_0644_gzip_xml_and_rebuilds_identically(self):
        outs = []
        for _ in range(2):
            p = self.server(**{"Metadata File": "/tmp/meta.gz", "Multicast Address": None})
            self.assertEqual(p.wait(timeout=30), 0, self.server_output())
            path = self.dev.host("/tmp/meta.gz")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
            with open(path, "rb") as f:
                outs.append(f.read())
            os.remove(path)
        self.assertEqual(outs[0], outs[1])
        xml = subprocess.run(["gzip", "-dc"], input=outs[0], capture_output=True,
                             check=True).stdout
        d = plistlib.loads(xml)
        self.assertEqual(d["Image Size"], len(self.image_bytes))
        self.assertIn("0", d["Filesystems"])
        self.assertTrue(d["Chunks"])
        for c in d["Chunks"]:
            b = zlib.decompress(c)
            off, n = struct.unpack(">QI", b[:12])
            self.assertEqual(b[12:], self.image_bytes[off:off + n])

    # -- loss

    @unittest.skipUnless(have("nft"), "nftables is not installed")
    def test_loss_is_repaired_by_parity_passes_and_retries(self):
        for percent in (1, 5):
            with self.subTest(loss=percent):
                self.setUp()
                self.loss(percent)
                r = self.copy_file("--debug")
                subprocess.run(["nft", "delete", "table", "inet", "orvloss"], capture_output=True)
                self.assert_copied(r)
                self.assertIn("XVDG\tforward error correction at", r.stdout)
                log = self.server_output()
                if percent == 5:
                    # What parity could not rebuild came by the next pass (or a retry).
                    self.assertIn("XSTA\tpass 2", log)
                self.tearDown()

    @unittest.skipUnless(have("nft"), "nftables is not installed")
    def test_loss_on_an_image_larger_than_the_stale_distance(self):
        # Over 64 MiB the stream buffer refuses data that passed by, so the first pass has
        # to skip only what is really missing; over 150 MiB what it skipped is fetched by
        # retries. ORVANE_MULTICAST_LOSS_MIB picks another size (80 takes the loop pass).
        mib = int(os.environ.get("ORVANE_MULTICAST_LOSS_MIB", "300"))
        raw = self.dev.host("/tmp/big.raw")
        fill = self.dev.host("/tmp/fill.bin")
        image = self.dev.host("/tmp/big.img")
        with open(raw, "wb") as f:
            f.truncate((mib + 8) * MIB)
        subprocess.run(["mkfs.fat", "-F", "32", raw], check=True, capture_output=True)
        with open(fill, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(MIB))
        subprocess.run(["mcopy", "-i", raw, fill, "::/fill.bin"], check=True)
        os.remove(fill)
        subprocess.run([MKIMAGE, "--format", "PLIM", raw, image], check=True)
        os.remove(raw)
        self.assertGreater(os.path.getsize(image), min(mib, 64) * MIB)
        try:
            for percent in (1, 5):
                with self.subTest(loss=percent):
                    self.setUp()
                    self.loss(percent)
                    r = self.client("--file", "/tmp/out/", "--debug", timeout=600,
                                    serve=self.serve("/tmp/big.img", **{"Data Rate": 60 * MIB}))
                    subprocess.run(["nft", "delete", "table", "inet", "orvloss"],
                                   capture_output=True)
                    self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
                    # The passes, for the log: what each copied and what was fetched.
                    for line in r.stdout.splitlines():
                        if line.startswith(("Copied ", "XSTA\tRetry", "PSTP", "Missing a total")):
                            sys.stderr.write("%d %%: %s\n" % (percent, line))
                    self.assertIn('Successfully copied file "/tmp/out/big.img"', r.stdout)
                    self.assertIn("XVDG\tforward error correction at", r.stdout)
                    # The first pass skipped what was lost; a loop pass or retries brought it.
                    self.assertTrue("PSTP\t100\t100\tstop restore loop" in r.stdout or
                                    "XSTA\tRetry" in r.stdout, r.stdout[-3000:])
                    subprocess.run(["cmp", image, os.path.join(self.out, "big.img")], check=True)
                    os.remove(os.path.join(self.out, "big.img"))
                    self.tearDown()
        finally:
            os.remove(image)

    @unittest.skipUnless(have("nft"), "nftables is not installed")
    def test_heavy_loss_fails_as_packet_loss(self):
        self.loss(30)
        r = self.copy_file()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("XSTA\tfail: packet loss", r.stdout)
        self.assertIn("Multicast file copy failed - packet loss", r.stdout)
        self.assertEqual(os.listdir(self.out), [])

    # -- payload mode

    def test_payload_mode_checks_the_expected_hash(self):
        sha1 = hashlib.sha1(self.image_bytes).hexdigest()
        sha384 = hashlib.sha384(self.image_bytes).hexdigest()
        for h, ok in ((sha1, True), (sha384, True), ("0" * 40, False)):
            with self.subTest(hash=h[:8], length=len(h)):
                self.setUp()
                r = self.client("--file", "/tmp/out/", "--expectedhash", h,
                                serve=self.serve(**{"Multicast Address": "", "Data Rate": None}))
                if ok:
                    self.assert_copied(r)
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("Image failed signature verification", r.stdout)
                    self.assertEqual(os.listdir(self.out), [])
                self.tearDown()
        r = self.client("--file", "/tmp/out/", "--expectedhash", "0" * 64)
        self.assertEqual(r.returncode, 64)
        self.assertIn("Invalid length for --expectedhash", r.stdout + r.stderr)


class HostileServer(unittest.TestCase):
    """A plistlib peer plays the server against the real client."""

    def setUp(self):
        self.dev = DeviceDir()
        self.dev.write()
        self.out = self.dev.host("/tmp/out")
        os.makedirs(self.out)
        self.image = os.urandom(1450 * 10 + 321)
        self.meta = mcastpeer.metadata_bytes(len(self.image))

    def tearDown(self):
        self.dev.close()

    def run_client(self, peer_fn, *extra):
        result = {}
        timeout = [] if "--timeout" in extra else ["--timeout", "10"]

        def run():
            result["r"] = subprocess.run(
                [BLOCKCAST, "restore", "--source", "blockcast://127.0.0.1:%d/" % PORT,
                 "--file", "/tmp/out/", "--puppetstrings"] + timeout + list(extra),
                capture_output=True, text=True, env=dict(self.dev.env(), ORVANE_TIME_SCALE="10"),
                timeout=60)
        t = threading.Thread(target=run)
        t.start()
        peer = mcastpeer.ControlPeer(PORT)
        try:
            peer_fn(peer)
        finally:
            t.join(timeout=60)
            peer.close()
        return result["r"]

    def initiate(self, peer, **kw):
        req = peer.request()
        self.assertEqual(req["Command"], "Initiate")
        kw.setdefault("meta", self.meta)
        kw.setdefault("group", GROUP)
        peer.send(mcastpeer.initiate_reply(0x4242, len(self.image), **kw))

    def metadata(self, peer, body=None):
        req = peer.request()
        self.assertEqual(req["Command"], "Metadata")
        peer.send(self.meta if body is None else body)

    def send_pass(self, skip=(), extra=()):
        s = mcastpeer.multicast_sender()
        for raw in extra:
            s.sendto(raw, (GROUP, PORT))
        n = (len(self.image) + 1449) // 1450
        for i in range(n):
            if i in skip:
                continue
            s.sendto(mcastpeer.header(i * 1450, 0, 0x4242) + self.image[i * 1450:(i + 1) * 1450],
                     (GROUP, PORT))
            time.sleep(0.001)
        last = (n - 1) * 1450
        s.sendto(mcastpeer.header(last, 3, 0x4242) + self.image[last:].ljust(1450, b"\0"),
                 (GROUP, PORT))
        s.close()

    def saved(self):
        with open(os.path.join(self.out, "peer.img"), "rb") as f:
            return f.read()

    def test_metadata_of_the_wrong_size_or_digest_is_refused(self):
        for body, message in ((self.meta[:-10], "Metadata has incorrect size"),
                              (bytes(len(self.meta)), "Metadata checksum failed")):
            with self.subTest(message=message):
                def peer_fn(peer):
                    self.initiate(peer)
                    self.metadata(peer, body)
                    if len(body) < len(self.meta):
                        peer.sock.shutdown(socket.SHUT_WR)
                r = self.run_client(peer_fn)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stdout)

    def test_announced_sizes_are_bounds_not_allocations(self):
        huge = 1 << 62

        def metadata_too_big(peer):
            req = peer.request()
            reply = mcastpeer.initiate_reply(0x4242, 1000, self.meta, group=GROUP)
            reply["Metadata"]["Size"] = huge
            peer.send(reply)
        r = self.run_client(metadata_too_big)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Metadata has incorrect size", r.stdout)

        def image_too_big(peer):
            self.initiate(peer)
            self.metadata(peer)
        self.image = b"\0" * 10
        orig = mcastpeer.initiate_reply

        def big_reply(*a, **kw):
            d = orig(*a, **kw)
            d["Payload"]["Size"] = huge
            return d
        mcastpeer.initiate_reply = big_reply
        try:
            r = self.run_client(image_too_big, "--timeout", "10")
        finally:
            mcastpeer.initiate_reply = orig
        self.assertEqual(r.returncode, 1)
        self.assertIn("The stream timed out; no packets for 10 seconds", r.stdout)
        self.assertIn("XSTA\tfail: stream timed out", r.stdout)

    def test_server_image_names_must_be_plain(self):
        for name in ("../x", "a/b", "..", ""):
            with self.subTest(name=name):
                r = self.run_client(lambda p: self.initiate(p, image_name=name))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(os.listdir(self.out), [])
                self.assertFalse(os.path.exists(self.dev.host("/tmp/x")))

    def test_foreign_short_and_oversized_datagrams_are_ignored(self):
        junk = [mcastpeer.header(0, 0, 0x1111) + b"\xff" * 1450, b"\x00" * 15,
                mcastpeer.header(0, 0, 0x4242) + b"\xff" * 1600]

        def peer_fn(peer):
            self.initiate(peer)
            self.metadata(peer)
            time.sleep(0.2)
            self.send_pass(extra=junk)
        r = self.run_client(peer_fn, "--noverify")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.saved(), self.image)

    def test_a_short_datagram_inside_the_image_ends_the_receiver(self):
        def peer_fn(peer):
            self.initiate(peer)
            self.metadata(peer)
            time.sleep(0.2)
            s = mcastpeer.multicast_sender()
            s.sendto(mcastpeer.header(1450, 0, 0x4242) + b"\1" * 1000, (GROUP, PORT))
        r = self.run_client(peer_fn)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed to read the stream", r.stdout)
        self.assertEqual(os.listdir(self.out), [])

    def test_a_packet_missed_in_one_pass_comes_with_the_next(self):
        # A small image lies wholly within the stale distance: the copy waits for the next
        # pass instead of asking the server out of band.
        seen = []

        def peer_fn(peer):
            self.initiate(peer, max_retry=2000)
            self.metadata(peer)
            time.sleep(0.2)
            self.send_pass(skip={3})
            time.sleep(0.3)
            self.send_pass()
            while True:
                req = peer.request()
                if req is None:
                    break
                seen.append(req)
        r = self.run_client(peer_fn, "--noverify")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.saved(), self.image)
        self.assertEqual(seen, [])

    def test_a_packet_that_never_comes_ends_as_a_stream_time_out(self):
        def peer_fn(peer):
            self.initiate(peer)
            self.metadata(peer)
            time.sleep(0.2)
            self.send_pass(skip={3})
            self.send_pass(skip={3})
            peer.request()
        r = self.run_client(peer_fn)
        self.assertEqual(r.returncode, 1)
        self.assertIn("The stream timed out; no packets for 10 seconds", r.stdout)
        self.assertIn("XSTA\tfail: stream timed out", r.stdout)
        self.assertEqual(os.listdir(self.out), [])

    def test_payload_chunk_checksum_mismatch_goes_on_and_fails_the_digest(self):
        good = hashlib.sha1(self.image).hexdigest()

        def peer_fn(peer):
            self.initiate(peer, group=None, meta=None, extra={"Checksum Chunk Size": 4096})
            req = peer.request()
            self.assertEqual(req["Command"], "Payload")
            for off in range(0, len(self.image), 4096):
                chunk = self.image[off:off + 4096]
                sent = chunk if off != 4096 else b"\0" * len(chunk)
                peer.send(sent + hashlib.sha1(chunk).digest())
        r = self.run_client(peer_fn, "--chunkchecksum", "--expectedhash", good)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Checksum failed: expected %s for [4096,4096], got %s" % (
            hashlib.sha1(self.image[4096:8192]).hexdigest(),
            hashlib.sha1(b"\0" * 4096).hexdigest()), r.stdout)
        self.assertIn("Image failed signature verification", r.stdout)

    @unittest.skipUnless(have("openssl"), "openssl is not installed")
    def test_signature_of_an_encrypted_stream(self):
        tmp = self.dev.host("/tmp")
        keys = {}
        for name in ("good", "other"):
            key, cert = os.path.join(tmp, name + ".key"), os.path.join(tmp, name + ".pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key, "-out", cert, "-subj", "/CN=orvane test", "-days", "2"],
                           check=True, capture_output=True)
            keys[name] = (key, cert)
        # A real encrypted image with a signature area of 256 bytes, signed over its bytes
        # with that area zeroed (as the receiver digests them).
        raw, plain = os.path.join(tmp, "v.raw"), os.path.join(tmp, "v.img")
        with open(raw, "wb") as f:
            f.write(os.urandom(1 << 20))
        subprocess.run([MKIMAGE, "--format", "PLRW", raw, plain], check=True)
        zero = os.path.join(tmp, "sig0")
        with open(zero, "wb") as f:
            f.write(bytes(256))
        data = os.path.join(tmp, "v.enc")
        subprocess.run([ENCRYPT, "--iterations", "1000", "--signature-file", zero,
                        "--passphrase-file", "-", plain, data], input="pw\n", text=True,
                       check=True)
        with open(data, "rb") as f:
            body = bytearray(f.read())
        self.assertEqual(struct.unpack(">I", body[96:100])[0], 3)
        off, size = struct.unpack(">QQ", body[100:116])
        self.assertEqual(size, 256)
        sig = subprocess.run(["openssl", "dgst", "-sha1", "-sign", keys["good"][0], data],
                             check=True, capture_output=True).stdout
        body[off:off + 256] = sig
        self.image = bytes(body)
        tethra = self.dev.host("/System/Library/Tethra")
        os.makedirs(tethra)
        pw = ["--passphrase", "pw"]
        cases = (("good", None, pw, 0, "Image passed signature verification"),
                 ("other", None, pw, 1, "Image failed signature verification"),
                 ("other", "good", pw, 0, "Image passed signature verification"),
                 ("good", None, [], 1, "is encrypted and there is no passphrase to open it"),
                 ("good", None, ["--passphrase", "wrong"], 1,
                  "The passphrase does not open the encrypted image"))
        for first, dev, extra, status, message in cases:
            with self.subTest(first=first, dev=dev, extra=extra):
                shutil.copy(keys[first][1], os.path.join(tethra, "SBOOT_R9M4400.pem"))
                dev_path = "/tmp/dev-cert.pem"
                if dev:
                    shutil.copy(keys[dev][1], self.dev.host(dev_path))
                elif os.path.exists(self.dev.host(dev_path)):
                    os.remove(self.dev.host(dev_path))
                os.environ["ORVANE_BLOCKCAST_DEV_CERTIFICATE"] = dev_path

                def peer_fn(peer):
                    self.initiate(peer, group=None, meta=None)
                    self.assertEqual(peer.request()["Command"], "Payload")
                    peer.send(self.image)
                try:
                    r = self.run_client(peer_fn, "--verbose", *extra)
                finally:
                    del os.environ["ORVANE_BLOCKCAST_DEV_CERTIFICATE"]
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(message, r.stdout + r.stderr)
                if status == 0:
                    # Saved as it came, its checksum inside verified.
                    self.assertIn("PSTP\t100\t100\tstop verify", r.stdout)
                    self.assertEqual(self.saved(), self.image)
                    os.remove(os.path.join(self.out, "peer.img"))
                self.assertEqual(os.listdir(self.out), [])


class HostileClient(unittest.TestCase):
    """A plistlib peer plays the client against the real server (no relay)."""

    @classmethod
    def setUpClass(cls):
        cls.dev = DeviceDir()
        cls.dev.write()
        raw = cls.dev.host("/tmp/fat.raw")
        with open(raw, "wb") as f:
            f.truncate(34 * MIB)
        subprocess.run(["mkfs.fat", "-F", "32", raw], check=True, capture_output=True)
        subprocess.run([MKIMAGE, "--format", "PLIM", raw, cls.dev.host("/tmp/fat.img")],
                       check=True)
        with open(cls.dev.host("/tmp/fat.img"), "rb") as f:
            cls.image = f.read()
        with open(cls.dev.host("/tmp/cfg.plist"), "wb") as f:
            plistxml.dump({"Port": PORT, "Multicast Address": ""}, f)

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def serve(self):
        lsock = socket.socket()
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", 12345))
        lsock.listen(1)
        self.proc = subprocess.Popen([BLOCKCAST, "server", "--source", "/tmp/fat.img", "--config",
                                      "/tmp/cfg.plist"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.dev.env(), text=True)
        lsock.settimeout(20)
        conn, _ = lsock.accept()
        lsock.close()
        conn.settimeout(20)
        return conn

    def finish(self, conn):
        conn.close()
        out, _ = self.proc.communicate(timeout=20)
        self.assertEqual(self.proc.returncode, 0, out)
        return out

    def ask(self, conn, d):
        conn.sendall(plistxml.dumps(d, fmt=plistlib.FMT_XML))

    def test_requests_and_their_replies(self):
        conn = self.serve()
        self.ask(conn, {"Command": "Initiate"})
        rep = mcastpeer.read_message(conn)
        self.assertEqual(rep["Payload"]["Size"], len(self.image))
        self.assertNotIn("Family", rep["Payload"])
        self.assertEqual(rep["Max Retry"], 1 << 20)
        self.assertEqual(rep["Image Name"], "fat.img")
        self.ask(conn, {"Command": "Metadata"})
        meta = mcastpeer.read_exact(conn, rep["Metadata"]["Size"])
        self.assertEqual(hashlib.sha1(meta).digest(), rep["Metadata"]["Checksum"])
        self.ask(conn, {"Command": "initiate"})
        self.assertEqual(mcastpeer.read_message(conn), {})
        # "OOB Length" above "Max Retry" is refused.
        self.ask(conn, {"Command": "OOBData", "OOB Offset": 0, "OOB Length": (1 << 20) + 1})
        self.assertEqual(mcastpeer.read_message(conn), {})
        self.ask(conn, {"Command": "OOBData", "OOB Offset": 100, "OOB Length": 5000})
        self.assertEqual(mcastpeer.read_exact(conn, 5000), self.image[100:5100])
        # Multi-range: an element without "OOB Length" is left out.
        self.ask(conn, {"Command": "OOBData", "OOB Ranges": [
            {"OOB Offset": 0, "OOB Length": 512}, {"OOB Offset": 7}, {"OOB Offset": 2000, "OOB Length": 10},
            {"OOB Offset": len(self.image), "OOB Length": 10}]})
        conn.shutdown(socket.SHUT_WR)
        body = b""
        while True:
            b = conn.recv(65536)
            if not b:
                break
            body += b
        d = plistlib.loads(gzip.decompress(body))
        self.assertEqual([(e["OOB Offset"], e.get("OOB Chunk"), e.get("OOB Error"))
                          for e in d["OOB Ranges"]],
                         [(0, self.image[:512], None), (2000, self.image[2000:2010], None),
                          (len(self.image), None, 5)])
        out = self.finish(conn)
        self.assertIn("Exiting - all requests satisfied", out)

    def test_a_single_range_past_the_end_closes_the_connection(self):
        conn = self.serve()
        self.ask(conn, {"Command": "OOBData", "OOB Offset": len(self.image), "OOB Length": 10})
        self.assertEqual(conn.recv(100), b"")
        self.finish(conn)

    def test_an_oversized_message_closes_the_connection(self):
        conn = self.serve()
        try:
            conn.sendall(b"<?xml version=\"1.0\"?><plist><dict><key>Command</key><string>" +
                         b"A" * (2 * MIB))
            self.assertEqual(conn.recv(100), b"")
        except ConnectionResetError:
            pass  # closed with the rest of the message unread
        self.finish(conn)


if __name__ == "__main__":
    import skipmain
    skipmain.main()