"""spawnhop under a service manager that runs as PID 1 of its own PID namespace: the probe
job becomes what the spawn attributes say (identity, limits, streams, descriptors,
environment, directory, mask, session), each failure is one report to the service manager
and exit status 78, and started by anyone but PID 1 the trampoline refuses with 78."""
import json
import os
import pwd
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.path.abspath(os.environ.get("ORVANE_BUILD_DIR", "build/dev"))
SPAWNHOP = os.path.join(BUILD, "services", "trampoline", "spawnhop")
MANAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "service_manager.py")


class Blob:
    """Packs spawn attributes: a 148-byte fixed part of little-endian words and a data area
    whose first byte is a NUL, so that offset 0 stays "none"."""

    def __init__(self):
        self.fixed = bytearray(148)
        self.data = bytearray(b"\0")

    def u32(self, pos, v):
        struct.pack_into("<I", self.fixed, pos, v)
        return self

    def u16(self, pos, v):
        struct.pack_into("<H", self.fixed, pos, v)
        return self

    def flag(self, bit):
        f = int.from_bytes(self.fixed[145:148], "little") | (1 << bit)
        self.fixed[145:148] = f.to_bytes(3, "little")
        return self

    def s(self, text):
        off = len(self.data)
        self.data += text.encode() + b"\0"
        return off

    def field(self, pos, text):
        return self.u32(pos, self.s(text))

    def strings(self, count_pos, off_pos, items):
        first = len(self.data)
        for i in items:
            self.s(i)
        return self.u32(count_pos, len(items)).u32(off_pos, first)

    def rlimit(self, resource, soft, hard):
        off = len(self.data)
        self.data += struct.pack("<QQHBB", soft, hard, resource, 1, 1)
        return self.u32(124, 1).u32(128, off)

    def bytes(self):
        return bytes(self.fixed + self.data)


def job(program, args=None):
    b = Blob().field(4, program)
    if args:
        b.strings(8, 12, args)
    return b


def run_manager(blob_bytes, reply_extra=None, label="com.example.probe", env_extra=None):
    with tempfile.TemporaryDirectory() as t:
        bf, rf = os.path.join(t, "blob"), os.path.join(t, "reply.json")
        with open(bf, "wb") as f:
            f.write(blob_bytes)
        with open(rf, "w") as f:
            json.dump(reply_extra or {}, f)
        env = dict(os.environ)
        env.pop("ORVANE_ROOT", None)
        env.update(env_extra or {})
        r = subprocess.run(["unshare", "-pf", "--mount-proc", "/usr/bin/python3", MANAGER,
                            SPAWNHOP, label, bf, rf], capture_output=True, text=True,
                           timeout=60, env=env)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        if not lines:
            raise AssertionError("manager failed: %r %r" % (r.stdout, r.stderr))
        return json.loads(lines[-1])


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-pf", "--mount-proc", "true"],
                          capture_output=True).returncode == 0


@unittest.skipUnless(can_unshare(), "needs root and PID namespaces")
class UnderPid1(unittest.TestCase):
    def test_probe_job_becomes_the_blob(self):
        nobody = pwd.getpwnam("nobody")
        with tempfile.TemporaryDirectory() as t:
            os.chmod(t, 0o755)
            work = os.path.join(t, "work")
            os.mkdir(work)
            os.chown(work, nobody.pw_uid, nobody.pw_gid)
            script = ("cat /proc/self/status; cat /proc/self/limits; "
                      "for f in /proc/$$/fd/*; do echo \"fd $f $(readlink $f)\"; done; "
                      "echo \"umask $(umask)\"; echo \"cwd $(pwd)\"; env | sort; "
                      "echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\"")
            b = (job("/bin/sh", ["sh", "-c", script])
                 .strings(16, 20, ["PROBE=one", "PROBE=two", "OTHER=x"])
                 .field(32, "nobody").field(64, work).field(72, "logs/out.txt")
                 .u16(48, 0o027).flag(16).rlimit(8, 123, 456))
            result = run_manager(b.bytes())
            self.assertTrue(result["pid1"])
            req = result["request"]
            self.assertEqual((req["self"], req["subsystem"], req["routine"], req["pre-exec"]),
                             (True, 2, 700, True))
            self.assertEqual(result["status"], 0, result)
            self.assertIsNone(result["report"])
            out_path = os.path.join(work, "logs", "out.txt")
            st = os.stat(out_path)
            self.assertEqual(st.st_uid, nobody.pw_uid)
            self.assertEqual(os.stat(os.path.dirname(out_path)).st_mode & 0o7777, 0o755)
            with open(out_path) as f:
                out = f.read()
        lines = out.splitlines()
        uid_line = next(l for l in lines if l.startswith("Uid:"))
        self.assertEqual(uid_line.split()[1:], [str(nobody.pw_uid)] * 4)
        gid_line = next(l for l in lines if l.startswith("Gid:"))
        self.assertEqual(gid_line.split()[1], str(nobody.pw_gid))
        files = next(l for l in lines if l.startswith("Max open files"))
        self.assertEqual(files.split()[3:5], ["123", "456"])
        self.assertIn("umask 0027", lines)
        self.assertIn("cwd " + work, lines)
        self.assertIn("PROBE=one", lines)
        self.assertNotIn("PROBE=two", lines)
        self.assertIn("USER=nobody", lines)
        self.assertIn("TMPDIR=%s/tmp" % nobody.pw_dir, lines)
        self.assertIn("RELQ_FLAGS=0x1", lines)
        fds = {l.split()[1].rsplit("/", 1)[1]: l.split()[2] if len(l.split()) > 2 else ""
               for l in lines if l.startswith("fd ")}
        self.assertEqual(fds.get("0"), "/dev/null")
        self.assertEqual(fds.get("9"), "/dev/null")  # the handed descriptor at its target
        self.assertTrue(fds.get("1", "").endswith("/logs/out.txt"))
        # Nothing else leaks into the job but the one the shell's glob opened.
        self.assertLessEqual(set(fds), {"0", "1", "2", "3", "9"}, fds)
        sid_line = next(l for l in lines if l.startswith("sid "))
        _, sid, _, pid = sid_line.split()
        self.assertEqual(sid, pid)

    def test_failures_are_reported(self):
        rows = [
            ("blob of 147 bytes", job("/bin/true").bytes()[:147], {}, 22),
            ("odd number of fds", job("/bin/true").bytes(), {"fds": [0]}, 22),
            ("no ports", job("/bin/true").bytes(), {"ports": []}, 22),
            ("program past the data", Blob().u32(4, 4096).bytes(), {}, 22),
            ("rlimit count overflow", job("/bin/true").u32(124, 0x0CCCCCCD).bytes(), {}, 22),
            ("fds target -1", job("/bin/true").bytes(), {"fds": [0, -1]}, 9),
            ("fds not open", job("/bin/true").bytes(), {"fds": [900, 4]}, 9),
            ("unknown user", job("/bin/true").field(32, "no-such-user-x").bytes(), {}, 114),
            ("missing program", job("/no/such/program").bytes(), {}, 111),
        ]
        for name, blob, extra, code in rows:
            with self.subTest(name):
                result = run_manager(blob, extra)
                self.assertEqual(result["status"], 78, result)
                rep = result["report"]
                self.assertIsNotNone(rep, result)
                self.assertEqual((rep["self"], rep["subsystem"], rep["routine"], rep["code"]),
                                 (True, 2, 701, code))
                self.assertIn("line", rep)
                self.assertIs(rep["setup-event"], False)
                self.assertEqual(rep["uuid"], "00" * 16)
                if code == 111:
                    self.assertEqual(rep["subcode"], 2)

    def test_single_user_shell_failure_is_recorded_not_a_debugger(self):
        # Single-user mode without the terminal's message: the shell cannot be made. The
        # trampoline records the debugger request in the device directory and exits 78.
        with tempfile.TemporaryDirectory() as root:
            result = run_manager(b"", {"expect_request": False},
                                 env_extra={"ORVANE_ROOT": root, "ORVANE_BOOTSTRAP_FLAGS": "2"})
            self.assertEqual(result["status"], 78, result)
            with open(os.path.join(root, "power-requests.log")) as f:
                self.assertEqual(f.read(), "debugger 0x1000 Could not create shell: code 22\n")


class NotUnderPid1(unittest.TestCase):
    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_reply_from_anyone_but_pid1_is_a_configuration_error(self):
        # A traced trampoline may run under another parent; a reply from that parent is
        # refused with the crash message and a trap, and the job never starts.
        with tempfile.TemporaryDirectory() as t:
            marker = os.path.join(t, "started")
            bf, rf = os.path.join(t, "blob"), os.path.join(t, "reply.json")
            with open(bf, "wb") as f:
                f.write(job("/bin/sh", ["sh", "-c", "touch " + marker]).bytes())
            with open(rf, "w") as f:
                f.write("{}")
            r = subprocess.run(["strace", "-f", "-o", "/dev/null", "/usr/bin/python3", MANAGER,
                                SPAWNHOP, "com.example.job", bf, rf],
                               capture_output=True, text=True, timeout=60)
            result = json.loads([l for l in r.stdout.splitlines() if l.startswith("{")][-1])
            self.assertFalse(result["pid1"])
            self.assertIn("Configuration error: bootstrap port must lead to PID 1", r.stderr)
            self.assertNotEqual(result["status"], 0)
            self.assertIsNone(result["report"])
            self.assertFalse(os.path.exists(marker))

    def test_refuses_to_run_directly(self):
        r = subprocess.run([SPAWNHOP, "com.example.job"], capture_output=True, text=True,
                           timeout=20)
        self.assertEqual(r.returncode, 78)
        self.assertEqual(r.stdout, "spawnhop cannot be run directly.\n")


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)