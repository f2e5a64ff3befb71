#!/usr/bin/python3
"""portauthprobe end to end: the program (with its stand-in diagnostics host) in a device
directory whose registry holds the simulated accessory manager of port 1. The answer is
checked against HMAC-SHA-256 computed here; each status code is a row."""
import base64
import hashlib
import hmac
import os
import plistlib
import plistxml
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from devdir import DeviceDir, entry  # noqa: E402

BUILD = os.environ["ORVANE_BUILD_DIR"]
PROBE = os.path.join(BUILD, "services/diagnostics/portauthprobe")
KEYS = [b"key zero of the port", b"the second key"]


class PortAuthProbe(unittest.TestCase):
    def device(self, port=1, **props):
        dev = DeviceDir()
        self.addCleanup(dev.close)
        p = {"PortNumber": port, "auth-keys": KEYS}
        p.update(props)
        dev.add_entry(entry("RgAccessoryManager", name="accessory-port%d" % port, properties=p))
        dev.write()
        return dev

    def run_probe(self, dev, challenge, key, *opts):
        path = dev.host("/inputs.plist")
        with open(path, "wb") as f:
            plistxml.dump({"challenge": challenge, "keyIndex": key}, f)
        p = subprocess.run([PROBE, *opts, "/inputs.plist"], capture_output=True, env=dev.env(), timeout=60)
        result = plistlib.loads(p.stdout) if p.returncode == 0 else None
        return p, result

    def calls(self, dev):
        try:
            with open(dev.host("/accessory-calls.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_answer_for_each_key(self):
        dev = self.device()
        for key in (0, 1):
            ch = bytes(range(8))
            p, r = self.run_probe(dev, base64.b64encode(ch).decode(), key)
            want = hmac.new(KEYS[key], ch, hashlib.sha256).digest()[:8]
            self.assertEqual(r, {"statusCode": 0, "data": {"response": base64.b64encode(want).decode()}},
                             p.stderr)
        # A 4-byte challenge goes out as those bytes and four zeros.
        p, r = self.run_probe(dev, base64.b64encode(b"\x01\x02\x03\x04").decode(), 0)
        self.assertEqual(r["statusCode"], 0)
        self.assertEqual(self.calls(dev)[-1], "challenge port=1 key=0 bytes=0102030400000000")

    def test_status_rows(self):
        ch = base64.b64encode(b"12345678").decode()
        rows = [  # (device, options, status, stderr text)
            (self.device(port=2), [], -3, b"could not find RgAccessoryManager service for port 1"),
            (self.device(**{"open-result": 0xE00002E2}), [], -4,
             b"could not open RgAccessoryManager service: not permitted"),
            (self.device(**{"challenge-result": 0xE00002BC}), [], -7,
             b"Challenge encountered an error: general error"),
            (self.device(), ["--cancel"], -900, b""),
        ]
        for dev, opts, status, text in rows:
            p, r = self.run_probe(dev, ch, 1, *opts)
            self.assertEqual(r, {"statusCode": status, "data": {}}, p.stderr)
            self.assertIn(text, p.stderr)
        self.assertEqual(self.calls(rows[3][0]), [], "a cancelled run sends no challenge")

    def test_invalid_inputs_send_nothing(self):
        dev = self.device()
        for challenge, key in (("MTIzNDU2Nzg5MDE", 0), ("not base64", 0), ("", 0),
                               (base64.b64encode(b"x").decode(), 2)):
            p, r = self.run_probe(dev, challenge, key)
            self.assertEqual(p.returncode, 2)
            self.assertIn(b"validation failed", p.stderr)
        self.assertEqual(self.calls(dev), [])


if __name__ == "__main__":
    import skipmain
    skipmain.main()