#!/usr/bin/env bash
# ARMv8 core debug: a simulated probe whose chip has an ARMv8-A core (with its cross-trigger
# interface) behind the APB-AP. probectl halts the core through the CTI, reads the restart
# address, the saved program status, general and system registers by executing instructions
# in debug state, loads a few A64 instructions through the core, steps them, and stops on a
# hardware breakpoint, a write watchpoint and a software breakpoint (HLT), showing the status
# at each stop. $1 is the release build directory.
. "$(dirname "${BASH_SOURCE[0]}")/probe_demo.inc"
probe_demo_one_chip armv8-core
run() { echo "\$ probectl core $*"; "$ctl" "127.0.0.1:$dev" core "$@" 2>&1 | sed 's/^/   /'; }

echo "-- probesim listening: $ports"
echo "-- the core spins at 0x8000 at EL1; halt it and look at DLR_EL0, DSPSR_EL0, SP, SCTLR_EL1"
run status halt status reg 0x20 reg 0x21 reg 31 reg 0x50181000
# 0x9000: NOP; MOVZ X2,#7; STR W2,[X3]; B .
echo "-- load a few A64 instructions through the core and step them"
run halt write 0x9000 1f2003d5e20080d2620000b900000014 \
    reg 0x20 0x9000 reg 3 0x20000 step status reg 0x20 step reg 0x20 reg 2
echo "-- a hardware breakpoint on the store, then run into it"
run halt reg 0x20 0x9000 bp 0x9008 resume status reg 0x20 unbp 0
echo "-- a write watchpoint on the stored word"
run halt reg 0x20 0x9000 wp 0x20000 4 1 resume status reg 0x20 unwp 0
echo "-- a software breakpoint: HLT #0 swapped into memory, hit, and taken out again"
run halt reg 0x20 0x9000 sw 0x9008 4 read 0x9008 4 resume status reg 0x20 unsw 0 read 0x9008 4
echo "-- run on: the store completes and the core spins on its branch"
run halt reg 0x20 0x9000 resume status halt reg 0x20 read 0x20000 4 resume
