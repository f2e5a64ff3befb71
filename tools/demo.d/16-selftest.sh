#!/usr/bin/env bash
# The daemon's self-test: a device directory with a plug-in that hands the daemon its
# built-in self-test, the server started in it on 127.0.0.1, and a host asking for the
# categories and for two checkpoint tests (each runs a monitor and an engine process and
# checks the NVRAM variables and history files they left). $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
export ORVANE_BUILD_DIR="$build" ORVANE_SOURCE_DIR="$src"
/usr/bin/python3 - <<'PY'
import os, sys
src = os.environ["ORVANE_SOURCE_DIR"]
sys.path[:0] = [os.path.join(src, "tests/daemon"), os.path.join(src, "tests/support")]
from tolvar_env import BUILD, Device

d = Device(plugins=())
d.devdir.install_file(os.path.join(BUILD, "tests/checkpoint/unit_test_host_plugin.tolvar"),
                      "/usr/libexec/tolvar/plugins/unit_test.tolvar", mode=0o755)
d.start(server_only=True)
try:
    for msg in ({"Request": "unit_test.info"},
                {"Request": "unit_test.perform", "for-category": "unit_test_baseline"},
                {"Request": "unit_test.perform", "for-category": "unit_test_checkpoint",
                 "for-number": 1},
                {"Request": "unit_test.perform", "for-category": "unit_test_checkpoint",
                 "for-number": 12}):
        c = d.connect()
        c.sock.settimeout(120)
        print("   > %s" % msg)
        print("   < %s" % c.request(msg))
        c.close()
    print("-- the self-test's lines in the restore log")
    for line in d.output().splitlines():
        if line.startswith("UNIT TEST("):
            print("   " + line)
finally:
    d.close()
PY
