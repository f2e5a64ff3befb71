"""Helpers for the multicast end-to-end tests of blockcast.

- enter_network_namespace(): re-runs the calling script in a private network namespace
  (lo up, 224.0.0.0/4 routed to lo); returns False with a reason when none can be made.
- ControlPeer: a control-channel peer speaking plistlib, as the server (it connects to the
  client's listener) or as a client (it listens where the server connects), for hostile and
  unusual messages.
- Stream helpers: the datagram header, the stream metadata form, and read_capture(), which
  reads a tshark capture and recomputes every parity packet.
"""
import gzip
import hashlib
import os
import plistlib
import plistxml
import socket
import struct
import subprocess
import sys
import time
import zlib

PAYLOAD = 1450
HEADER = 16
STRIDE = 40
PER_FEC = 25


def enter_network_namespace():
    """Re-executes this script under `unshare -n` once. Inside, brings lo up and routes the
    multicast range to it. Returns (True, "") inside a namespace, or (False, reason)."""
    if os.environ.get("ORVANE_MCAST_NETNS") == "1":
        cmds = [["ip", "link", "set", "lo", "up"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]]
        for c in cmds:
            r = subprocess.run(c, capture_output=True, text=True)
            if r.returncode != 0:
                return False, "%s: %s" % (" ".join(c), r.stderr.strip())
        return True, ""
    if os.geteuid() != 0:
        return False, "network namespaces need root"
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return False, "unshare -n failed: %s" % probe.stderr.strip()
    env = dict(os.environ, ORVANE_MCAST_NETNS="1")
    r = subprocess.run(["unshare", "-n", sys.executable] + sys.argv, env=env)
    sys.exit(r.returncode)


def wait_listening(port, timeout=20):
    """Waits until a TCP socket listens on `port` in this namespace (without connecting,
    which would take the listener's one connection)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                    return True
        time.sleep(0.02)
    return False


def header(offset, kind, stream_id):
    return struct.pack(">QIHH", offset, kind, stream_id, 0)


def parse_header(b):
    return struct.unpack(">QIHH", b[:HEADER])


def group_members(size, offset):
    if offset >= size:
        return 0
    packets = (size - offset + PAYLOAD - 1) // PAYLOAD
    return min(PER_FEC, (packets + STRIDE - 1) // STRIDE)


def xor(a, b):
    n = max(len(a), len(b))
    a = a.ljust(n, b"\0")
    b = b.ljust(n, b"\0")
    return bytes(x ^ y for x, y in zip(a, b))


def metadata_bytes(image_size, chunks=(), filesystems=None):
    """The serialized stream metadata: gzip of the XML dictionary."""
    d = {"Image Size": image_size,
         "Chunks": [zlib.compress(struct.pack(">QI", off, len(b)) + b) for off, b in chunks]}
    if filesystems is not None:
        d["Filesystems"] = filesystems
    return gzip.compress(plistxml.dumps(d, fmt=plistlib.FMT_XML), mtime=0)


def read_message(sock, limit=1 << 24):
    buf = b""
    while True:
        b = sock.recv(1024)
        if not b:
            return None
        buf += b
        if buf.rstrip().endswith(b"</plist>"):
            try:
                return plistlib.loads(buf)
            except Exception:
                pass
        if len(buf) > limit:
            return None


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        b = sock.recv(min(65536, n - len(buf)))
        if not b:
            break
        buf += b
    return buf


class ControlPeer:
    """Connects to a client's control listener (as the server would)."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=timeout)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def request(self):
        return read_message(self.sock)

    def send(self, obj_or_bytes):
        b = obj_or_bytes if isinstance(obj_or_bytes, bytes) else \
            plistxml.dumps(obj_or_bytes, fmt=plistlib.FMT_XML)
        self.sock.sendall(b)

    def close(self):
        self.sock.close()


def initiate_reply(stream_id, size, meta, group=None, port=7800, max_retry=1 << 20,
                   image_name="peer.img", extra=None):
    payload = {"Port": port, "Size": size}
    if group:
        payload.update({"Family": 2, "Address": group})
    d = {"Version": 1, "Payload": payload, "Stream ID": stream_id,
         "Packet Payload Size": PAYLOAD, "Packets Per FEC": PER_FEC,
         "FEC Slice Stride": STRIDE, "Max Retry": max_retry, "UUID": "0" * 36,
         "Image Name": image_name, "DNS Service Discovery Status": False}
    if meta is not None:
        d["Metadata"] = {"Port": port, "Size": len(meta),
                         "Checksum": hashlib.sha1(meta).digest()}
    if extra:
        d.update(extra)
    return d


def multicast_sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return s


def read_capture(path, port):
    """Datagrams to `port` in a capture, as (header tuple, payload bytes, datagram length)."""
    r = subprocess.run(["tshark", "-r", path, "-Y", "udp.dstport==%d" % port, "-T", "fields",
                        "-e", "udp.payload"], capture_output=True, text=True, check=True)
    out = []
    for line in r.stdout.split():
        b = bytes.fromhex(line.replace(":", ""))
        out.append((parse_header(b), b[HEADER:], len(b)))
    return out


def check_parity(datagrams, size):
    """Recomputes the parity of the first pass. Returns (data count, parity list) and raises
    AssertionError on any mismatch."""
    data, parity = {}, []
    for (off, kind, _sid, _r), payload, _n in datagrams:
        if kind == 0:
            if off in data:
                break  # the next pass
            data[off] = payload
        else:
            parity.append((off, kind, payload))
            if kind == 3:
                break
    for off, kind, payload in parity:
        acc = b"\0" * PAYLOAD
        for k in range(group_members(size, off)):
            acc = xor(acc, data[off + k * STRIDE * PAYLOAD])
        if acc != payload:
            raise AssertionError("parity at %d does not match its group" % off)
    return len(data), parity
