"""tools/demo.sh names the step that failed and exits non-zero; the other steps still run.
The steps are small scripts in a temporary folder (ORVANE_DEMO_DIR) that source the demo's
expect.inc helper, run against an empty build directory (ORVANE_DEMO_BUILD), so nothing is
built here."""
import os
import subprocess
import tempfile
import unittest

SRC = os.environ["ORVANE_SOURCE_DIR"]
DEMO = os.path.join(SRC, "tools", "demo.sh")
EXPECT = os.path.join(SRC, "tools", "demo.d", "expect.inc")

STEPS = {
    "10-fine.sh": 'source "%s"\nexpect_ok true\nexpect_status 3 sh -c "echo refused; exit 3"\n'
                  'demo_end\n',
    "20-broken.sh": 'source "%s"\nexpect_ok sh -c "echo oops >&2; exit 2"\ndemo_end\n',
    "30-wrong-refusal.sh": 'source "%s"\nexpect_status 64 true\ndemo_end\n',
    "40-after.sh": 'echo still shown\n',
}


class DemoRunner(unittest.TestCase):
    def run_demo(self, steps):
        with tempfile.TemporaryDirectory() as d:
            for name, text in steps.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text.replace("%s", EXPECT))
            env = dict(os.environ, ORVANE_DEMO_DIR=d, ORVANE_DEMO_BUILD=d)
            return subprocess.run(["bash", DEMO], capture_output=True, text=True, env=env,
                                  timeout=120)

    def test_failing_steps_are_named_and_fail_the_demo(self):
        r = self.run_demo(STEPS)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("== 20-broken FAILED (exit status 1)", r.stdout)
        self.assertIn("exit status 2, expected 0: FAILED", r.stdout)
        self.assertIn("== 30-wrong-refusal FAILED", r.stdout)
        self.assertIn("exit status 0, expected 64: FAILED", r.stdout)
        self.assertNotIn("10-fine FAILED", r.stdout)
        self.assertIn("   refused\n   exit status 3\n", r.stdout)
        self.assertIn("still shown", r.stdout)
        self.assertIn("failed steps: 20-broken 30-wrong-refusal", r.stderr)

    def test_passing_steps_pass(self):
        r = self.run_demo({k: v for k, v in STEPS.items() if k in ("10-fine.sh", "40-after.sh")})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("FAILED", r.stdout)


if __name__ == "__main__":
    import skipmain
    skipmain.main()