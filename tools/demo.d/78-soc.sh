#!/usr/bin/env bash
# The SoC object: a simulated probe whose Cortex-M4F part has its AHB-AP at select 0, so the
# exploration identifies it as a known SoC and instantiates its CPU at the system control
# space instead of walking the ROM table. probectl then drives the core through the SoC
# object in each queue mode: on the calling thread (0), on the connection's serial queue
# with the caller waiting (1), and queued without waiting (2), where only calls that hand
# something back through their arguments wait. $1 is the release build directory.
. "$(dirname "${BASH_SOURCE[0]}")/probe_demo.inc"
probe_demo_one_chip cortex-m-core '<key>cpuid</key><integer>1091551809</integer><key>ahb-first</key><true/>'

echo "-- probesim listening: $ports"
echo "\$ probectl explore"
"$ctl" "127.0.0.1:$dev" explore 2>&1 | sed 's/^/   /'
for mode in 0 1 2; do
  echo "-- queue mode $mode: halt, load NOP; NOP, step, two breakpoints, read back"
  echo "\$ probectl --queue-mode $mode core halt write 0x100 00bf00bf reg 15 0x100 step reg 15 bp 0x104 bp 0x106 unbp 0 unbp 1 read 0x100 4 status"
  "$ctl" --queue-mode "$mode" "127.0.0.1:$dev" core halt write 0x100 00bf00bf reg 15 0x100 \
      step reg 15 bp 0x104 bp 0x106 unbp 0 unbp 1 read 0x100 4 status 2>&1 | sed 's/^/   /'
done
echo "(in mode 2 the second breakpoint's slot number is not seen: the call did not wait)"
