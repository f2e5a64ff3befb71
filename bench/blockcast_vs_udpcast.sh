#!/usr/bin/env bash
# blockcast multicast beside udpcast (udp-sender/udp-receiver) over loopback in a private
# network namespace: one image (BENCH_MIB, default 1024 MiB) at each rate of BENCH_RATES
# (MB/s) with 0 %, 1 % and 5 % of the datagrams dropped by nftables. Prints the time to a
# verified copy for both and their throughput ratio (aim: blockcast >= 1.0x with repair), the
# achieved rate of the first lossless pass against "Data Rate" (bytes on the wire counted by
# an nftables counter over a window of BENCH_WINDOW seconds, default 10, inside the first
# pass; aim within 2 %), and payload mode (the image over the control connection) beside
# socat piping the same file. BENCH_LOSSES (default "0 1 5") picks the loss rows,
# BENCH_CLIENT_ARGS adds client options (for instance "--buffersize 16384") and BENCH_PEERS=0
# leaves udpcast out; BENCH_KEEP_LOGS names a directory that keeps the client logs.
# $1: the build directory (default build/release). Needs root.
set -uo pipefail
build="${1:-build/release}"
bc="$(realpath "$build")/imaging/restore/blockcast"
mk="$(realpath "$build")/tests/support/imgfixture/img_mkimage"
mib="${BENCH_MIB:-1024}"
rates="${BENCH_RATES:-100 200 400}"
for t in unshare socat udp-sender udp-receiver nft mkfs.fat; do
  command -v "$t" >/dev/null || { echo "missing $t (tools/deps.sh installs it)"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespace)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
truncate -s "${mib}M" "$work/vol.raw"
mkfs.fat -F 32 "$work/vol.raw" >/dev/null
head -c $((mib * 1024 * 1024 * 9 / 10)) /dev/urandom >"$work/fill.bin"
mcopy -i "$work/vol.raw" "$work/fill.bin" ::/fill.bin
rm "$work/fill.bin"
"$mk" --format PLRW "$work/vol.raw" "$work/img" >/dev/null
size=$(stat -c %s "$work/img")
export BC="$bc" WORK="$work" SIZE="$size" RATES="$rates" LOSSES="${BENCH_LOSSES:-0 1 5}"
export CLIENT_ARGS="${BENCH_CLIENT_ARGS:-}" PEERS="${BENCH_PEERS:-1}" KEEP_LOGS="${BENCH_KEEP_LOGS:-}"
unshare -n bash ${BENCH_TRACE:+-x} <<'INNER'
set -uo pipefail
ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo
now() { date +%s.%N; }
loss() {
  nft delete table inet bench 2>/dev/null
  [ "$1" = 0 ] && return
  nft add table inet bench
  nft add chain inet bench out '{ type filter hook output priority 0; }'
  nft add rule inet bench out meta l4proto udp numgen random mod 100 '<' "$1" drop
}
listening() { for i in $(seq 200); do grep -q ":$(printf %04X "$1") 00000000:0000 0A" /proc/net/tcp && return; sleep 0.05; done; }
blockcast_run() {  # rate_bytes address -> seconds
  local rate=$1 addr=$2
  rm -rf "$WORK/out"; mkdir -p "$WORK/out"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>Port</key><integer>7800</integer><key>Multicast Address</key><string>%s</string><key>Data Rate</key><integer>%s</integer></dict></plist>' "$addr" "$rate" >"$WORK/cfg.plist"
  local extra=()
  [ -z "$addr" ] && extra=(--expectedhash "$(sha1sum "$WORK/img" | cut -c1-40)")
  local t0; t0=$(now)
  "$BC" restore --source blockcast://127.0.0.1:7800/ --file "$WORK/out/" --timeout 30 "${extra[@]}" $CLIENT_ARGS >"$WORK/client.log" 2>&1 &
  local c=$!
  listening 7800
  socat TCP-LISTEN:12345,reuseaddr,nodelay TCP:127.0.0.1:7800,nodelay & local r=$!
  "$BC" server --source "$WORK/img" --config "$WORK/cfg.plist" >"$WORK/server.log" 2>&1 & local s=$!
  wait $c; local rc=$?
  local t1; t1=$(now)
  kill $s $r 2>/dev/null; wait $s $r 2>/dev/null
  if [ $rc = 0 ] && ! cmp -s "$WORK/img" "$WORK/out/img"; then
    rc=99
    cmp "$WORK/img" "$WORK/out/img" | head -1 >&2
    tail -3 "$WORK/client.log" >&2
  fi
  [ -n "$KEEP_LOGS" ] && cp "$WORK/client.log" "$KEEP_LOGS/client.$(date +%s%N).log"
  [ $rc != 0 ] && [ $rc != 99 ] && grep -E "XSTA.fail|failed" "$WORK/client.log" | head -2 >&2
  [ $rc = 0 ] && echo "$t1 - $t0" | bc -l || echo "fail($rc)"
}
udpcast_run() {  # rate_bytes -> seconds
  local rate=$1
  rm -f "$WORK/udp.out"
  local t0; t0=$(now)
  timeout "${BENCH_PEER_TIMEOUT:-300}" udp-receiver --file "$WORK/udp.out" --interface lo --nokbd --portbase 9000 >/dev/null 2>&1 & local rcv=$!
  timeout "${BENCH_PEER_TIMEOUT:-300}" udp-sender --file "$WORK/img" --interface lo --nokbd --min-receivers 1 --portbase 9000 \
    --max-bitrate "$((rate * 8 / 1000000))m" --fec 8x4/100 --mcast-data-address 224.0.0.88 >/dev/null 2>&1 & local snd=$!
  wait $rcv; local rc=$?
  local t1; t1=$(now)
  kill $snd 2>/dev/null; wait $snd 2>/dev/null
  cmp -s "$WORK/img" "$WORK/udp.out" || rc=99
  [ $rc = 0 ] && echo "$t1 - $t0" | bc -l || echo "fail($rc)"
}
printf "%-8s %-5s %12s %12s %8s\n" "MB/s" "loss" "blockcast s" "udpcast s" "ratio"
for rate in $RATES; do
  for l in $LOSSES; do
    loss $l
    b=$(blockcast_run $((rate * 1000000)) 224.0.0.77)
    u="-"
    [ "$PEERS" = 1 ] && u=$(udpcast_run $((rate * 1000000)))
    ratio="-"
    case "$b$u" in *fail*|*-) ;; *) ratio=$(printf "%.2fx" "$(echo "$u / $b" | bc -l)") ;; esac
    printf "%-8s %-5s %12.12s %12.12s %8s\n" "$rate" "$l%" "$b" "$u" "$ratio"
  done
done
loss 0
rate=$(echo $RATES | awk '{print $1}')
b=$(blockcast_run $((rate * 1000000)) 224.0.0.77)
echo "whole copy at \"Data Rate\" ${rate} MB/s: $(echo "$SIZE / $b / 1000000" | bc -l | cut -c1-6) MB/s (including set-up and verify)"
# The sender's pacing: datagram bytes (UDP payload: header and image data, as "Data Rate"
# counts them) over a window inside the first pass, read from an nftables counter.
meter() {
  nft list chain inet ratemeter out | awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "bytes") print $(i + 1) }'
}
# The window must lie inside the first pass: at most the pass time less a second.
window="${BENCH_WINDOW:-10}"
pass_s=$(( SIZE / (rate * 1000000) ))
[ "$pass_s" -le "$window" ] && window=$(( pass_s > 2 ? pass_s - 1 : 1 ))
nft add table inet ratemeter
nft add chain inet ratemeter out '{ type filter hook output priority 0; }'
nft add rule inet ratemeter out ip daddr 224.0.0.77 udp dport 7800 counter
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>Port</key><integer>7800</integer><key>Multicast Address</key><string>224.0.0.77</string><key>Data Rate</key><integer>%s</integer></dict></plist>' "$((rate * 1000000))" >"$WORK/cfg.plist"
rm -rf "$WORK/out"; mkdir -p "$WORK/out"
"$BC" restore --source blockcast://127.0.0.1:7800/ --file "$WORK/out/" --timeout 30 >/dev/null 2>&1 & c=$!
listening 7800
socat TCP-LISTEN:12345,reuseaddr,nodelay TCP:127.0.0.1:7800,nodelay & r=$!
"$BC" server --source "$WORK/img" --config "$WORK/cfg.plist" --puppetstrings >"$WORK/server.log" 2>&1 & s=$!
for i in $(seq 400); do grep -q "pass 1" "$WORK/server.log" && break; sleep 0.05; done
sleep 0.5
b0=$(meter); t0=$(now)
sleep "$window"
b1=$(meter); t1=$(now)
wait $c
kill $s $r 2>/dev/null; wait $s $r 2>/dev/null
nft delete table inet ratemeter
packets=$(( (b1 - b0) / 1494 ))  # 1466-byte datagrams plus 28 bytes of IP and UDP headers
achieved=$(echo "$packets * 1466 / ($t1 - $t0)" | bc -l)
echo "achieved rate over $window s of pass 1: $(echo "$achieved / 1000000" | bc -l | cut -c1-7) MB/s against \"Data Rate\" $rate MB/s ($(echo "($achieved / ($rate * 1000000) - 1) * 100" | bc -l | cut -c1-6) %)"
p=$(blockcast_run 1 "")
t0=$(now)
socat -u FILE:"$WORK/img" TCP-LISTEN:9100,reuseaddr & s=$!
sleep 0.2
socat -u TCP:127.0.0.1:9100 CREATE:"$WORK/socat.out"
t1=$(now); wait $s
echo "payload mode: blockcast $p s, socat $(echo "$t1 - $t0" | bc -l | cut -c1-6) s"
INNER
