"""The end of a unittest-based test, so that CTest is told what ran.

main() runs the cases named on the command line (unittest's own arguments) and exits 0 when
those run passed, 1 when one failed, and SKIPPED (77, the SKIP_RETURN_CODE every Python test
is registered with) when every case was skipped, so that CTest reports the entry as not run
rather than as passed. Each skipped case is named with its reason on a line starting with
"SKIPPED ", which tools/test.sh gathers into its summary.

skip_check() is for a case whose own checks run everywhere but one of whose independent
checks (a standard tool that needs root, a loop device or FUSE) cannot run here: the case
goes on, and if everything else passes it ends as skipped with the reason, not as passed.
"""
import sys
import unittest

SKIPPED = 77


def skip_check(test, why):
    """Notes that `test` (a running unittest.TestCase) left out a check, for `why`."""
    reasons = getattr(test, "_skipped_checks", None)
    if reasons is None:
        reasons = test._skipped_checks = []

        def report():
            raise unittest.SkipTest("the rest ran; left out: " + "; ".join(reasons))

        test.addCleanup(report)
    if why not in reasons:
        reasons.append(why)


def main(**kwargs):
    result = unittest.main(exit=False, **kwargs).result
    for case, why in result.skipped:
        print("SKIPPED %s: %s" % (case.id(), why), flush=True)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        sys.exit(SKIPPED)
    sys.exit(0)
