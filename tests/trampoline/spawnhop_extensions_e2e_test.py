"""spawnhop's spawn extensions under a service manager that runs as PID 1 of its own PID
namespace: each job asks for one and reads back from /proc what it became (nice value and
scheduling policy, I/O priority through ionice, cgroup and its limits or the resource
limits, the stopped state before the exec), and a bundle job runs as the support bundle's
role account."""
import os
import plistlib
import pwd
import shutil
import tempfile
import unittest

from spawnhop_e2e_test import BUILD, can_unshare, job, run_manager

SUPPORT_MODULE = os.path.join(BUILD, "services", "trampoline", "support")
PATH_ENV = ["PATH=/usr/bin:/bin:/usr/sbin:/sbin"]
LABEL = "com.example.probe"

# The kernel's QoS classes and what each must become: (nice, policy, ionice's answer).
SCHED_OTHER, SCHED_BATCH, SCHED_IDLE = 0, 3, 5
QOS_ROWS = [
    (1, 19, SCHED_IDLE, "idle"),
    (2, 10, SCHED_BATCH, "best-effort: prio 7"),
    (3, 5, SCHED_OTHER, "best-effort: prio 6"),
    (4, 0, SCHED_OTHER, "best-effort: prio 4"),
    (5, -5, SCHED_OTHER, "best-effort: prio 2"),
    (6, -10, SCHED_OTHER, "best-effort: prio 0"),
]

PROBE = ("echo \"stat $(cat /proc/self/stat)\"; echo \"io $(ionice -p $$)\"; "
         "cat /proc/self/limits; echo \"cgroup $(grep '^0::' /proc/self/cgroup)\"")


def probe_job(out):
    return job("/bin/sh", ["sh", "-c", PROBE]).strings(16, 20, PATH_ENV).field(72, out)


def stat_fields(lines):
    """Fields of /proc/PID/stat from the one after the command's name (state, field 3)."""
    stat = next(l for l in lines if l.startswith("stat "))
    return stat.rsplit(")", 1)[1].split()


def limit(lines, name):
    row = next(l for l in lines if l.startswith(name))
    return row[len(name):].split()[:2]


def writable_cgroup(controllers):
    """The directory of this process's cgroup v2 when a child there could get the
    controllers; None otherwise."""
    try:
        with open("/proc/self/mountinfo") as f:
            mounts = [l.split() for l in f]
        with open("/proc/self/cgroup") as f:
            own = next((l.strip()[3:] for l in f if l.startswith("0::")), None)
    except OSError:
        return None
    point = next((m[4] for m in mounts if "-" in m and m[m.index("-") + 1] == "cgroup2"
                  and m[3] == "/"), None)
    if point is None or own is None:
        return None
    d = point if own == "/" else point + own
    try:
        with open(os.path.join(d, "cgroup.controllers")) as f:
            have = f.read().split()
    except OSError:
        return None
    if not all(c in have for c in controllers) or not os.access(d, os.W_OK):
        return None
    return d


def remove_cgroup(path):
    if path and os.path.isdir(path):
        os.rmdir(path)


@unittest.skipUnless(can_unshare(), "needs root and PID namespaces")
class Extensions(unittest.TestCase):
    def run_probe(self, blob_of):
        with tempfile.TemporaryDirectory() as t:
            out = os.path.join(t, "out.txt")
            result = run_manager(blob_of(out).bytes(), label=LABEL)
            self.assertEqual(result["status"], 0, result)
            self.assertIsNone(result["report"])
            with open(out) as f:
                return f.read().splitlines()

    @unittest.skipUnless(shutil.which("ionice"), "ionice is not installed")
    def test_qos_classes_set_policy_nice_and_io_priority(self):
        for qos, nice, policy, io in QOS_ROWS:
            with self.subTest(qos=qos):
                lines = self.run_probe(lambda out: probe_job(out).u32(120, qos))
                fields = stat_fields(lines)
                self.assertEqual(int(fields[16]), nice, lines)
                self.assertEqual(int(fields[38]), policy, lines)
                self.assertIn("io " + io, lines)

    @unittest.skipUnless(shutil.which("ionice"), "ionice is not installed")
    def test_throttled_io_is_the_idle_class_and_a_given_priority_keeps_its_nice(self):
        lines = self.run_probe(lambda out: probe_job(out).u32(120, 6).flag(2).u32(60, 7))
        fields = stat_fields(lines)
        self.assertEqual(int(fields[16]), 7, lines)
        self.assertEqual(int(fields[38]), SCHED_OTHER, lines)
        self.assertIn("io idle", lines)
        # Without any of it the job keeps what the trampoline inherited.
        lines = self.run_probe(probe_job)
        self.assertEqual(int(stat_fields(lines)[16]), os.nice(0))
        self.assertNotIn("io idle", lines)

    def test_unknown_qos_class_is_refused(self):
        result = run_manager(job("/bin/true").u32(120, 7).bytes(), label=LABEL)
        self.assertEqual(result["status"], 78, result)
        self.assertEqual(result["report"]["code"], 22)
        self.assertEqual(result["report"]["string"], "unknown QoS class 7")

    def memory_and_cpu_job(self, out):
        # 64 MiB active, 128 MiB inactive (recorded only); a custom monitor of 50 % over 10 s.
        return (probe_job(out).u32(112, 64).u32(116, 128).u32(140, 10).u16(144, 50)
                .flag(22))

    def test_limits_fall_back_to_resource_limits_without_a_cgroup(self):
        if writable_cgroup(["memory", "cpu"]) is not None:
            self.skipTest("a writable cgroup takes the limits here")
        lines = self.run_probe(self.memory_and_cpu_job)
        self.assertEqual(limit(lines, "Max address space"), [str(64 << 20)] * 2, lines)
        self.assertEqual(limit(lines, "Max cpu time"), ["5", "unlimited"], lines)
        # A blob's own resource limit still has the last word.
        lines = self.run_probe(lambda out: self.memory_and_cpu_job(out)
                               .rlimit(5, 96 << 20, 96 << 20))
        self.assertEqual(limit(lines, "Max address space"), [str(96 << 20)] * 2, lines)

    def test_limits_go_into_a_cgroup_of_the_job(self):
        parent = writable_cgroup(["memory", "cpu"])
        if parent is None:
            self.skipTest("no writable cgroup v2 with the memory and cpu controllers")
        made = None
        try:
            lines = self.run_probe(self.memory_and_cpu_job)
            row = next(l for l in lines if l.startswith("cgroup "))
            rel = row.split("::", 1)[1]
            name = rel.rsplit("/", 1)[1]
            self.assertTrue(name.startswith("relq.%s." % LABEL), row)
            made = os.path.join(parent, name)
            with open(os.path.join(made, "memory.max")) as f:
                self.assertEqual(f.read().strip(), str(64 << 20))
            with open(os.path.join(made, "cpu.max")) as f:
                self.assertEqual(f.read().split(), ["50000", "100000"])
            self.assertEqual(limit(lines, "Max address space"), ["unlimited"] * 2)
        finally:
            remove_cgroup(made)

    def test_start_suspended_stops_before_the_exec(self):
        with tempfile.TemporaryDirectory() as t:
            marker = os.path.join(t, "ran")
            b = job("/bin/sh", ["sh", "-c", "touch " + marker]).u32(88, 1)
            result = run_manager(b.bytes(), {"expect_stop": True, "marker": marker},
                                 label=LABEL)
            self.assertEqual(result["stopped"], "T", result)
            self.assertFalse(result["marker_while_stopped"])
            self.assertEqual(result["status"], 0, result)
            self.assertTrue(os.path.exists(marker))


@unittest.skipUnless(can_unshare(), "needs root and PID namespaces")
class BundleJobs(unittest.TestCase):
    def device(self, root, settings):
        bundle = os.path.join(root, "usr", "lib", "relq", "support.bundle")
        os.makedirs(bundle)
        shutil.copy(SUPPORT_MODULE, os.path.join(bundle, "support"))
        if settings is not None:
            with open(os.path.join(bundle, "Info.plist"), "wb") as f:
                plistlib.dump(settings, f)
        os.makedirs(os.path.join(root, "bin"))
        os.symlink("/bin/sh", os.path.join(root, "bin", "sh"))
        out = os.path.join(root, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)

    def bundle_job(self):
        # The blob's program and user are not the job's: the bundle names both.
        return (job("/no/such/program", ["sh", "-c", "id -u; id -g; id -G"])
                .field(32, "root").field(72, "/out/id.txt").flag(9))

    def test_bundle_job_runs_the_role_program_as_the_role_account(self):
        nobody = pwd.getpwnam("nobody")
        with tempfile.TemporaryDirectory() as root:
            os.chmod(root, 0o755)
            self.device(root, {"RoleAccount": "nobody", "RoleProgram": "/bin/sh"})
            result = run_manager(self.bundle_job().bytes(), env_extra={"ORVANE_ROOT": root})
            self.assertEqual(result["status"], 0, result)
            with open(os.path.join(root, "out", "id.txt")) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[:2], [str(nobody.pw_uid), str(nobody.pw_gid)])
            self.assertNotIn("0", lines[2].split())
            self.assertEqual(os.stat(os.path.join(root, "out", "id.txt")).st_uid,
                             nobody.pw_uid)

    def test_bundle_failures_are_reported(self):
        rows = [
            ("no support bundle", False, None, 2, None),
            ("no settings", True, None, 22,
             "no role account settings in /usr/lib/relq/support.bundle/Info.plist"),
            ("no program", True, {"RoleAccount": "nobody"}, 22,
             "role account settings need \"RoleAccount\" and \"RoleProgram\""),
            ("unknown account", True,
             {"RoleAccount": "no-such-user-x", "RoleProgram": "/bin/sh"}, 22,
             "unknown role account no-such-user-x"),
        ]
        for name, bundle, settings, code, text in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                os.chmod(root, 0o755)
                if bundle:
                    self.device(root, settings)
                result = run_manager(self.bundle_job().bytes(),
                                     env_extra={"ORVANE_ROOT": root})
                self.assertEqual(result["status"], 78, result)
                self.assertEqual(result["report"]["code"], code, result)
                self.assertEqual(result["report"].get("string"), text)
                self.assertFalse(os.path.exists(os.path.join(root, "out", "id.txt")))


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)
