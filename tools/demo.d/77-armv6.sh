#!/usr/bin/env bash
# ARMv6 core debug over JTAG: a simulated probe whose chain holds one ARM11 TAP and no debug
# port. probectl explores the chain (the TAP's IDCODE makes the ARMv6 core), halts the core
# through the TAP's HALT instruction, reads registers through the instruction and data
# transfer scan chains, loads a few ARM instructions, stops on a software breakpoint and
# shows what this interface refuses (single step).
# $1 is the release build directory.
. "$(dirname "${BASH_SOURCE[0]}")/probe_demo.inc"
cat > "$root/scenario.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>probes</key><array>
    <dict><key>mode</key><integer>1</integer>
      <key>chips</key><array><dict><key>preset</key><string>arm11-core</string>
      </dict></array></dict>
  </array>
</dict></plist>
PLIST
probe_demo_start
source "$(dirname "$0")/expect.inc"
run() { echo "\$ probectl $*"; "$ctl" "127.0.0.1:$dev" "$@" 2>&1 | grep -v '^{' | sed 's/^/   /'; }

echo "-- probesim listening: $ports"
echo "-- the chain: one chip, kind 8 (an ARM11 TAP)"
run explore
echo "-- the core spins at 0x8000 in SVC mode; halt it and look at its registers"
run core status halt status reg 15 reg 25 reg 0x0D00000D reg 0x80000010
# 0x9000: NOP; ADD r2,r2,#1; STR r2,[r3]; B .
echo "-- load a few instructions, put a software breakpoint on the store and run into it"
run core halt write 0x9000 00f020e3012082e2002083e5feffffea \
    reg 15 0x9000 reg 2 41 reg 3 0x20000 sw 0x9008 4 resume status reg 15 reg 2 \
    unsw 0 read 0x9008 4
echo "-- run on from the store: the core spins on its branch; halted again it shows the stored word"
run core halt reg 15 0x9008 resume status halt reg 15 read 0x20000 4
echo "-- single step is not available through these scan chains (status 22, expected)"
echo "\$ probectl core halt step"
expect_status 22 "$ctl" "127.0.0.1:$dev" core halt step
demo_end
