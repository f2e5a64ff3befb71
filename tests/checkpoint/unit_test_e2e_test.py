"""End-to-end tests of the daemon's self-test plug-in: the daemon's server runs in a
simulated device directory with a plug-in that returns the built-in self-test descriptor,
and a host client asks it over 127.0.0.1 for its categories and to run the checkpoint
tests, which fork monitor and engine processes and read back NVRAM and the history files.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon"))
from tolvar_env import BUILD, Device  # noqa: E402

PLUGIN = os.path.join(BUILD, "tests/checkpoint/unit_test_host_plugin.tolvar")
WRONG_PLUGIN = os.path.join(BUILD, "tests/checkpoint/unit_test_host_plugin_wrong.tolvar")

# Cases with the modes they allow and whether a late-NVRAM variant exists, in table order.
M123, M12, M12456 = (1, 2, 3), (1, 2), (1, 2, 4, 5, 6)
CASES = [
    ("engines_in_sequence", M123, True), ("monitor_api", M12, False),
    ("closure_api", M123, False), ("checkpoint_fail", M12456, False),
    ("checkpoint_fail_error", M12456, True), ("concurrent_engines", M123, False),
    ("nested_engines", M123, False), ("no_engine", M12, False),
    ("closure_shutdown", M12, False), ("immed_retry", M123, False),
    ("excessive_retries", M123, False), ("many_retry_steps", M123, False),
    ("immed_no_use", M12456, False), ("sim_result", M12456, False),
    ("sim_abort", M12456, False), ("sim_exit", M12456, False), ("sim_hard", M12456, False),
    ("sim_signal", M12456, True), ("512_checkpoint_steps", M12, False),
]
TOTAL = sum(len(m) * (2 if late else 1) for _, m, late in CASES)

# "--chunk K/N" runs only the tests numbered n with (n - 1) % N == K, one request each, so
# that CTest can run the 82 checkpoint tests as N entries in parallel; without it the other
# tests run and the whole checkpoint category is asked for in one request only when
# ORVANE_SELFTEST_ALL=1 (it takes minutes).
CHUNK = None
if "--chunk" in sys.argv:
    i = sys.argv.index("--chunk")
    k, n = (int(x) for x in sys.argv[i + 1].split("/"))
    CHUNK = (k, n)
    del sys.argv[i:i + 2]


class UnitTestPluginTest(unittest.TestCase):
    def device(self, plugin=PLUGIN):
        d = Device(plugins=())
        d.devdir.install_file(plugin, "/usr/libexec/tolvar/plugins/unit_test.tolvar", mode=0o755)
        d.start(server_only=True)
        self.addCleanup(d.close)
        return d

    def perform(self, d, **keys):
        c = d.connect()
        try:
            c.sock.settimeout(600)
            return c.request(dict({"Request": "unit_test.perform"}, **keys))
        finally:
            c.close()

    @unittest.skipIf(CHUNK is not None, "a --chunk entry runs only its checkpoint tests")
    def test_info_lists_the_three_categories(self):
        d = self.device()
        c = d.connect()
        reply = c.request({"Request": "unit_test.info"})
        c.close()
        self.assertEqual(reply, {
            "response-count": 3,
            "response-categories": ["unit_test_baseline", "unit_test_checkpoint",
                                    "unit_test_reboot"],
            "response-result": "success"})
        self.assertIn("UNIT TEST(unit_test) : unit_test plugin registered", d.output())

    @unittest.skipIf(CHUNK is not None, "a --chunk entry runs only its checkpoint tests")
    def test_baseline_reboot_and_bad_requests(self):
        d = self.device()
        rows = [
            ({"for-category": "unit_test_baseline"}, "success",
             ["unit_test_baseline #1: PASSED", "unit_test_baseline #2: PASSED"]),
            ({"for-category": "unit_test_baseline", "for-number": 3}, "failure",
             ["unit_test_baseline #3: FAILED (result=2(0x2)) - "
              "sample_test #3: invalid test number"]),
            # No number: only the no-op test, which does not say more follow.
            ({"for-category": "unit_test_reboot"}, "success", ["unit_test_reboot #1: PASSED"]),
            ({"for-category": "unit_test_reboot", "for-number": 7}, "failure",
             ["unit_test_reboot #7: FAILED (result=1(0x1)) - reboot test #7: invalid"]),
            ({"for-category": "unit_test_checkpoint", "for-number": TOTAL + 1}, "failure",
             ["unit_test_checkpoint #%d: FAILED (result=1(0x1)) - "
              "checkpoint test #%d: invalid" % (TOTAL + 1, TOTAL + 1)]),
        ]
        for keys, result, log in rows:
            with self.subTest(keys=keys):
                reply = self.perform(d, **keys)
                self.assertEqual(reply.get("response-result"), result, reply)
                self.assertEqual(reply.get("response-log"), log)
                self.assertEqual(reply.get("response-count"), len(log))
        reply = self.perform(d, **{"for-category": "unit_test_baseline", "for-number": "1"})
        self.assertEqual(reply, {"response-count": 0, "response-result": "failure"})
        self.assertIn("UNIT TEST(unit_test) : ERROR: speified test number is not a number",
                      d.output())
        self.assertNotIn("reboot", d.devdir.power_requests())

    @unittest.skipUnless(CHUNK is None and os.environ.get("ORVANE_SELFTEST_ALL") == "1",
                         "the whole category in one request: ORVANE_SELFTEST_ALL=1")
    def test_every_checkpoint_case_passes_in_every_mode(self):
        d = self.device()
        reply = self.perform(d, **{"for-category": "unit_test_checkpoint"})
        log = reply.get("response-log", [])
        self.assertEqual(reply.get("response-result"), "success",
                         "\n".join(log) + "\n" + d.output()[-6000:])
        self.assertEqual(reply.get("response-count"), TOTAL)
        self.assertEqual(log, ["unit_test_checkpoint #%d: PASSED" % n
                               for n in range(1, TOTAL + 1)])
        out = d.output()
        # Labels of a plain, a two-phase and a late-NVRAM variant.
        for label in ("{test #1: engines_in_sequence(RESTORE)[START]}",
                      "sim_signal(OTA(RETRY_SUCCEEDS))[INITIAL_COMPLETE]",
                      "engines_in_sequence-LATE-NVRAM(RESTORE)[START]"):
            self.assertIn(label, out)
        self.assertNotIn("checkpoint-unit-test-failed", d.nvram())

    @unittest.skipUnless(CHUNK is not None, "run as one of the --chunk entries")
    def test_checkpoint_cases_of_this_chunk_pass(self):
        k, n = CHUNK
        d = self.device()
        for number in range(1, TOTAL + 1):
            if (number - 1) % n != k:
                continue
            reply = self.perform(d, **{"for-category": "unit_test_checkpoint", "for-number": number})
            log = reply.get("response-log", [])
            self.assertEqual(reply.get("response-result"), "success",
                             "\n".join(log) + "\n" + d.output()[-6000:])
            self.assertEqual(log, ["unit_test_checkpoint #%d: PASSED" % number])
            self.assertIn("{test #%d: " % number, d.output())
        self.assertNotIn("checkpoint-unit-test-failed", d.nvram())

    @unittest.skipIf(CHUNK is not None, "a --chunk entry runs only its checkpoint tests")
    def test_changed_expected_outcome_fails_and_flags_nvram(self):
        d = self.device(WRONG_PLUGIN)
        reply = self.perform(d, **{"for-category": "unit_test_checkpoint", "for-number": 1})
        self.assertEqual(reply.get("response-result"), "failure")
        self.assertEqual(reply.get("response-log"), [
            "unit_test_checkpoint #1: FAILED (result=1(0x1)) - "
            "FINAL OUTCOME: success DOES NOT MATCH EXPECTED recovery_mode"])
        self.assertEqual(d.nvram().get("checkpoint-unit-test-failed"), "BOOM")


if __name__ == "__main__":
    import skipmain
    skipmain.main()