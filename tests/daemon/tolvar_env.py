"""A simulated device for the restore daemon: lays out a device directory, starts `tolvar`
in it and talks the host protocol to it over 127.0.0.1."""
import os
import plistlib
import plistxml
import signal
import socket
import struct
import subprocess
import time

from devdir import DeviceDir, entry

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
TOLVAR = os.path.join(BUILD, "restore/daemon/tolvar")
PLUGIN = os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin.tolvar")


def plugin_variant(v):
    if v == 1:
        return PLUGIN
    return os.path.join(BUILD, "tests/daemon/tolvar_demo_plugin_%d.tolvar" % v)
HERE = os.path.dirname(os.path.abspath(__file__))

# Host seconds a test waits for something it expects (a connection, a reply, a log line, a
# power request, the daemon's exit). Generous, so that a loaded machine (other builds, ctest
# -j at twice the core count) only slows a test down; a daemon that never answers still
# fails the test within its CTest time-out. Waits for something that must not happen stay
# short in the tests themselves. The daemon's own waits run in device time (time_scale).
HOST_WAIT = 120

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Device:
    """A device directory (tests/support/devdir.py) with the demo plug-ins, an fstab and the
    registry entries the daemon looks for, and the daemon running in it."""

    def __init__(self, nvram=None, plugins=("demo.tolvar",), extra_files=None, fstab=True,
                 bootargs=""):
        self.devdir = DeviceDir()
        self.dir = self.devdir.root
        self.port = free_port()
        dev = self.devdir
        for p in plugins:
            name, variant = (p, 1) if isinstance(p, str) else p
            dev.install_file(plugin_variant(variant), "/usr/libexec/tolvar/plugins/" + name,
                             mode=0o755)
        files = dict(extra_files or {})
        if fstab:
            files["/etc/fstab"] = b"/dev/md0 / hfs ro 0 1\n"
        for device_path, content in files.items():
            p = dev.host(device_path)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(content)
        dev.nvram.update(nvram or {})
        dev.sysctl["kern.bootargs"] = bootargs
        dev.device_tree["properties"]["RgPlatformSerialNumber"] = "FAKESERIAL01"
        dev.chosen.update({"chip-id": struct.pack("<I", 0x8004), "board-id": struct.pack("<I", 6),
                           "development-cert": b"\x00"})
        dev.add_entry(entry("RgService", name="baseband",
                            properties={"device-imei": b"356938035643809\x00"}))
        dev.add_entry(entry("TavixUSBDeviceMux"))
        dev.add_entry(entry("RgWatchDogTimer"))
        dev.write()
        self.proc = None

    def nvram(self):
        return self.devdir.read_nvram()

    # Device seconds per host second of the daemon's clock (ORVANE_TIME_SCALE): the daemon's
    # own waits are short in host time. A device kind whose waits must not fire in a passing
    # run sets a lower scale (SuvelDevice).
    time_scale = 100

    def start(self, server_only=False, env=None):
        e = self.devdir.env(time_scale=self.time_scale,
                            extra=dict({"ORVANE_TOLVAR_PORT": str(self.port)}, **(env or {})))
        args = [TOLVAR] + (["-server"] if server_only else [])
        self.log = open(os.path.join(self.dir, "tolvar.out"), "wb")
        self.proc = subprocess.Popen(args, env=e, stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def output(self):
        self.log.flush()
        with open(os.path.join(self.dir, "tolvar.out"), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_output(self, text, timeout=HOST_WAIT):
        """The output once it contains `text` (lines logged after an event may lag behind it)."""
        deadline = time.time() + timeout
        while True:
            out = self.output()
            if text in out or time.time() > deadline:
                return out
            time.sleep(0.05)

    def connect(self, timeout=HOST_WAIT):
        deadline = time.time() + timeout
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=HOST_WAIT)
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

    def power_request(self, timeout=HOST_WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            requests = self.devdir.power_requests()
            if requests:
                return requests
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return None

    def wait_exit(self, timeout=HOST_WAIT):
        """The daemon's exit status once it has ended."""
        return self.proc.wait(timeout=timeout)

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
        self.devdir.close()


class Conn:
    def __init__(self, sock):
        self.sock = sock

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg, fmt=plistlib.FMT_XML):
        body = plistxml.dumps(msg, fmt=fmt)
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

    def closed(self, timeout=HOST_WAIT):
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
