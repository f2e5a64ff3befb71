"""blockcast restores from web sources: http and https servers on 127.0.0.1.

The server is Python's http.server with byte ranges (tests/support/webserve.py); the https
one has a self-signed certificate made by openssl here. Each restore runs onto a loop disk
(needs root and losetup; left out otherwise) and onto a disk file. Independent checks: the
same restore from the image file (the disks must be byte-identical), sfdisk --json.
"""
import json
import os
import shutil
import subprocess
import unittest

from devdir import DeviceDir
from webserve import WebServer

from blockcast_restore_e2e_test import BLOCKCAST, make_fat, make_image, read_image

MIB = 1 << 20
BACKINGS = (("loop disk", True), ("disk file", False))


def sfdisk(disk):
    return json.loads(subprocess.run(["sfdisk", "--json", disk], capture_output=True,
                                     check=True).stdout)["partitiontable"]["partitions"]


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class WebSources(unittest.TestCase):

    def setUp(self):
        missing = [t for t in ("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "openssl")
                   if not shutil.which(t)]
        if missing:
            self.skipTest("missing tools: %s" % " ".join(missing))
        # The images and the certificate, shared by every device directory of the case.
        self.work = DeviceDir()
        self.addCleanup(self.work.close)
        self.www = self.work.host("/tmp/www")
        os.makedirs(self.www)
        raw = self.work.host("/tmp/fat.raw")
        make_fat(raw, 40, os.urandom(3 * MIB + 77))
        make_image(raw, os.path.join(self.www, "fat.img"), "PLIM")
        with open(raw, "rb") as f:
            self.volume = f.read()
        self.cert, self.key = make_certificate(self.work.host("/tmp"))

    def backings(self):
        ran = 0
        for name, loop in BACKINGS:
            if loop and not DeviceDir.loop_devices_available():
                continue
            with self.subTest(backing=name), DeviceDir() as dev:
                shutil.copyfile(os.path.join(self.www, "fat.img"), dev.host("/tmp/fat.img"))
                yield dev, loop
            ran += 1
        self.assertGreater(ran, 0)

    def blockcast(self, dev, *args, extra=None):
        env = {"NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}
        env.update(extra or {})
        return subprocess.run([BLOCKCAST] + list(args), capture_output=True, text=True,
                              env=dev.env(extra=env), timeout=300)

    def restore(self, dev, source, target, *more, extra=None):
        return self.blockcast(dev, "restore", "--source", source, "--target", target, "--erase",
                              "--noprompt", "--puppetstrings", *more, extra=extra)

    def disk(self, dev, number, loop):
        disk = dev.add_disk(number, 64, [(40, "0700", "Data"), (0, "AF00", "Rest")], loop=loop)
        part = sfdisk(disk)[0]
        return disk, part["start"] * 512, part["size"] * 512

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    # -- restores

    def test_a_web_restore_equals_the_restore_from_the_file(self):
        for dev, loop in self.backings():
            want, start, size = self.disk(dev, 2, loop)
            r = self.restore(dev, "/tmp/fat.img", "/dev/disk2s1")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            reference = self.read(want)[start:start + size]
            self.assertEqual(reference[:len(self.volume)], self.volume)
            rows = (
                ("http", {}, ()),
                ("https, the certificate trusted", {"SSL_CERT_FILE": self.cert}, ()),
                ("https with --insecurehttp", {}, ("--insecurehttp",)),
            )
            for n, (name, extra, more) in enumerate(rows, 3):
                with self.subTest(source=name):
                    tls = name.startswith("https")
                    with WebServer(self.www, *((self.cert, self.key) if tls else ())) as web:
                        got, gstart, gsize = self.disk(dev, n, loop)
                        self.assertEqual((gstart, gsize), (start, size))
                        before = self.read(got)
                        url = web.url("/files/fat.img")
                        r = self.restore(dev, url, "/dev/disk%ds1" % n, *more, extra=extra)
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        self.assertIn("XSTA\tfinish", r.stdout)
                        after = self.read(got)
                        # The partition as the file's restore left it; the rest (the disk's
                        # own table and identifiers) as it was.
                        self.assertEqual(after[start:start + size], reference)
                        self.assertEqual(after[:start] + after[start + size:],
                                         before[:start] + before[start + size:])
                        # The image's bytes came by range; headers and tables shared requests.
                        gets = [q for q in web.requests if q[0] == "GET"]
                        self.assertTrue(gets and all(q[2] for q in gets), web.requests)
                        self.assertLess(len(gets), 40, web.requests)
                        # Verify reads the source through the server too (--insecurehttp
                        # is the restore verb's only: verify trusts the certificate).
                        r = self.blockcast(dev, "verify", "--source", url, "--target",
                                           "/dev/disk%ds1" % n,
                                           extra={"SSL_CERT_FILE": self.cert} if tls else {})
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        self.assertIn("checksum of /dev/disk%ds1 is valid" % n, r.stdout)

    def test_an_untrusted_certificate_is_refused_and_nothing_is_written(self):
        for dev, loop in self.backings():
            disk, start, size = self.disk(dev, 2, loop)
            with open(disk, "r+b") as f:
                f.seek(start)
                f.write(b"\xab" * size)
            before = self.read(disk)
            with WebServer(self.www, self.cert, self.key) as web:
                url = web.url("/files/fat.img")
                # Verification is on by default: a self-signed certificate does not pass,
                # nor does one for another host (the https server speaks TLS only).
                for name, extra, source in (
                        ("not trusted", {}, url),
                        ("plain http to a TLS port", {}, url.replace("https", "http", 1))):
                    with self.subTest(case=name):
                        r = self.restore(dev, source, "/dev/disk2s1", extra=extra)
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertIn('Could not recognize "%s" as an image file' % source,
                                      r.stdout)
                        self.assertEqual(self.read(disk), before)
                r = self.restore(dev, url, "/dev/disk2s1")
                self.assertIn("SSL certificate problem", r.stdout)
                self.assertIn(url, r.stdout)
                self.assertFalse([q for q in web.requests if q[0] == "GET"], web.requests)

    def test_server_faults_fail_with_their_reason(self):
        img = self.read(os.path.join(self.www, "fat.img"))
        b, _ = read_image(os.path.join(self.www, "fat.img"))
        data_off = int.from_bytes(b[24:32], "big")
        data_len = int.from_bytes(b[32:40], "big")
        mid = data_off + data_len * 2 // 3  # inside the volume's data: read by the copy only
        rows = (
            # (name, path, what blockcast says, during the copy)
            ("missing", "/files/nothing.img", 'The web server answered 404 for "%s"', False),
            # A HEAD is never dropped: the first range (the read-ahead of the header) is.
            ("drops in the header", "/drop/100/fat.img",
             'Reading bytes 0-1048575 of "%s" failed', False),
            ("drops half way", "/drop/%d/fat.img" % mid, "the connection closed after", True),
            ("short range", "/short/%d/fat.img" % mid, "the server answered with bytes", True),
            ("ignores ranges", "/norange/fat.img", "does not serve byte ranges", False),
        )
        self.assertLess(mid, len(img))
        for dev, loop in self.backings():
            disk, start, size = self.disk(dev, 2, loop)
            with open(disk, "r+b") as f:
                f.seek(start)
                f.write(b"\xab" * size)
            with WebServer(self.www) as web:
                for name, path, says, in_copy in rows:
                    with self.subTest(fault=name):
                        before = self.read(disk)
                        url = web.url(path)
                        r = self.restore(dev, url, "/dev/disk2s1")
                        out = r.stdout
                        self.assertEqual(r.returncode, 1, out + r.stderr)
                        self.assertIn("XSTA\tfail", out)
                        self.assertIn(says % url if "%s" in says else says, out)
                        after = self.read(disk)
                        # Outside the partition nothing changes, whatever the fault.
                        self.assertEqual(after[:start], before[:start])
                        self.assertEqual(after[start + size:], before[start + size:])
                        if not in_copy:
                            # Refused while the source was validated: the target untouched.
                            self.assertIn("Could not validate source", out)
                            self.assertEqual(after, before)
                        else:
                            # Failed in the copy: the target is left unusable, not half a
                            # volume that looks whole.
                            self.assertIn("Could not restore - ", out)
                            self.assertIn("XSTA\trestore", out)
                            part = after[start:start + size]
                            self.assertEqual(part[:64 * 512], bytes(64 * 512))
                            self.assertEqual(part[-64 * 512:], bytes(64 * 512))
                            self.assertNotEqual(part[:len(self.volume)], self.volume)

    def test_a_password_in_the_url_is_never_shown(self):
        # A source named with its credentials: no message, log or file of the device holds
        # the password, whichever step refuses the source.
        for dev, loop in self.backings():
            self.disk(dev, 2, loop)
            with WebServer(self.www) as web:
                for path in ("/files/nothing.img", "/norange/fat.img", "/files/fat.img.x"):
                    with self.subTest(path=path):
                        url = web.url(path).replace("://", "://reader:s3cr3t-w0rd@", 1)
                        r = self.restore(dev, url, "/dev/disk2s1")
                        out = r.stdout + r.stderr
                        self.assertEqual(r.returncode, 1, out)
                        self.assertIn("reader:***@", out)
                        self.assertNotIn("s3cr3t-w0rd", out)
                        for top, _, names in os.walk(dev.root):
                            for n in names:
                                p = os.path.join(top, n)
                                if os.path.isfile(p) and not os.path.islink(p):
                                    with open(p, "rb") as f:
                                        self.assertNotIn(b"s3cr3t-w0rd", f.read(), p)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
