#!/usr/bin/env bash
# pairtestd as a service: the service manager (systemd-socket-activate) hands it the socket
# "com.tavix.pairtestd"; a diagnostics client sends a message to the paired phone and gets
# the phone's answer, and the phone wakes the watch while it is locked and then unlocked.
# $1 is the release build directory.
set -uo pipefail
build="$1"
daemon="$build/services/diagnostics/pairtestd"
command -v systemd-socket-activate >/dev/null || {
  echo "   (systemd-socket-activate missing: run tools/deps.sh)"; exit 0; }
root="$(mktemp -d)"
sock="$(mktemp -d /tmp/pairtestd-demo.XXXXXX)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$root" "$sock"' EXIT
mkdir -p "$root/etc/pairtestd" "$root/var/keybag" "$root/var/run/services" "$root/var/log"
# The entitlement policy admits the Python interpreter as the local diagnostics client.
cat > "$root/etc/pairtestd/entitlements.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$(readlink -f /usr/bin/python3)</key>
 <dict><key>com.tavix.pairtestd.client</key><true/></dict></dict></plist>
PLIST
echo 1 > "$root/var/keybag/lock_state"
/usr/bin/python3 - "$root" "$sock" "$daemon" <<'PY'
import os, plistlib, socket, struct, subprocess, sys, time
root, sock, daemon = sys.argv[1:4]
def pkt(o):
    b = plistlib.dumps(o, fmt=plistlib.FMT_BINARY); return struct.pack(">I", len(b)) + b
def read(s):
    s.settimeout(10); d = s.recv(1 << 20); return plistlib.loads(d[4:])
phone_l = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
phone_l.bind(root + "/var/run/services/com.tavix.private.pqj.diagnostics"); phone_l.listen(1)
print("$ systemd-socket-activate --seqpacket -l pairtestd --fdname=com.tavix.pairtestd pairtestd")
proc = subprocess.Popen(["systemd-socket-activate", "--seqpacket", "-E", "ORVANE_ROOT", "-l", sock + "/listen",
                         "--fdname=com.tavix.pairtestd", daemon], env=dict(os.environ, ORVANE_ROOT=root),
                        stderr=open(sock + "/log", "w"))
try:
    while not os.path.exists(sock + "/listen"): time.sleep(0.02)
    # The activator starts the daemon at the first connection; the daemon then reaches the phone.
    for _ in range(200):  # the activator binds the path before it listens
        client = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            client.connect(sock + "/listen"); break
        except ConnectionRefusedError:
            client.close(); time.sleep(0.02)
    phone_l.settimeout(10)
    phone, _ = phone_l.accept()
    client.sendall(pkt({"call": "sendMessage", "serial": 1, "messageName": "runBatteryTest", "expectsResponse": True}))
    sent = read(phone)
    o = sent["options"]
    print("   phone <- %s as %s (time-out %gs, priority %d)" % (sent["message"]["messageName"], sent["identifier"],
                                                             o["timeout"], o["priority"]))
    phone.sendall(pkt({"op": "didSend", "identifier": sent["identifier"], "success": True}))
    phone.sendall(pkt({"op": "incoming", "incomingResponseIdentifier": sent["identifier"],
                       "message": {"messageName": "batteryTestPassed", "data": {"cycles": 412}}}))
    r = read(client)
    print("   client <- answer: success %s, %s %s" % (r["success"], r["messageName"], r["data"]))
    for state in (1, 0):
        with open(root + "/var/keybag/lock_state", "w") as f: f.write("%d\n" % state)
        phone.sendall(pkt({"op": "incoming", "message": {"messageName": "wakeDevice"},
                           "outgoingResponseIdentifier": "PH-%d" % state, "expectsPeerResponse": True}))
        a = read(phone)
        print("   key bag %d: phone <- %s (answering %s)" % (state, a["message"]["messageName"],
                                                          a["options"]["peerResponseIdentifier"]))
    try:
        print("   launched: " + open(root + "/var/log/modal_launches").read().strip())
    except FileNotFoundError:
        print("   launched: nothing")
finally:
    proc.kill(); proc.wait()
print("   daemon log:")
for line in open(sock + "/log"):
    print("     " + line.rstrip()[:150])
PY
