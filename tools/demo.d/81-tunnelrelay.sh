#!/usr/bin/env bash
# tunnelrelay: the service manager (systemd-socket-activate) hands it the "notify", "socks"
# and "ctrl" sockets; a host attaches over ctrl, a notify client hears it come online, a
# socat client's file crosses the splice to the host intact, and the host leaves again.
# $1 is the release build directory.
set -uo pipefail
build="$1"
relay="$build/services/relay/tunnelrelay"
command -v systemd-socket-activate >/dev/null && command -v socat >/dev/null || {
  echo "   (systemd-socket-activate or socat missing: run tools/deps.sh)"; exit 0; }
root="$(mktemp -d)"
socks="$(mktemp -d /tmp/relay-demo.XXXXXX)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$root" "$socks"' EXIT
mkdir -p "$root/etc/tunnelrelay"
# The entitlement policy admits the Python interpreter (host and notify client) and socat.
cat > "$root/etc/tunnelrelay/entitlements.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
 <key>$(readlink -f /usr/bin/python3)</key><dict><key>com.tavix.private.tunnelrelay.allowed</key><true/></dict>
 <key>$(readlink -f "$(command -v socat)")</key><dict><key>com.tavix.private.tunnelrelay.allowed</key><true/></dict>
</dict></plist>
PLIST
echo "\$ systemd-socket-activate -l notify -l socks -l ctrl --fdname=notify:socks:ctrl tunnelrelay"
ORVANE_ROOT="$root" systemd-socket-activate -E ORVANE_ROOT -l "$socks/notify" -l "$socks/socks" \
  -l "$socks/ctrl" --fdname=notify:socks:ctrl "$relay" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ -S "$socks/ctrl" ] && break; sleep 0.05; done
head -c 1048576 /dev/urandom > "$socks/payload"
/usr/bin/python3 - "$socks" <<'PY' &
import hashlib, plistlib, socket, struct, sys, threading, time
d = sys.argv[1]
def frame(o):
    b = plistlib.dumps(o, fmt=plistlib.FMT_BINARY); return struct.pack("=I", len(b)) + b
def exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b: raise EOFError
        out += b
    return out
def unix(name):
    s = socket.socket(socket.AF_UNIX); s.connect(d + "/" + name); return s
notify = unix("notify"); notify.sendall(frame({"Command": "RegisterNotify"}))
def watch():
    try:
        while True: print("   notify client: proxy state %d" % struct.unpack("=i", exact(notify, 4)))
    except (EOFError, OSError): pass
threading.Thread(target=watch, daemon=True).start()
time.sleep(0.3)
ctrl = unix("ctrl"); ctrl.sendall(b"BeginCtrl\0" + frame({"CtrlProtoVersion": 2}))
n, = struct.unpack("=I", exact(ctrl, 4)); reply = plistlib.loads(exact(ctrl, n))
print("   host: BeginCtrl reply %s" % {k: reply[k] for k in sorted(reply)})
exact(ctrl, 4)
data = socket.create_connection(("127.0.0.1", reply["ConnPort"])); data.sendall(b"HelloConn\0")
n, = struct.unpack("=I", exact(data, 4)); hello = plistlib.loads(exact(data, n))
print("   host: HelloConn reply %s" % {k: hello[k] for k in sorted(hello)})
got = b""
while True:
    b = data.recv(65536)
    if not b: break
    got += b
print("   host: received %d bytes, sha256 %s" % (len(got), hashlib.sha256(got).hexdigest()[:16]))
ctrl.shutdown(socket.SHUT_RDWR); ctrl.close()
time.sleep(0.3)
PY
host=$!
sleep 0.8
echo "\$ socat -u FILE:payload UNIX-CONNECT:socks"
socat -u FILE:"$socks/payload" UNIX-CONNECT:"$socks/socks"
wait "$host"
echo "   payload sha256 $(sha256sum "$socks/payload" | cut -c1-16)"
echo "\$ grep tunnelrelay /var/log/system.log"
grep -E 'got a ctrl|Beginning data exchange|EOF from' "$root/var/log/system.log" | sed 's/^[0-9.]* /   /'
