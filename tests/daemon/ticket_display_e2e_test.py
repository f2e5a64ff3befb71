"""End-to-end tests of the boot ticket and the progress display inside `tolvar`: the demo
plug-in hands a ticket to the daemon and sets progress through the functions tolvar
exports; the ticket file is compared with `cmp`, frames with a model of the ring (PIL)."""
import glob
import hashlib
import os
import plistxml
import subprocess
import tempfile
import time
import unittest

from ring_model import differing, load, model
from tolvar_env import HOST_WAIT, Device

SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
BUILDER = os.path.join(SRC, "tests/support/vessa/vessa_builder.py")
ARTWORK = os.path.join(SRC, "tests/support/images/artwork.py")
W, H = 312, 390


class TicketDisplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.TemporaryDirectory()
        subprocess.run(["/usr/bin/python3", BUILDER, cls.fixtures.name], check=True)
        with open(os.path.join(cls.fixtures.name, "manifest.der"), "rb") as f:
            cls.ticket = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.fixtures.cleanup()

    def device(self, chosen):
        d = Device()
        self.addCleanup(d.close)
        dev = d.devdir
        dev.chosen.update(chosen)
        dev.capabilities["main-screen-scale"] = 2.0
        subprocess.run(["/usr/bin/python3", ARTWORK, dev.host("/usr/share/progressui")],
                       check=True)
        with open(dev.host("/framebuffer.plist"), "wb") as f:
            plistxml.dump({"displays": [{"name": "internal", "type": 0, "width": W,
                                         "height": H}]}, f)
        os.makedirs(dev.host("/mnt2/System/Library/Caches"))
        dev.write()
        return d

    def logo(self, d):
        return load(d.devdir.host("/usr/share/progressui/tavixlogo-regular@2x.tga"), "RGBA")

    def frames(self, d):
        return sorted(glob.glob(d.devdir.host("/framebuffer/internal/frame-*.png")))

    def test_ticket_is_accepted_once_installed_and_queried(self):
        d = self.device({"vessa-supported": b"", "crypto-hash-method": b"sha2-384\x00",
                         "boot-manifest-hash": hashlib.sha384(self.ticket).digest()}).start()
        c = d.connect()
        r = c.request({"Request": "DemoTicket", "Ticket": self.ticket, "Root": "/mnt2"})
        self.assertTrue(r["Updated"])
        self.assertTrue(r["Written"])
        self.assertTrue(r["Entitled"])
        self.assertEqual(r["Digest"], b"\x11" * 48)
        self.assertNotIn("Ordl", r)
        r = c.request({"Request": "DemoTicket", "Ticket": b"another"})
        self.assertFalse(r["Updated"])
        self.assertEqual(r["Error"], 7)
        with open(os.path.join(d.dir, "expected.der"), "wb") as f:
            f.write(self.ticket)
        installed = d.devdir.host("/mnt2/System/Library/Caches/sigpass.der")
        self.assertEqual(subprocess.run(["cmp", os.path.join(d.dir, "expected.der"),
                                         installed]).returncode, 0)
        out = d.output()
        self.assertIn("crypto-hash-method found. Using SHA2-384", out)
        self.assertIn("received valid ticket (%d bytes)" % len(self.ticket), out)

    def test_older_form_ticket_is_wrapped_into_an_ordl_image(self):
        d = self.device({"root-ticket-hash": hashlib.sha1(self.ticket).digest()}).start()
        c = d.connect()
        r = c.request({"Request": "DemoTicket", "Ticket": self.ticket})
        self.assertTrue(r["Updated"])
        ordl = r["Ordl"]
        self.assertEqual(len(ordl), 64 + (len(self.ticket) + 15) // 16 * 16)
        self.assertEqual(ordl[:4], b"ldrO")
        self.assertEqual(ordl[16:20], b"BACS")
        self.assertEqual(ordl[64:64 + len(self.ticket)], self.ticket)
        self.assertIn("crypto-hash-method not found, defaulting to SHA1", d.output())

    def test_startup_frame_and_blinking_progress_from_a_plugin(self):
        d = self.device({"vessa-supported": b""})
        d.start(env={"ORVANE_TIME_SCALE": "20"})
        c = d.connect()
        logo = self.logo(d)
        frames = self.frames(d)
        self.assertEqual(len(frames), 1)  # start-up: progress 0
        self.assertEqual(differing(load(frames[0]), model(W, H, logo, (113, 137), 0)), 0)
        r = c.request({"Request": "DemoDisplay", "MinimumBlink": 0, "Progress": 37})
        self.assertEqual(r, {"Segments": 100, "Progress": 37})
        deadline = time.time() + HOST_WAIT
        while len(self.frames(d)) < 6 and time.time() < deadline:
            time.sleep(0.05)
        at37 = model(W, H, logo, (113, 137), 37)
        at38 = model(W, H, logo, (113, 137), 38)
        seen = []
        for f in self.frames(d)[1:6]:
            got = load(f)
            seen.append(37 if differing(got, at37) == 0 else 38 if differing(got, at38) == 0
                        else None)
        self.assertEqual(seen[0], 37)
        self.assertNotIn(None, seen)
        self.assertIn(38, seen)
        for a, b in zip(seen[1:], seen[2:]):
            self.assertNotEqual(a, b, seen)


class ExportsTest(unittest.TestCase):
    def test_tolvar_exports_the_decoders_and_the_display_with_c_names(self):
        tolvar = os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""), "restore/daemon/tolvar")
        out = subprocess.run(["nm", "-D", "--defined-only", tolvar], capture_output=True,
                             text=True, check=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        for name in ("DERDecodeItem", "DERDecodeItemPartialBuffer", "DERParseSequenceContent",
                     "DERParseInteger64", "DERVessaItemSpecs", "DERNumVessaItemSpecs",
                     "DERVessaManifestItemSpecs", "VessaDecodeInitManifest",
                     "VessaDecodeGetObjectPropertyData",
                     "VessaDecodePerformTrustEvaluatationWithCallbacks",
                     "tolvar_ticket_update", "tolvar_ticket_create_Ordl",
                     "tolvar_display_set_progress", "tolvar_display_get_num_progress_segments",
                     "wait_for_rg_service_matching_class_with_timeout"):
            self.assertIn(name, names)


if __name__ == "__main__":
    import skipmain
    skipmain.main()