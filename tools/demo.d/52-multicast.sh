#!/usr/bin/env bash
# blockcast multicast: one server streams a FAT32 image to a client that saves it, in a
# private network namespace (lo only, the group routed to lo), with 5 % of the datagrams
# dropped by nftables so that parity repair and the next pass show. $1 is the release build.
set -uo pipefail
build="$1"
bc="$build/imaging/restore/blockcast"
mk="$build/tests/support/imgfixture/img_mkimage"
if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
  echo "skipped: a network namespace needs root and unshare"; exit 0
fi
for t in socat mkfs.fat mcopy; do
  command -v "$t" >/dev/null || { echo "skipped: $t is not installed"; exit 0; }
done
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tmp/out"
truncate -s 40M "$root/tmp/fat.raw"
mkfs.fat -F 32 -n DEMO "$root/tmp/fat.raw" >/dev/null
head -c 3000000 /dev/urandom >"$root/tmp/data.bin"
mcopy -i "$root/tmp/fat.raw" "$root/tmp/data.bin" ::/data.bin
"$mk" --format PLIM "$root/tmp/fat.raw" "$root/tmp/fat.img" >/dev/null
cat >"$root/tmp/cfg.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Port</key><integer>7800</integer>
<key>Multicast Address</key><string>224.0.0.77</string>
<key>Data Rate</key><integer>20000000</integer>
</dict></plist>
PLIST
export ORVANE_ROOT="$root" BC="$bc"
unshare -n bash -c '
  ip link set lo up; ip route add 224.0.0.0/4 dev lo
  loss=""
  if command -v nft >/dev/null; then
    nft add table inet demo && nft add chain inet demo out "{ type filter hook output priority 0; }" &&
    nft add rule inet demo out meta l4proto udp numgen random mod 100 "<" 5 drop && loss=" (5 % of datagrams dropped)"
  fi
  echo "\$ blockcast restore --source blockcast://127.0.0.1:7800/ --file /tmp/out/ --puppetstrings --debug$loss"
  "$BC" restore --source blockcast://127.0.0.1:7800/ --file /tmp/out/ --puppetstrings --debug \
      --timeout 20 >"$ORVANE_ROOT/client.log" 2>&1 &
  client=$!
  for i in $(seq 100); do grep -q ":1E78 00000000:0000 0A" /proc/net/tcp && break; sleep 0.05; done
  socat TCP-LISTEN:12345,reuseaddr TCP:127.0.0.1:7800 & relay=$!
  sleep 0.2
  echo "\$ blockcast server --source /tmp/fat.img --config /tmp/cfg.plist --puppetstrings"
  "$BC" server --source /tmp/fat.img --config /tmp/cfg.plist --puppetstrings >"$ORVANE_ROOT/server.log" 2>&1 &
  server=$!
  wait $client; echo "   client exit status $?"
  kill $server $relay 2>/dev/null; wait 2>/dev/null
  echo "-- server status lines"
  grep -E "^XSTA|Exiting" "$ORVANE_ROOT/server.log" | sed "s/^/   /"
  echo "-- client (parity repairs counted, not listed)"
  echo "   $(grep -c "forward error correction" "$ORVANE_ROOT/client.log") packets rebuilt from parity"
  grep -E "^XSTA|^PSTP|Successfully|Missing a total" "$ORVANE_ROOT/client.log" | sed "s/^/   /"
'
cmp "$root/tmp/fat.img" "$root/tmp/out/fat.img" && echo "-- cmp: the saved image equals the served one"
