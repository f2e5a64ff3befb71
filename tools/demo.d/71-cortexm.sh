#!/usr/bin/env bash
# Cortex-M core debug: a simulated probe whose chip has a Cortex-M4F core model. probectl
# loads a few Thumb instructions through the core, halts it, steps, sets a breakpoint, a
# watchpoint and a software breakpoint, and shows what status the core reports at each
# stop. $1 is the release build directory.
. "$(dirname "${BASH_SOURCE[0]}")/probe_demo.inc"
probe_demo_one_chip cortex-m-core '<key>cpuid</key><integer>1091551809</integer>'
run() { echo "\$ probectl core $*"; "$ctl" "127.0.0.1:$dev" core "$@" 2>&1 | sed 's/^/   /'; }

echo "-- probesim listening: $ports"
# 0x100: NOP; NOP; STR r0,[r1]; BLX r3; B.W . ; 0x200: BKPT
run halt status \
    write 0x100 00bf00bf08609847fff7febf write 0x200 00be00bf \
    reg 15 0x100 reg 0 0xcafef00d reg 1 0x20000040 reg 3 0x201 \
    step step reg 15 status
echo "-- a hardware breakpoint on the store, then run into it"
run halt reg 15 0x100 bp 0x104 resume status reg 15 unbp 0
echo "-- a write watchpoint on the stored word"
run halt reg 15 0x100 wp 0x20000040 4 1 resume status reg 15 read 0x20000040 4 unwp 0
echo "-- BLX r3 into the BKPT at 0x200"
run halt reg 15 0x106 reg 3 0x201 resume status reg 15 reg 14
echo "-- a software breakpoint, then the core spinning on its B.W"
run halt reg 15 0x100 reg 3 0x109 sw 0x102 read 0x100 4 resume status reg 15 unsw 0 read 0x100 4 \
    resume status
