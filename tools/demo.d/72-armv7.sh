#!/usr/bin/env bash
# ARMv7-A/R core debug: a simulated probe whose chip has an ARMv7-A core behind its APB-AP.
# probectl halts the core, reads registers through instruction transfer (the PC, CPSR, a
# banked FIQ register, SCTLR), loads a few ARM instructions through the core, steps them, and
# stops on a hardware breakpoint and a write watchpoint, showing the status at each stop.
# $1 is the release build directory.
. "$(dirname "${BASH_SOURCE[0]}")/probe_demo.inc"
probe_demo_one_chip armv7ar-core
run() { echo "\$ probectl core $*"; "$ctl" "127.0.0.1:$dev" core "$@" 2>&1 | sed 's/^/   /'; }

echo "-- probesim listening: $ports"
echo "-- the core spins at 0x8000 in SVC mode; halt it and look at its registers"
run status halt status reg 15 reg 25 reg 0x0D00000D reg 0x80000010
# 0x9000: NOP; ADD r2,r2,#1; STR r2,[r3]; B .
echo "-- load a few instructions through the core and step them"
run halt write 0x9000 00f020e3012082e2002083e5feffffea \
    reg 15 0x9000 reg 2 41 reg 3 0x20000 step status reg 15 step reg 15 reg 2
echo "-- a hardware breakpoint on the store, then run into it"
run halt reg 15 0x9000 bp 0x9008 resume status reg 15 unbp 1
echo "-- a write watchpoint on the stored word"
run halt reg 15 0x9000 wp 0x20000 4 1 resume status reg 15 read 0x20000 4 unwp 0
echo "-- run on: the core spins on its branch"
run halt resume status
