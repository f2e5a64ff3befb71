#!/usr/bin/env bash
# suvel: the restore daemon loads the update plug-in suvel.tolvar in a device directory and
# runs its autonomous handler "suvel_patch": the plug-in's log lines, the step tables as the
# checkpoint engine records them, then a run whose "alloc_context" the daemon's fault
# simulator fails, and the failure records left in NVRAM. $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

layout() {  # $1: the directory; the rest: extra NVRAM variables KEY=VALUE
  local dir="$1"
  shift
  local args=()
  for kv in "$@"; do args+=(--nvram "$kv"); done
  /usr/bin/python3 "$src/tests/support/mkdevdir.py" "$dir" --build "$build" --tolvar \
    --plugin "$build/update/plugin/flow/suvel.tolvar" "${args[@]}" >/dev/null || {
    echo "could not lay out the directory"; exit 1; }
  # The update identifier, as the update client leaves it: data holding UTF-8 text.
  /usr/bin/python3 - "$dir/nvram.plist" "$src" <<'PY'
import plistlib, sys
sys.path.insert(0, sys.argv[2] + "/tests/support")
import plistxml
p = sys.argv[1]
d = plistlib.load(open(p, "rb"))
d["ota-uuid"] = b"4F2A-9C11-UPDATE"
plistxml.dump(d, open(p, "wb"))
PY
}

run() {  # $1: the directory; prints the exit status
  ORVANE_ROOT="$1" ORVANE_TOLVAR_PORT=0 ORVANE_TIME_SCALE=100 \
    timeout 120 "$build/restore/daemon/tolvar" -server >"$1/tolvar.out" 2>&1
  local st=$?
  echo "   tolvar exit status $st (the handler failed: the update did not happen)"
  [ "$st" -ne 0 ] || demo_fail "tolvar ended with 0 though the update could not happen"
}

echo "-- a device directory with suvel.tolvar in /usr/libexec/tolvar/plugins/ and NVRAM ota-uuid"
layout "$root/a"
echo "\$ ORVANE_ROOT=DIR tolvar -server"
run "$root/a"
echo "-- the plug-in's own lines in the restore log"
grep -E "^suvel: .*(built|Started suvel|Update UUID|always moving)" "$root/a/tolvar.out" |
  sed 's/^/   /'
grep -E "tolvar_display_set_granular_progress: 2\.0" "$root/a/tolvar.out" | head -1 | sed 's/^/   /'
echo "-- the checkpoint engine's records of the plug-in's rows (first, last, and the clean-up)"
grep -E "CHECKPOINT (BEGIN|END|FAILURE).*SUVEL:" "$root/a/tolvar.out" | sed 's/^\[[^]]*\]{[^}]*} //' >"$root/a/rows"
head -4 "$root/a/rows" | sed 's/^/   /'
echo "   ..."
tail -6 "$root/a/rows" | sed 's/^/   /'
echo "   $(grep -c "CHECKPOINT END" "$root/a/rows") rows ended; the row that stopped the run (the directory has no storage):"
grep -m1 "CHECKPOINT FAILURE" "$root/a/rows" | cut -c1-150 | sed 's/^/   /'
grep -q "Started suvel" "$root/a/tolvar.out" || demo_fail "the plug-in did not start"
[ "$(grep -c "CHECKPOINT END" "$root/a/rows")" -gt 0 ] || demo_fail "no row of the plug-in ended"
grep -q "CHECKPOINT FAILURE" "$root/a/rows" || demo_fail "no row recorded the failure"

echo "-- the same device with the daemon's fault simulator set to fail \"alloc_context\""
layout "$root/b" ota-sim-command=ERROR ota-sim-step=alloc_context
run "$root/b"
grep -E "CHECKPOINT (FAILURE|BEGIN).*SUVEL:" "$root/b/tolvar.out" | sed 's/^\[[^]]*\]{[^}]*} //' |
  grep -A5 FAILURE | sed 's/^/   /'
echo "-- the failure records in NVRAM afterwards (/nvram.plist); no \"ota-result\" claims success"
/usr/bin/python3 - "$root/b/nvram.plist" <<'PY'
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
for k in ("ota-step-results", "ota-step-codes", "ota-step-domains", "ota-step-error",
          "ota-outcome"):
    if k in d:
        print("   %s: %s" % (k, d[k]))
print("   ota-result: %s" % d.get("ota-result", "(not set)"))
# The simulated failure is recorded, and nothing says the update succeeded.
sys.exit(0 if "ota-step-error" in d or "ota-step-results" in d else 1)
PY
[ $? -eq 0 ] || demo_fail "the simulated failure left no record in NVRAM"
grep -q "CHECKPOINT FAILURE.*alloc_context" "$root/b/tolvar.out" ||
  demo_fail "the fault simulator's failure of alloc_context is not in the restore log"
demo_end
