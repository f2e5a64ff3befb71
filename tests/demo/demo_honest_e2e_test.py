"""The demo shows only what it checks: run against a copy of the build in which every program
does nothing and exits 0 (tests/demo/donothing.py), every step of tools/demo.d must fail;
run against the real build, every step must pass.

The real run uses the release build beside this one (tools/test.sh builds it); without it
that half is skipped. Steps that need root, loop devices or /dev/fuse say so and end early
when they are missing, so the do-nothing half runs where they can: as root with /dev/fuse."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import donothing  # noqa: E402

SRC = os.environ["ORVANE_SOURCE_DIR"]
BUILD = os.path.abspath(os.environ["ORVANE_BUILD_DIR"])
RELEASE = os.path.join(os.path.dirname(BUILD), "release")
DEMO = os.path.join(SRC, "tools", "demo.sh")
STEPS = sorted(f[:-3] for f in os.listdir(os.path.join(SRC, "tools", "demo.d"))
               if f.endswith(".sh"))
# The demo as a whole; its steps bound their own waits.
DEMO_LIMIT = 1500


def run_demo(build):
    env = dict(os.environ, ORVANE_DEMO_BUILD=build)
    for k in ("ORVANE_ROOT", "ORVANE_TIME_SCALE"):
        env.pop(k, None)
    r = subprocess.run(["bash", DEMO], capture_output=True, text=True, env=env,
                       stdin=subprocess.DEVNULL, timeout=DEMO_LIMIT)
    failed = set(re.findall(r"^== (\S+) FAILED", r.stdout, re.M))
    return r, failed


def can_run_every_step():
    return os.geteuid() == 0 and os.access("/dev/fuse", os.W_OK) and shutil.which("losetup")


class DemoIsHonest(unittest.TestCase):
    def test_every_step_fails_when_its_programs_do_nothing(self):
        if not can_run_every_step():
            self.skipTest("the demo's steps need root, losetup and /dev/fuse to run whole")
        with tempfile.TemporaryDirectory(prefix="donothing.") as tree:
            replaced = donothing.lay_out(BUILD, tree)
            self.assertGreater(replaced, 30)
            r, failed = run_demo(tree)
        self.assertEqual(r.returncode, 1, r.stdout[-2000:])
        passed = [s for s in STEPS if s not in failed]
        self.assertEqual(passed, [], "steps that passed with do-nothing programs:\n" +
                         r.stdout[-4000:])

    def test_every_step_passes_on_the_real_build(self):
        if not can_run_every_step():
            self.skipTest("the demo's steps need root, losetup and /dev/fuse to run whole")
        if not os.path.exists(os.path.join(RELEASE, "restore/daemon/tolvar")):
            self.skipTest("no release build beside this one (cmake --preset release)")
        r, failed = run_demo(RELEASE)
        self.assertEqual(sorted(failed), [], r.stdout[-6000:])
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-2000:])
        for step in STEPS:
            self.assertIn("== %s\n" % step, r.stdout)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
