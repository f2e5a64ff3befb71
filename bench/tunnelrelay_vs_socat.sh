#!/usr/bin/env bash
# tunnelrelay's splice beside a socat relay (TCP-LISTEN,fork to TCP) and a direct loopback
# connection: 1 GiB sent from clients to a sink on the host side, over 1, 8 and 64 streams at
# once, and the time from a socks connect to the first byte from the host. Prints MiB/s and
# the ratio to socat (the aim is at least 0.8 per stream).
# Usage: bench/tunnelrelay_vs_socat.sh [release build dir] [MiB] (default build/release, 1024)
set -uo pipefail
build="${1:-build/release}"
mib="${2:-1024}"
relay="$build/services/relay/tunnelrelay"
[ -x "$relay" ] || { echo "missing $relay (build the release preset first)"; exit 1; }
command -v socat >/dev/null || { echo "socat is needed"; exit 1; }
command -v systemd-socket-activate >/dev/null || { echo "systemd-socket-activate is needed"; exit 1; }
exec python3 - "$relay" "$mib" "$(cd "$(dirname "$0")/.." && pwd)" <<'PY'
import os, plistlib, shutil, socket, struct, subprocess, sys, tempfile, threading, time

relay_bin, mib, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, os.path.join(source, "tests", "support"))
import plistxml  # noqa: E402
total = mib << 20
chunk = bytes(1 << 20)
work = tempfile.mkdtemp(prefix="relay-bench-")
procs = []


def frame(obj):
    body = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY)
    return struct.pack("=I", len(body)) + body


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError
        out += b
    return out


def drain(s):
    buf = bytearray(1 << 20)
    n = 0
    while True:
        k = s.recv_into(buf)
        if not k:
            break
        n += k
    s.close()
    return n


def send(s, nbytes):
    left = nbytes
    view = memoryview(chunk)
    while left:
        k = min(left, len(chunk))
        s.sendall(view[:k])
        left -= k
    s.shutdown(socket.SHUT_WR)
    while s.recv(1 << 16):
        pass
    s.close()


def tcp_sink():
    """A TCP sink on 127.0.0.1 draining every connection."""
    l = socket.socket()
    l.bind(("127.0.0.1", 0))
    l.listen(128)

    def run():
        while True:
            c, _ = l.accept()
            threading.Thread(target=drain, args=(c,), daemon=True).start()
    threading.Thread(target=run, daemon=True).start()
    return l.getsockname()[1]


def run_streams(connect, streams):
    per = total // streams
    socks = [connect() for _ in range(streams)]
    start = time.time()
    ts = [threading.Thread(target=send, args=(s, per)) for s in socks]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return (per * streams / (1 << 20)) / (time.time() - start)


# The relay, started by the socket activator, with a host that drains its data connections.
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "etc/tunnelrelay"))
with open(os.path.join(root, "etc/tunnelrelay/entitlements.plist"), "wb") as f:
    plistxml.dump({os.path.realpath(sys.executable): {"com.tavix.private.tunnelrelay.allowed": True}}, f)
paths = {n: os.path.join(work, n) for n in ("notify", "socks", "ctrl")}
args = ["systemd-socket-activate", "-E", "ORVANE_ROOT"]
for n in ("notify", "socks", "ctrl"):
    args += ["-l", paths[n]]
procs.append(subprocess.Popen(args + ["--fdname=notify:socks:ctrl", relay_bin],
                              env=dict(os.environ, ORVANE_ROOT=root),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
while not all(os.path.exists(p) for p in paths.values()):
    time.sleep(0.02)
for _ in range(500):  # the activator binds each path before it listens
    ctrl = socket.socket(socket.AF_UNIX)
    try:
        ctrl.connect(paths["ctrl"])
        break
    except ConnectionRefusedError:
        ctrl.close()
        time.sleep(0.02)
ctrl.sendall(b"BeginCtrl\0" + frame({"CtrlProtoVersion": 2}))
(n,) = struct.unpack("=I", recv_exact(ctrl, 4))
port = plistlib.loads(recv_exact(ctrl, n))["ConnPort"]
first_byte = [False]


def data_conn():
    d = socket.create_connection(("127.0.0.1", port))
    d.sendall(b"HelloConn\0")
    (k,) = struct.unpack("=I", recv_exact(d, 4))
    recv_exact(d, k)
    if first_byte[0]:
        d.sendall(b"!")
    drain(d)


def host():
    try:
        while True:
            recv_exact(ctrl, 4)
            threading.Thread(target=data_conn, daemon=True).start()
    except (EOFError, OSError):
        pass
threading.Thread(target=host, daemon=True).start()


def relay_connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect(paths["socks"])
    return s


sink = tcp_sink()
with socket.socket() as p:
    p.bind(("127.0.0.1", 0))
    socat_port = p.getsockname()[1]
procs.append(subprocess.Popen(["socat", "TCP-LISTEN:%d,fork,reuseaddr,bind=127.0.0.1" % socat_port,
                               "TCP:127.0.0.1:%d" % sink], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL))
time.sleep(0.3)
try:
    print("%d MiB in total, client to host" % mib)
    for streams in (1, 8, 64):
        direct = run_streams(lambda: socket.create_connection(("127.0.0.1", sink)), streams)
        via_socat = run_streams(lambda: socket.create_connection(("127.0.0.1", socat_port)), streams)
        via_relay = run_streams(relay_connect, streams)
        print("%2d streams: direct %8.0f MiB/s, socat %8.0f MiB/s, tunnelrelay %8.0f MiB/s, ratio to socat %.2f"
              % (streams, direct, via_socat, via_relay, via_relay / via_socat))
    first_byte[0] = True
    times = []
    for _ in range(50):
        start = time.time()
        s = relay_connect()
        recv_exact(s, 1)
        times.append(time.time() - start)
        s.close()
    times.sort()
    print("socks connect to first byte: median %.2f ms, worst %.2f ms" % (times[25] * 1e3, times[-1] * 1e3))
finally:
    for p in procs:
        p.kill()
        p.wait()
    shutil.rmtree(work, True)
PY
