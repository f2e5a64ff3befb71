#!/usr/bin/env bash
# Probe client library: a simulated debug probe behind a probe map server, reached by
# probectl: the probe list, a connection, the chain, target memory, the ROM-table walk, an
# EEPROM variable and the log files the library kept. $1 is the release build directory.
. "$(dirname "${BASH_SOURCE[0]}")/probe_demo.inc"
mkdir -p "$root/ee"
cat > "$root/scenario.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>ports</key><dict><key>map</key><integer>0</integer></dict>
  <key>probes</key><array>
    <dict><key>type</key><integer>6</integer><key>serial</key><integer>18</integer>
      <key>serial-hi</key><integer>52</integer><key>firmware</key><integer>33283</integer>
      <key>eeprom-dir</key><string>$root/ee</string>
      <key>chips</key><array><dict><key>preset</key><string>apb-first</string></dict></array></dict>
    <dict><key>type</key><integer>1</integer><key>serial</key><integer>42</integer>
      <key>busy</key><true/></dict>
  </array>
</dict></plist>
PLIST
probe_demo_start
map=$(sed 's/.*map=\([0-9]*\).*/\1/' <<<"$ports")
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export ORVANE_PROBE_MAP_PORT="$map" ORVANE_PROBE_DAEMON_PORT="$closed"
run() { echo "\$ probectl $*"; "$ctl" "$@" 2>&1 | sed 's/^/   /'; }

echo "-- probesim listening: $ports"
run 127.0.0.1 list
run --log-dir /logs 127.0.0.1:340012 connect
run --log-dir /logs 127.0.0.1:340012 explore
run --log-dir /logs 127.0.0.1:340012 memory write 0x20000000 48656c6c6f2c2070726f626521
run --log-dir /logs 127.0.0.1:340012 memory read 0x20000000 13 1
run --log-dir /logs 127.0.0.1:340012 romtable
run --log-dir /logs 127.0.0.1:340012 eeprom 0 set board rev7
run --log-dir /logs 127.0.0.1:340012 eeprom 0 list
echo "-- the busy probe, without a kick"
run --log-dir /logs 127.0.0.1:ZandorSWD connect
echo "-- the same probe, taking it over (flags 0x2 kick, 0x4 never prompt)"
run --log-dir /logs --flags 6 127.0.0.1:ZandorSWD connect
echo "-- log files in the device directory's /logs"
ls "$root/logs" | sed 's/^/   /'
