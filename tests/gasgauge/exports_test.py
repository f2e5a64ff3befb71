"""The daemon exports every name of the gas-gauge library, so that the updater libraries it
loads bind them; checked with nm on the built tolvar."""
import os
import re
import subprocess
import unittest

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SOURCE = os.environ.get("ORVANE_SOURCE_DIR", "")
TOLVAR = os.path.join(BUILD, "restore/daemon/tolvar")
HEADER = os.path.join(SOURCE, "restore/support/gasgauge/gasgauge.h")


def declared_names():
    text = open(HEADER).read()
    c_part = text.split('extern "C" {', 1)[1].split("#ifdef __cplusplus\n}", 1)[0]
    names = set()
    for m in re.finditer(r"^[A-Za-z_][\w \*]*?[\s\*]([A-Za-z_]\w*)\(", c_part, re.M):
        names.add(m.group(1))
    return names


class Exports(unittest.TestCase):
    def test_every_gauge_name_is_exported(self):
        names = declared_names()
        # A few that must be there whatever the header parse finds.
        for n in ("gasgauge_open", "ggctl_connect", "hdqRead16", "bq_vlow_enable", "gaugeDisconnect",
                  "batteryThread", "createStringFromField", "absMaxVoltageForCycleCount",
                  "uart_open_device", "controlOp16", "asllog", "dolog"):
            self.assertIn(n, names)
        out = subprocess.run(["nm", "-D", "--defined-only", TOLVAR], capture_output=True,
                             text=True, check=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
        missing = sorted(names - exported)
        self.assertEqual(missing, [])


if __name__ == "__main__":
    import skipmain
    skipmain.main()