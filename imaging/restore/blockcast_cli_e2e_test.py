"""blockcast command line: statuses, messages, usage texts and signals (one table)."""
import os
import signal
import subprocess
import sys
import time
import unittest

from devdir import DeviceDir

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
BLOCKCAST = os.path.join(BUILD, "imaging/restore/blockcast")
TESTDATA = os.path.join(SRC, "imaging/restore/testdata")


def run(args, dev, env_extra=None, stdin=None):
    env = dev.env(extra=env_extra)
    env.pop("FULL_USAGE", None)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([BLOCKCAST] + args, capture_output=True, text=True, env=env,
                          input=stdin, timeout=60)


# (arguments, exit status, text expected on standard error, or None)
CASES = [
    ([], 64, "Usage: blockcast <verb> <options>"),
    (["help"], 0, "common <options> are any of:"),
    (["-h"], 0, "common <options> are any of:"),
    (["--version"], 0, "blockcast: version 404"),
    (["version"], 0, "blockcast: version 404"),
    (["frobnicate", "--source", "/a.img"], 64, 'blockcast: Unrecognized verb "frobnicate"'),
    (["--erase"], 64, "blockcast: Could not determine execution mode"),
    (["restore", "--source", "/a", "--target", "/dev/disk9", "--target", "/dev/disk8"], 64,
     'blockcast: "--target" option specified multiple times'),
    (["restore", "--source", "/a", "--target", "/b", "--buffers", "12abc"], 64,
     'blockcast: Invalid argument "12abc" for option buffers'),
    (["restore", "--source", "/a", "--target", "/b", "--buffersize", ""], 64,
     'blockcast: Invalid argument "" for option buffersize'),
    (["restore", "--source", "/a", "--target", "/b", "--buffersize", "99999999999g"], 64,
     'blockcast: Invalid argument "99999999999g" for option buffersize'),
    (["restoreexact", "--source", "/a", "--target", "/b"], 64,
     "blockcast: --erase must be used with the restoreexact verb."),
    (["verify", "--source", "/a", "--target", "/b", "--hidden"], 64,
     'blockcast: "--hidden" is not valid for verb "verify"'),
    (["--verify", "--source", "/a", "--target", "/b"], 64,
     'blockcast: "--verify" is not valid for verb "restore"'),
    (["restore", "--source", "/a", "--nocheck", "--noverify", "--target", "/b"], 64,
     "blockcast: Can't specify both --nocheck and --noverify"),
    (["restore", "--target", "/b"], 64, "blockcast: Missing source image"),
    (["restore", "--source", "/a"], 64, "blockcast: Missing restore target"),
    (["restore", "--source", "/a", "--target", "/b", "--file", "/c"], 64,
     "blockcast: Can't specify both --target and --file"),
    (["restore", "--source", "/a", "--file", "/c"], 64,
     "blockcast: Can't specify --file for non-Multicast restores"),
    (["restore", "--source", "/a", "--target", "/b", "--format", "ext4"], 64,
     'blockcast: Unrecognized filesystem format "ext4"'),
    (["restore", "--source", "/a", "--target", "/b", "--expectedhash", "00" * 32], 64,
     "blockcast: Invalid length for --expectedhash"),
    (["restore", "--source", "/a", "--target", "/b", "--expectedhash", "zz" * 20], 64,
     "blockcast: Could not parse --expectedhash"),
    (["restore", "--source", "/a", "--target", "/b", "--inpartition"], 64,
     "blockcast: --erase must be used with the --inpartition flag"),
    (["restore", "--source", "/a", "--target", "/b", "--lxheader"], 64,
     "blockcast: --lxheader can only be used with --hidden"),
    (["thaw", "--target", "/dev/disk2", "--modifyrecovery", "abc"], 64,
     'blockcast: Invalid argument "abc" for option modifyrecovery'),
    (["thaw", "--target", "/dev/disk2", "--extraPV", "/tmp/x"], 64,
     "blockcast: arguments to --extraPV must be disk devices (e.g. /dev/disk2s2)."),
    (["server", "--source", "/a"], 64, "blockcast: Missing server configuration plist"),
    (["server", "--source", "/a", "--config", "/nonexistent.plist"], 65, None),
    (["freeze", "--target", "/nonexistent"], 66, "blockcast: Could not access /nonexistent"),
    (["thaw", "--target", "/tmp"], 66, "blockcast: Invalid target for thaw mode: /tmp"),
    (["slurp", "--source", "/tmp/x"], 64, "blockcast: Source must be a device node"),
    (["slurp"], 64, "blockcast: Missing source device"),
    (["info", "--source", "blockcast://host/"], 64,
     "blockcast: Can't do info verb with multicast source"),
    (["imagescan", "--source", "/a.img"], 1, "blockcast: image scan not supported"),
    (["--connect", "peer"], 1, "blockcast: parasite mode not supported"),
    (["restore", "--source", "/a", "--target", "/dev/disk9"], 1,
     None),  # file copy refused (standard output)
]


class CommandLine(unittest.TestCase):
    def test_table(self):
        with DeviceDir() as dev:
            for args, status, text in CASES:
                with self.subTest(args=args):
                    r = run(args, dev)
                    self.assertEqual(r.returncode, status, r.stderr + r.stdout)
                    if text is not None:
                        self.assertIn(text, r.stderr)
                    if status in (64, 65, 66):
                        self.assertNotIn("XSTA", r.stdout)

    def test_usage_texts_match_the_golden_files(self):
        with DeviceDir() as dev:
            with open(os.path.join(TESTDATA, "usage_short.golden")) as f:
                self.assertEqual(run([], dev).stderr, f.read())
            with open(os.path.join(TESTDATA, "usage_help.golden")) as f:
                self.assertEqual(run(["help"], dev).stderr, f.read())
            full = run(["help"], dev, {"FULL_USAGE": "1"}).stderr
            self.assertIn("    blockcast adjust --target <partition> [--settype <partType>]\n", full)
            self.assertIn("restore to the hidden customer software partition", full)

    def test_file_copy_is_refused_after_setup(self):
        with DeviceDir() as dev:
            r = run(["restore", "--source", "/a", "--target", "/dev/disk9", "--puppetstrings"], dev)
            self.assertEqual(r.returncode, 1)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[:3], ["XSTA\tstart\t404\tclient", "XSTA\tsetup",
                                         "File copy is not supported anymore.  Use the --erase flag."])

    def test_bad_multicast_source_and_server_configuration_fail(self):
        with DeviceDir() as dev:
            r = run(["restore", "--source", "blockcast://127.0.0.1:0/", "--target", "/dev/disk9",
                     "--erase", "--puppetstrings"], dev)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Could not access multicast stream information", r.stdout)
            self.assertIn("XSTA\tfail", r.stdout)
            cfg = dev.host("/tmp/server.plist")
            with open(cfg, "w") as f:
                f.write('<?xml version="1.0"?><plist version="1.0"><dict/></plist>')
            r = run(["server", "--source", "/a", "--config", "/tmp/server.plist"], dev)
            self.assertEqual(r.returncode, 65)
            self.assertIn("No Multicast Address specified", r.stdout + r.stderr)
            with open(cfg, "w") as f:
                f.write('<?xml version="1.0"?><plist version="1.0"><dict><key>Multicast Address'
                        '</key><string></string></dict></plist>')
            r = run(["server", "--source", "/a", "--config", "/tmp/server.plist"], dev)
            self.assertEqual(r.returncode, 1)
            self.assertIn("Multicast server operation failed", r.stderr)

    def test_info_describes_an_image(self):
        import hashlib
        import plistlib
        import shutil
        if not shutil.which("mkfs.fat"):
            self.skipTest("dosfstools not installed")
        with DeviceDir() as dev:
            raw = dev.host("/tmp/v.raw")
            with open(raw, "wb") as f:
                f.truncate(8 << 20)
            subprocess.run(["mkfs.fat", raw], check=True, capture_output=True)
            subprocess.run([os.path.join(BUILD, "tests/support/imgfixture/img_mkimage"), raw,
                            dev.host("/tmp/v.img")], check=True)
            r = run(["info", "--source", "/tmp/v.img"], dev)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Image Format: PLIM\n", r.stdout)
            with open(raw, "rb") as f:
                digest = hashlib.sha1(f.read()).hexdigest().upper()
            self.assertIn("\t\t\tSHA-1-digest: 0x%s\n" % digest, r.stdout)
            r = run(["info", "--source", "/tmp/v.img", "--plist"], dev)
            info = plistlib.loads(r.stdout.encode())
            self.assertEqual(info["Sector Count"], 16384)
            self.assertEqual(info["Scan Resources"][0]["Scan Information"]["version"], 6)
            r = run(["info", "--source", "/tmp/v.raw"], dev)
            self.assertEqual(r.returncode, 1)

    def test_sigint_before_any_copy_says_killed(self):
        with DeviceDir() as dev:
            with open(dev.host("/dev/disk3"), "wb") as f:
                f.truncate(8 << 20)
            with open(dev.host("/tmp/a.img"), "wb") as f:
                f.write(b"x" * 1024)
            p = subprocess.Popen([BLOCKCAST, "restore", "--source", "/tmp/a.img", "--target",
                                  "/dev/disk3", "--erase"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dev.env())
            time.sleep(1.0)  # it now waits on a prompt or has failed validation
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 1)
            if b"Erase contents" in out:
                self.assertTrue(out.endswith(b"\nKilled\n"), out)


if __name__ == "__main__":
    import skipmain
    skipmain.main()