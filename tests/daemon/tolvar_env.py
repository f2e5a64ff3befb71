"""A simulated device for the restore daemon: lays out a device directory, starts `tolvar`
in it and talks the host protocol to it over 127.0.0.1."""
import os
import plistlib
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
TOLVAR = os.path.join(BUILD, "restore/daemon/tolvar")
PLUGIN = os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin.tolvar")


def plugin_variant(v):
    if v == 1:
        return PLUGIN
    return os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin_%d.tolvar" % v)
HERE = os.path.dirname(os.path.abspath(__file__))

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Device:
    def __init__(self, nvram=None, plugins=("demo.tolvar",), extra_files=None, fstab=True,
                 registry=True, bootargs=""):
        self.dir = tempfile.mkdtemp(prefix="tolvar-dev-")
        self.port = free_port()
        d = self.dir
        plugdir = os.path.join(d, "usr/libexec/tolvar/plugins")
        os.makedirs(plugdir)
        for p in plugins:
            name, variant = (p, 1) if isinstance(p, str) else p
            shutil.copy(plugin_variant(variant), os.path.join(plugdir, name))
        for rel, content in (extra_files or {}).items():
            p = os.path.join(d, rel.lstrip("/"))
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(content)
        os.makedirs(os.path.join(d, "usr/sbin"))
        # The device's nvram program, behind a wrapper that keeps a log of its calls.
        tool = os.path.join(d, "usr/sbin/nvram")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "$ORVANE_ROOT/nvram-calls.log"\nexec %s "$@"\n'
                    % os.path.join(BUILD, "platform/nvram/nvram"))
        os.chmod(tool, 0o755)
        # The device's power programs record the request in /power-requests.log.
        os.makedirs(os.path.join(d, "sbin"))
        for what in ("halt", "reboot"):
            os.symlink(os.path.join(BUILD, "platform/system", what), os.path.join(d, "sbin", what))
        if fstab:
            os.makedirs(os.path.join(d, "etc"))
            with open(os.path.join(d, "etc/fstab"), "w") as f:
                f.write("/dev/md0 / hfs ro 0 1\n")
        self.write_plist("nvram.plist", nvram or {})
        if registry:
            self.write_plist("registry.plist", {
                "resources": ["RgNVRAM"],
                "entries": [
                    {"class": "RgPlatformExpertDevice", "name": "device-tree",
                     "properties": {"RgPlatformSerialNumber": "FAKESERIAL01"},
                     "children": [
                         {"class": "RgDTEntry", "name": "options"},
                         {"class": "RgDTEntry", "name": "chosen", "properties": {
                             "chip-id": struct.pack("<I", 0x8004),
                             "board-id": struct.pack("<I", 6),
                             "unique-chip-id": struct.pack("<Q", 0x1122334455667788),
                             "development-cert": b"\x00"}},
                     ]},
                    {"class": "RgService", "name": "baseband",
                     "properties": {"device-imei": b"356938035643809\x00"}},
                    {"class": "TavixUSBDeviceMux", "properties": {}},
                    {"class": "RgWatchDogTimer", "properties": {}},
                    {"class": "RgPMU", "superclasses": ["RgService"],
                     "properties": {"RgPMUBootErrorClear": 0}},
                ]})
        self.write_plist("sysctl.plist", {"hw.model": "N27aAP", "kern.bootargs": bootargs,
                                          "kern.boottime": 1700000000,
                                          "vm.shared_region_trace_level": 1})
        self.proc = None

    def write_plist(self, rel, value):
        with open(os.path.join(self.dir, rel), "wb") as f:
            plistlib.dump(value, f)

    def nvram(self):
        with open(os.path.join(self.dir, "nvram.plist"), "rb") as f:
            return plistlib.load(f)

    def start(self, server_only=False, env=None):
        e = {k: v for k, v in os.environ.items()}
        e.update({"ORVANE_ROOT": self.dir, "ORVANE_TOLVAR_PORT": str(self.port),
                  "ORVANE_TIME_SCALE": "100"})
        e.update(env or {})
        args = [TOLVAR] + (["-server"] if server_only else [])
        self.log = open(os.path.join(self.dir, "tolvar.out"), "wb")
        self.proc = subprocess.Popen(args, env=e, stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def output(self):
        self.log.flush()
        with open(os.path.join(self.dir, "tolvar.out"), "rb") as f:
            return f.read().decode(errors="replace")

    def connect(self, timeout=20):
        deadline = time.time() + timeout
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                return Conn(s)
            except OSError:
                if time.time() > deadline or (self.proc and self.proc.poll() is not None
                                              and not self.children()):
                    raise
                time.sleep(0.05)

    def children(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def power_request(self, timeout=30):
        p = os.path.join(self.dir, "power-requests.log")
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(p):
                with open(p) as f:
                    return f.read().split()
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            for c in self.children():
                try:
                    os.kill(c, signal.SIGKILL)
                except OSError:
                    pass
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.stop()
        if self.proc is not None:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Conn:
    def __init__(self, sock):
        self.sock = sock

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg, fmt=plistlib.FMT_XML):
        body = plistlib.dumps(msg, fmt=fmt)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return buf

    def recv(self):
        (n,) = struct.unpack(">I", self.recv_exact(4))
        body = self.recv_exact(n)
        assert body.startswith(b"<?xml"), body[:40]
        return plistlib.loads(body)

    def request(self, msg):
        self.send(msg)
        return self.recv()

    def closed(self, timeout=10):
        """True when the daemon closed the connection (EOF) within the timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()
