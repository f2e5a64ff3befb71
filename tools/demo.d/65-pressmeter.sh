#!/usr/bin/env bash
# pressmeter: dumps a simulated sensor co-processor's button state, then again with the
# speaker service failing. $1 is the release build directory.
set -uo pipefail
build="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
make_device() {
  PYTHONPATH="$src/tests/support" /usr/bin/python3 - "$root" "$1" <<'PY'
import sys
from devdir import DeviceDir
import zelo_fixture as zf
dev = DeviceDir(path=sys.argv[1], keep=True)
fail = {("btmspk", 0xD0): 0xE00002C7} if sys.argv[2] == "fail" else None
for e in zf.coprocessor(fail=fail):
    dev.add_entry(e)
dev.write()
PY
}
make_device ok || { echo "could not lay out the device"; exit 1; }
echo "\$ pressmeter --gatherall   (the first lines of each section)"
ORVANE_ROOT="$root" "$build/hardware/buttons/pressmeter" --gatherall >"$root/out" 2>&1
check_status 0 $?
awk '/^=====/{n=0} {if (n++ < 4) print "   " $0}' "$root/out"
grep -q "Click Count .*: 3" "$root/out" || demo_fail "the button state (3 clicks) is not in the dump"
[ "$(grep -c '^=====' "$root/out")" -ge 10 ] || demo_fail "sections of the dump are missing"
echo "-- the speaker service refuses its scan report"
make_device fail
echo "\$ pressmeter --gatherall 2>&1 >/dev/null   (what goes to standard error)"
ORVANE_ROOT="$root" "$build/hardware/buttons/pressmeter" --gatherall 2>"$root/err" >/dev/null
sed 's/^/   /' "$root/err"
grep -q "unsupported function (0xe00002c7)" "$root/err" ||
  demo_fail "the speaker service's refusal is not reported"
demo_end
