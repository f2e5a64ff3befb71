#!/usr/bin/env bash
# Flash programming through a plug-in bundle: a simulated probe whose chip is an STM32F4
# part with its flash controller. probehost finds wireprog-a in the plug-in directory by SoC
# name, runs preflash, eraseflash, writeflash, readflash and postflash on a random image of
# odd length, and the read-back is compared with the image. A second part with a protected
# sector shows a failed run. $1 is the build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
sim="$build/devices/probesim/probesim"
host="$build/tests/support/probehost/probehost"
root="$(mktemp -d)"
simpid=""
trap '[ -n "$simpid" ] && kill "$simpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$root"' EXIT
plugins="$root/usr/local/share/zandor/swdflashplugins"
mkdir -p "$plugins"
for b in wireprog-a wireprog-b wireprog-c wireprog-d; do ln -s "$build/probe/flashers/$b.plugin" "$plugins/$b.plugin"; done
export ORVANE_ROOT="$root"

start_sim() {  # $1: extra chip keys
  cat > "$root/scenario.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>probes</key><array>
    <dict><key>chips</key><array><dict><key>preset</key><string>stm32</string>
      <key>family</key><string>f2</string><key>dev-id</key><integer>1043</integer>
      <key>flash-size</key><integer>262144</integer>$1</dict></array></dict>
  </array>
</dict></plist>
PLIST
  rm -f "$root/ready"
  "$sim" "$root/scenario.plist" "$root/ready" & simpid=$!
  for _ in $(seq 100); do [ -e "$root/ready" ] && break; sleep 0.05; done
  read -r ports < "$root/ready"
  dev=$(sed 's/.*device0=\([0-9]*\).*/\1/' <<<"$ports")
}

echo "-- plug-in directory:"
ls "$plugins" | sed 's/^/   /'
head -c 5001 /dev/urandom > "$root/image.bin"
start_sim ""
echo "-- probesim listening: $ports"
echo "\$ probehost --soc stm32f4 --addr 0x08004000 --image image.bin (5001 bytes)"
"$host" --probe "127.0.0.1:$dev" --soc stm32f4 --addr 0x08004000 --image "$root/image.bin" \
  --readback "$root/back.bin" 2>/dev/null | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
cmp "$root/image.bin" "$root/back.bin" && echo "-- the flash reads back as the image"
kill "$simpid"; wait "$simpid" 2>/dev/null; simpid=""

echo "-- the same image on a part whose sector 1 is write-protected"
start_sim "<key>wrp</key><integer>2</integer>"
"$host" --probe "127.0.0.1:$dev" --aod 1 --preflash-type 1 --addr 0x08004000 --image "$root/image.bin" \
  2>/dev/null | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
