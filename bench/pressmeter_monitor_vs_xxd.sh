#!/usr/bin/env bash
# The profile monitor draining the simulated co-processor's shared queue: N 48-byte records
# (default 100,000) through `zelo_driver --profile monitor` (the control library's monitor
# loop, one "prof-event" hex line per record) beside xxd(1) printing the same bytes as hex.
# Prints records per second of each, checks that every record came out (no drops), and the
# aim: at least 100,000 records/s. Usage: bench/pressmeter_monitor_vs_xxd.sh [BUILD_DIR] [N]
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
n="${2:-100000}"
driver="$build/tests/buttons/zelo_driver"
[ -x "$driver" ] || { echo "build the release preset first (zelo_driver missing)"; exit 1; }
command -v xxd >/dev/null || { echo "xxd missing"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PYTHONPATH=tests/support python3 - "$work" "$n" <<'PY'
import os, struct, sys
from devdir import DeviceDir, entry
import zelo_fixture as zf
work, n = sys.argv[1], int(sys.argv[2])
recs = [zf.profile_record(0x00020103, 1 + i, 1000 + i, struct.pack("<I", i)) for i in range(n)]
dev = DeviceDir(path=os.path.join(work, "dev"), keep=True)
os.makedirs(dev.root, exist_ok=True)
client = entry("TavixZeloUserClient", name="ProfilerClient",
               properties={"method-replies": {}, "queue": recs + [bytes(48)]})
dev.add_entry(zf.interface("IMBRA_profile", 15, {"0xd2": b""}, children=[client]))
dev.write()
open(os.path.join(work, "records.bin"), "wb").write(b"".join(recs))
with open(os.path.join(work, "env"), "w") as f:
    for k, v in dev.env().items():
        if k.startswith("ORVANE"):
            f.write("export %s=%s\n" % (k, v))
PY
. "$work/env"
t0=$(date +%s.%N)
"$driver" --profile monitor > "$work/out.txt"
t1=$(date +%s.%N)
xxd -p -c 48 "$work/records.bin" > "$work/xxd.txt"
t2=$(date +%s.%N)
got=$(grep -c '^prof-event ' "$work/out.txt")
ours=$(echo "$n / ($t1 - $t0)" | bc -l)
peer=$(echo "$n / ($t2 - $t1)" | bc -l)
printf "  monitor: %d of %d records, %10.0f records/s   xxd: %10.0f records/s   ratio %.2f\n" \
  "$got" "$n" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
[ "$got" -eq "$n" ] || echo "  (records were dropped!)"
diff <(sed -n 's/^prof-event //p' "$work/out.txt") "$work/xxd.txt" >/dev/null || echo "  (monitor output differs from xxd)"
[ "$(echo "$ours >= 100000" | bc -l)" = 1 ] && echo "  aim (100000 records/s): met" || echo "  aim (100000 records/s): not met"
