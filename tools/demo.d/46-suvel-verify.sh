#!/usr/bin/env bash
# suvel's verification rows: the restore daemon runs the update plug-in on a container device
# (the real velkverify, the stand-in mounts) holding a small base update laid out by
# tests/support/suvelpkg: the system volume verifies against pre.qit, the package's absolute
# links are rewritten below /mnt1, the progress calculation, signature and contents pass,
# "auto-boot" becomes "false" and the run crosses the point of no return. Then the same
# update with one file of the system volume changed: the pre-update verification stops the
# run with 1055 before the point of no return. $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
. "$(dirname "$0")/expect.inc"

show_run() {  # $1: "base" or "changed"
  ORVANE_BUILD_DIR="$build" ORVANE_SOURCE_DIR="$src" /usr/bin/python3 - "$1" "$src" <<'PY'
import os, re, sys
sys.path.insert(0, os.path.join(sys.argv[2], "update/plugin/flow"))
from suvel_devices import SuvelDevice, breadcrumbs
d = SuvelDevice()
try:
    d.add_container(real_attach=False)
    d.add_update()
    if sys.argv[1] == "changed":
        with open(d.devdir.host("/mnt1/System/Library/a.txt"), "a") as f:
            f.write("changed after the update was prepared\n")
    rc, out = d.run()
    keep = re.compile(r"Verifying|fixing up|Setting auto-boot|don't match qit|"
                      r"initial_engine_no_return|CHECKPOINT FAILURE:|context initialized\.")
    for line in out.split("SUVEL:[0x0531]")[0].splitlines():  # up to the system's changes
        if keep.search(line) and not re.match(r"(ota-|executing |\[)", line):
            line = re.sub(r"^.*?suvel: (\w+\(\d+\): )?|^\[[^]]*\]\{[^}]*\} ", "", line)
            print("   " + line[:150])
    nv = d.nvram()
    print("   ota-breadcrumbs: %s -> %s" % (nv.get("ota-breadcrumbs"), breadcrumbs(nv)))
    for n in ("auto-boot", "ota-result", "ota-failure-reason", "ota-step-codes"):
        print("   %s: %s" % (n, nv.get(n, "(not set)")))
    if sys.argv[1] == "base":
        # The verification rows pass and the run crosses the point of no return (34); this
        # update carries no assets, so what comes after it is another step's subject.
        ok = ("CHECKPOINT FAILURE" not in out.split("SUVEL:[0x0531]")[0] and
              nv.get("auto-boot") == "false" and breadcrumbs(nv)[:6] == [2, 36, 1, 3, 4, 34])
    else:
        ok = ("CHECKPOINT FAILURE:(FAILURE:1055) SUVEL:[0x0516] verify_preqit" in out and
              "auto-boot" not in nv)
    sys.exit(0 if ok else 1)
finally:
    d.close()
PY
}

echo "-- a base update on a container device"
echo "   \$ ORVANE_ROOT=DIR tolvar -server   (suvel.tolvar in /usr/libexec/tolvar/plugins/)"
expect_ok show_run base
echo "-- the same update, one file of the system volume changed before the run"
expect_ok show_run changed
demo_end
