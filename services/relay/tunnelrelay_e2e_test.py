#!/usr/bin/python3
"""tunnelrelay end to end: systemd-socket-activate starts the relay with the named sockets
"notify", "socks" and "ctrl" (Unix sockets, so the kernel names each peer); a host written
here speaks the control and data handshakes with plistlib frames, local clients (Python and
socat) go through the splice, and notify clients watch the host come and go."""
import hashlib
import os
import plistlib
import plistxml
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from devdir import DeviceDir  # noqa: E402

BUILD = os.environ["ORVANE_BUILD_DIR"]
RELAY = os.path.join(BUILD, "services/relay/tunnelrelay")
TETHRA = os.path.join(BUILD, "platform/tethra/libtethra.so")
TUNNEL_SERVICES = {"ctrl": "com.tavix.tunnelrelay.Ctrl", "conn": "com.tavix.tunnelrelay.Conn"}
ACTIVATE = shutil.which("systemd-socket-activate")
SOCAT = shutil.which("socat")
CURL = shutil.which("curl")
DANTED = shutil.which("danted") or (os.path.exists("/usr/sbin/danted") and "/usr/sbin/danted")
ALLOWED = "com.tavix.private.tunnelrelay.allowed"
MAX_FRAME = 1 << 20


def frame(obj):
    body = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY)
    return struct.pack("=I", len(body)) + body


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError("closed after %d of %d bytes" % (len(out), n))
        out += b
    return out


def recv_frame(s):
    (n,) = struct.unpack("=I", recv_exact(s, 4))
    return plistlib.loads(recv_exact(s, n))


def closed_by_peer(s, timeout=5):
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Relay:
    """The relay under systemd-socket-activate. With tunnel=True the service manager hands over
    only "notify" and "socks", and the host comes through the USB service-tunnel library's
    stand-in (laid into the device directory unless library=False): its two services are
    stream sockets of the device directory's service directory."""

    def __init__(self, test, time_scale=None, policy=True, tunnel=False, library=True):
        self.dev = DeviceDir()
        test.addCleanup(self.dev.close)
        self.tunnel = tunnel
        self.sockdir = tempfile.mkdtemp(prefix="relay-")
        test.addCleanup(shutil.rmtree, self.sockdir, True)
        handed = ("notify", "socks") if tunnel else ("notify", "socks", "ctrl")
        self.paths = {n: os.path.join(self.sockdir, n) for n in handed}
        if tunnel:
            for n, service in TUNNEL_SERVICES.items():
                self.paths[n] = self.dev.host("/var/run/services/" + service)
            if library:
                lib = self.dev.host("/usr/lib/libtethra.dylib")
                os.makedirs(os.path.dirname(lib), exist_ok=True)
                shutil.copy(TETHRA, lib)
        if policy:
            self.set_policy([sys.executable, SOCAT, CURL])
        env = self.dev.env()
        if time_scale:
            env["ORVANE_TIME_SCALE"] = str(time_scale)
        # The activator hands the program only the variables it is told to.
        args = [ACTIVATE] + sum((["-E", k] for k in ("ORVANE_ROOT", "ORVANE_TIME_SCALE")
                                 if k in env), [])
        for n in handed:
            args += ["-l", self.paths[n]]
        args += ["--fdname=" + ":".join(handed), RELAY]
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        if tunnel:
            # The activator starts the relay at the first connection to one of its sockets;
            # only then does the relay check its tunnel services in.
            while not all(os.path.exists(self.paths[n]) for n in handed):
                time.sleep(0.02)
            self.connect("notify").close()
            if not library:
                return
        deadline = time.time() + 10
        while not all(os.path.exists(p) for p in self.paths.values()):
            if time.time() > deadline:
                raise RuntimeError("sockets never appeared")
            time.sleep(0.02)

    def data_connection(self, port):
        """The host's data connection: through the tunnel's conn service, or to the port the
        control handshake named."""
        if self.tunnel:
            return self.connect("conn")
        return socket.create_connection(("127.0.0.1", port))

    def set_policy(self, programs, allowed=True):
        path = self.dev.host("/etc/tunnelrelay/entitlements.plist")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistxml.dump({os.path.realpath(p): {ALLOWED: allowed} for p in programs if p}, f)

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def connect(self, name):
        # The activator binds each path before it listens: a refusal in between is retried.
        deadline = time.time() + 10
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.paths[name])
                return s
            except ConnectionRefusedError:
                s.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.02)

    def log(self):
        try:
            with open(self.dev.host("/var/log/system.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False


class Notifier:
    """A notify client that registers and collects every state it is sent."""

    def __init__(self, relay):
        self.s = relay.connect("notify")
        self.s.sendall(frame({"Command": "RegisterNotify"}))
        self.states = []
        self.cv = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                (v,) = struct.unpack("=i", recv_exact(self.s, 4))
                with self.cv:
                    self.states.append(v)
                    self.cv.notify_all()
        except (EOFError, OSError):
            pass

    def wait_for(self, states, timeout=10):
        with self.cv:
            self.cv.wait_for(lambda: self.states == states, timeout)
            return list(self.states)


class Host:
    """The host computer: one control connection; each request opens a data connection
    that is handed to `on_data(sock)` after the greeting."""

    def __init__(self, relay, legacy=False, version=2, on_data=None, greet=True):
        self.relay = relay
        self.legacy = legacy
        self.on_data = on_data
        self.greet = greet
        self.ctrl = relay.connect("ctrl")
        self.replies = []
        if legacy:
            self.ctrl.sendall(b"HelloCtrl\0")
            reply = recv_exact(self.ctrl, 12)
            assert reply[:10] == b"HelloCtrl\0", reply
            (self.port,) = struct.unpack("=H", reply[10:])
        else:
            self.ctrl.sendall(b"BeginCtrl\0" + frame({"CtrlProtoVersion": version}))
            reply = recv_frame(self.ctrl)
            assert reply["Command"] == "BeginCtrl" and reply["CtrlProtoVersion"] == 2, reply
            self.port = reply["ConnPort"]
        threading.Thread(target=self._requests, daemon=True).start()

    def _requests(self):
        try:
            while True:
                (req,) = struct.unpack("=i", recv_exact(self.ctrl, 4))
                assert req == 1
                threading.Thread(target=self._data, daemon=True).start()
        except (EOFError, OSError):
            pass

    def _data(self):
        d = self.relay.data_connection(self.port)
        if not self.greet:
            time.sleep(30)
            return
        d.sendall(b"HelloConn\0")
        if self.legacy:
            self.replies.append(recv_exact(d, 10))
        else:
            self.replies.append(recv_frame(d))
        if self.on_data:
            self.on_data(d)

    def close(self):
        self.ctrl.shutdown(socket.SHUT_RDWR)
        self.ctrl.close()


def exchange(sock, payload, expect_len):
    """Sends payload while reading expect_len bytes; answers the digest of what came."""
    t = threading.Thread(target=sock.sendall, args=(payload,))
    t.start()
    got = hashlib.sha256()
    n = 0
    while n < expect_len:
        b = sock.recv(1 << 16)
        if not b:
            break
        got.update(b)
        n += len(b)
    t.join()
    return n, got.hexdigest()


@unittest.skipUnless(ACTIVATE and SOCAT, "systemd-socket-activate and socat are needed")
class TunnelRelay(unittest.TestCase):
    def test_splice_passes_data_both_ways_and_notify_follows_the_host(self):
        relay = Relay(self)
        watcher = Notifier(relay)
        self.assertEqual(watcher.wait_for([0]), [0])
        up = os.urandom(8 << 20)
        down = os.urandom(8 << 20)
        result = {}

        def host_side(d):
            result["host"] = exchange(d, down, len(up))
            d.close()

        host = Host(relay, on_data=host_side)
        self.assertEqual(watcher.wait_for([0, 1]), [0, 1])
        client = relay.connect("socks")
        got = exchange(client, up, len(down))
        deadline = time.time() + 20
        while "host" not in result and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(got, (len(down), hashlib.sha256(down).hexdigest()))
        self.assertEqual(result["host"], (len(up), hashlib.sha256(up).hexdigest()))
        reply = host.replies[0]
        self.assertEqual(reply["Command"], "HelloConn")
        self.assertEqual(reply["ConnProtoVersion"], 2)
        self.assertRegex(reply["Identifier"], r"^[0-9a-f]{24}$")
        self.assertTrue(closed_by_peer(client))
        host.close()
        self.assertEqual(watcher.wait_for([0, 1, 0]), [0, 1, 0])
        self.assertTrue(relay.wait_log("Beginning data exchange:"))
        with open(relay.dev.host("/var/log/notifications.log")) as f:
            self.assertIn("com.tavix.tunnelrelay.ProxyOnline", f.read())

    def test_socat_clients_through_the_splice(self):
        relay = Relay(self)
        data = os.urandom(4 << 20)
        src = os.path.join(relay.sockdir, "up.bin")
        with open(src, "wb") as f:
            f.write(data)
        received = []
        done = threading.Event()

        def sink(d):
            buf = b""
            while True:
                b = d.recv(1 << 16)
                if not b:
                    break
                buf += b
            received.append(buf)
            done.set()

        host = Host(relay, on_data=sink)
        subprocess.run([SOCAT, "-u", "FILE:" + src, "UNIX-CONNECT:" + relay.paths["socks"]],
                       check=True, timeout=60)
        self.assertTrue(done.wait(20))
        self.assertEqual(hashlib.sha256(received[0]).digest(), hashlib.sha256(data).digest())

        def source(d):
            d.sendall(data)
            d.close()

        host.on_data = source
        dst = os.path.join(relay.sockdir, "down.bin")
        subprocess.run([SOCAT, "-u", "UNIX-CONNECT:" + relay.paths["socks"], "CREATE:" + dst],
                       check=True, timeout=60)
        with open(dst, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

    def test_legacy_host_gets_the_plain_greetings(self):
        relay = Relay(self)

        def echo(d):
            d.sendall(d.recv(100))

        host = Host(relay, legacy=True, on_data=echo)
        self.assertGreater(host.port, 0)
        client = relay.connect("socks")
        client.sendall(b"ping")
        self.assertEqual(recv_exact(client, 4), b"ping")
        self.assertEqual(host.replies, [b"HelloConn\0"])
        self.assertTrue(relay.wait_log("deprecated ReverseProxy protocol"))

    def test_version_three_host_is_accepted_and_gets_dictionaries(self):
        relay = Relay(self)
        host = Host(relay, version=3, on_data=lambda d: d.sendall(b"x"))
        self.assertTrue(relay.wait_log("Mismatched ctrl proto version (expected 2, got 3)"))
        client = relay.connect("socks")
        self.assertEqual(recv_exact(client, 1), b"x")
        self.assertEqual(host.replies[0]["Command"], "HelloConn")

    def test_second_host_replaces_the_first_without_going_offline(self):
        relay = Relay(self)
        watcher = Notifier(relay)
        watcher.wait_for([0])
        first = Host(relay)
        watcher.wait_for([0, 1])
        Host(relay)
        self.assertEqual(watcher.wait_for([0, 1, 1]), [0, 1, 1])
        self.assertTrue(closed_by_peer(first.ctrl))
        time.sleep(0.3)
        self.assertEqual(watcher.states, [0, 1, 1])

    def test_bad_input_rows(self):
        relay = Relay(self)
        rows = [
            ("frame length 0xFFFFFFFE", b"BeginCtrl\0" + struct.pack("=I", 0xFFFFFFFE)),
            ("frame above the cap", b"BeginCtrl\0" + struct.pack("=I", MAX_FRAME + 1)),
            ("frame length 0xFFFFFFFF", b"BeginCtrl\0" + struct.pack("=I", 0xFFFFFFFF)),
            ("unknown greeting", b"HelloWrld\0"),
            ("frame root not a dictionary", b"BeginCtrl\0" + frame([1, 2])),
            ("no version", b"BeginCtrl\0" + frame({"Other": 1})),
        ]
        for name, data in rows:
            with self.subTest(name):
                s = relay.connect("ctrl")
                s.sendall(data)
                self.assertTrue(closed_by_peer(s))
        self.assertTrue(relay.wait_log("YkDataCreateMutable failed for len"))
        self.assertTrue(relay.wait_log("was not a dictionary"))
        self.assertTrue(relay.wait_log("Host didn't specify ctrl proto version"))

        # A socks client while no host is attached is closed at once.
        self.assertTrue(closed_by_peer(relay.connect("socks")))

        # A data connection with no request pending is closed and spliced to nothing.
        host = Host(relay)
        d = socket.create_connection(("127.0.0.1", host.port))
        d.sendall(b"HelloConn\0")
        self.assertTrue(closed_by_peer(d))
        self.assertTrue(relay.wait_log("with no request pending"))

        # Notify commands that are not understood close the client.
        for name, cmd in [("no command", {"Level": 1}), ("unknown", {"Command": "Nope"}),
                          ("bad level", {"Command": "SetLogLevel", "Level": "high"})]:
            with self.subTest(name):
                s = relay.connect("notify")
                s.sendall(frame(cmd))
                self.assertTrue(closed_by_peer(s))

    def test_set_log_level_normalises_and_closes(self):
        relay = Relay(self)
        s = relay.connect("notify")
        s.sendall(frame({"Command": "SetLogLevel", "Level": -1}))
        self.assertTrue(closed_by_peer(s))
        self.assertTrue(relay.wait_log("set default log level to 5 (Notice)"))

    def test_unentitled_clients_are_refused_on_every_channel(self):
        relay = Relay(self)
        relay.set_policy([sys.executable], allowed=False)
        for name in ("ctrl", "socks", "notify"):
            with self.subTest(name):
                s = relay.connect(name)
                self.assertTrue(closed_by_peer(s))
        self.assertTrue(relay.wait_log("client not entitled to use proxy"))
        relay.set_policy([SOCAT])
        self.assertTrue(closed_by_peer(relay.connect("ctrl")))
        self.assertTrue(relay.wait_log("RPSocketCopyEntitlements failed"))

    def test_internal_build_skips_the_check(self):
        dev_relay = Relay(self, policy=False)
        # The capability file is read at start, so a fresh relay sees it.
        dev_relay.stop()
        caps = dev_relay.dev.host("/etc/tunnelrelay/capabilities.plist")
        os.makedirs(os.path.dirname(caps), exist_ok=True)
        with open(caps, "wb") as f:
            plistxml.dump({"InternalBuild": True}, f)
        for p in dev_relay.paths.values():
            os.unlink(p)
        args = [ACTIVATE, "-E", "ORVANE_ROOT"] + sum((["-l", dev_relay.paths[n]] for n in ("notify", "socks", "ctrl")), [])
        dev_relay.proc = subprocess.Popen(args + ["--fdname=notify:socks:ctrl", RELAY],
                                          env=dev_relay.dev.env(), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists(dev_relay.paths["ctrl"]) and time.time() < deadline:
            time.sleep(0.02)
        host = Host(dev_relay)
        self.assertGreater(host.port, 0)
        # The relay writes its console line on its own thread: wait for it.
        console, text = dev_relay.dev.host("/dev/console"), ""
        deadline = time.time() + 10
        while "got a ctrl connection from a host" not in text and time.time() < deadline:
            with open(console, errors="replace") as f:
                text = f.read()
            time.sleep(0.02)
        self.assertIn("got a ctrl connection from a host", text)

    def test_host_through_the_usb_tunnel_without_ctrl(self):
        relay = Relay(self, tunnel=True)
        for n, service in TUNNEL_SERVICES.items():
            st = os.stat(relay.paths[n])
            self.assertTrue(stat.S_ISSOCK(st.st_mode), n)
        watcher = Notifier(relay)
        self.assertEqual(watcher.wait_for([0]), [0])
        up, down = os.urandom(1 << 20), os.urandom(1 << 20)
        result = {}

        def host_side(d):
            result["host"] = exchange(d, down, len(up))
            d.close()

        host = Host(relay, on_data=host_side)
        self.assertEqual(host.port, 0)
        self.assertEqual(watcher.wait_for([0, 1]), [0, 1])
        client = relay.connect("socks")
        got = exchange(client, up, len(down))
        deadline = time.time() + 20
        while "host" not in result and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(got, (len(down), hashlib.sha256(down).hexdigest()))
        self.assertEqual(result["host"], (len(up), hashlib.sha256(up).hexdigest()))
        reply = host.replies[0]
        self.assertEqual((reply["Command"], reply["ConnProtoVersion"]), ("HelloConn", 2))
        self.assertRegex(reply["Identifier"], r"^[0-9a-f]{24}$")
        self.assertTrue(closed_by_peer(client))
        # The host's connections went through the library's functions.
        self.assertTrue(relay.wait_log("tethra fd="))
        host.close()
        self.assertEqual(watcher.wait_for([0, 1, 0]), [0, 1, 0])
        # A data connection nobody asked for is closed.
        d = relay.connect("conn")
        d.sendall(b"HelloConn\0")
        self.assertTrue(closed_by_peer(d))

    def test_legacy_host_through_the_usb_tunnel_learns_port_zero(self):
        relay = Relay(self, tunnel=True)
        host = Host(relay, legacy=True, on_data=lambda d: d.sendall(b"pong"))
        self.assertEqual(host.port, 0)
        deadline = time.time() + 10
        while not relay.wait_log("got a ctrl connection from a host", 0.1):
            self.assertLess(time.time(), deadline)
        client = relay.connect("socks")
        self.assertEqual(recv_exact(client, 4), b"pong")
        self.assertEqual(host.replies, [b"HelloConn\0"])

    def test_without_ctrl_or_tunnel_library_the_relay_stops(self):
        relay = Relay(self, tunnel=True, library=False)
        self.assertEqual(relay.proc.wait(timeout=20), 1)
        self.assertTrue(relay.wait_log("no ctrl listener"))

    def test_host_that_never_greets_loses_the_client(self):
        relay = Relay(self, time_scale=50)
        Host(relay, greet=False)
        client = relay.connect("socks")
        start = time.time()
        self.assertTrue(closed_by_peer(client, timeout=10))
        self.assertLess(time.time() - start, 5)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socat_on(d, *addresses):
    """Runs socat on the host end with the data connection d as its FD address."""
    fd = d.fileno()
    args = [a.replace("DATA", "FD:%d" % fd) for a in addresses]
    return subprocess.Popen([SOCAT] + args, pass_fds=[fd], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


class SocksServer:
    """A SOCKS5 server on 127.0.0.1 on the host side: dante's when installed, else a small one
    here (no authentication, CONNECT only, 127.0.0.1 targets only)."""

    def __init__(self, test, workdir):
        self.port = free_port()
        self.proc = None
        if DANTED:
            conf = os.path.join(workdir, "danted.conf")
            with open(conf, "w") as f:
                f.write("logoutput: stderr\n"
                        "internal: 127.0.0.1 port = %d\n"
                        "external: 127.0.0.1\n"
                        "socksmethod: none\n"
                        "clientmethod: none\n"
                        "user.privileged: root\n"
                        "user.unprivileged: nobody\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n"
                        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n" % self.port)
            self.proc = subprocess.Popen([DANTED, "-f", conf, "-p", os.path.join(workdir, "danted.pid"),
                                          "-N", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            test.addCleanup(self._stop)
        else:
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", self.port))
            self.listener.listen(8)
            test.addCleanup(self.listener.close)
            threading.Thread(target=self._serve, daemon=True).start()
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the SOCKS server never listened")

    def _stop(self):
        self.proc.terminate()
        self.proc.wait()

    def _serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(c,), daemon=True).start()

    def _client(self, c):
        try:
            ver, n = recv_exact(c, 2)
            recv_exact(c, n)
            c.sendall(b"\x05\x00")
            ver, cmd, _, atyp = recv_exact(c, 4)
            if atyp == 1:
                host = socket.inet_ntoa(recv_exact(c, 4))
            elif atyp == 3:
                host = recv_exact(c, recv_exact(c, 1)[0]).decode()
            else:
                raise ValueError("address type")
            (port,) = struct.unpack(">H", recv_exact(c, 2))
            if ver != 5 or cmd != 1 or host not in ("127.0.0.1", "localhost"):
                c.sendall(b"\x05\x02\x00\x01" + bytes(6))
                return
            t = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))

            def pump(a, b):
                try:
                    while True:
                        data = a.recv(1 << 16)
                        if not data:
                            break
                        b.sendall(data)
                finally:
                    try:
                        b.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass

            threading.Thread(target=pump, args=(t, c), daemon=True).start()
            pump(c, t)
        except (EOFError, OSError, ValueError):
            c.close()


@unittest.skipUnless(ACTIVATE and SOCAT, "systemd-socket-activate and socat are needed")
class TunnelRelayHostTools(unittest.TestCase):
    def test_64_mib_each_way_with_socat_on_both_ends(self):
        relay = Relay(self)
        size = 64 << 20
        files = {n: os.path.join(relay.sockdir, n) for n in ("up", "down", "host-got", "client-got")}
        for n in ("up", "down"):
            with open(files[n], "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
        started = []
        arrived = threading.Event()

        # The relay pairs clients with data connections in order: the first is the upload.
        def host_end(d):
            if not started:
                started.append(socat_on(d, "-u", "DATA", "CREATE:" + files["host-got"]))
            else:
                started.append(socat_on(d, "-u", "FILE:" + files["down"], "DATA"))
            d.close()  # socat holds its own copy
            arrived.set()

        Host(relay, on_data=host_end)
        up = subprocess.Popen([SOCAT, "-u", "FILE:" + files["up"], "UNIX-CONNECT:" + relay.paths["socks"]],
                              stderr=subprocess.PIPE)
        self.assertTrue(arrived.wait(20))
        down = subprocess.Popen([SOCAT, "-u", "UNIX-CONNECT:" + relay.paths["socks"], "CREATE:" + files["client-got"]],
                                stderr=subprocess.PIPE)
        for p in [up, down]:
            self.assertEqual(p.wait(timeout=120), 0, p.stderr.read())
        deadline = time.time() + 20
        while len(started) < 2 and time.time() < deadline:
            time.sleep(0.02)
        for p in started:
            self.assertEqual(p.wait(timeout=120), 0, p.stderr.read())
            p.stderr.close()
        for p in (up, down):
            p.stderr.close()
        self.assertEqual(os.path.getsize(files["host-got"]), size)
        self.assertEqual(os.path.getsize(files["client-got"]), size)
        self.assertEqual(sha256_file(files["host-got"]), sha256_file(files["up"]))
        self.assertEqual(sha256_file(files["client-got"]), sha256_file(files["down"]))

    @unittest.skipUnless(CURL, "curl is needed")
    def test_curl_fetches_a_page_through_a_host_side_socks_server(self):
        relay = Relay(self)
        site = tempfile.mkdtemp(prefix="relay-site-")
        self.addCleanup(shutil.rmtree, site, True)
        page = b"<html><body>" + b"served across the relay " * 4000 + b"</body></html>\n"
        with open(os.path.join(site, "page.html"), "wb") as f:
            f.write(page)
        import functools
        import http.server
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=site)
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.addCleanup(web.server_close)
        self.addCleanup(web.shutdown)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        socks = SocksServer(self, relay.sockdir)
        ends = []

        # The host joins each data connection to its SOCKS server.
        def host_end(d):
            ends.append(socat_on(d, "DATA", "TCP:127.0.0.1:%d" % socks.port))
            d.close()

        Host(relay, on_data=host_end)
        out = os.path.join(site, "fetched.html")
        url = "http://127.0.0.1:%d/page.html" % web.server_address[1]
        for attempt in range(2):  # two fetches: each is its own splice
            with self.subTest(attempt=attempt):
                r = subprocess.run([CURL, "-sS", "--max-time", "30", "-x", "socks5h://localhost" + relay.paths["socks"],
                                    "-o", out, url], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), page)
        for p in ends:
            p.wait(timeout=20)
            p.stderr.close()


if __name__ == "__main__":
    import skipmain
    skipmain.main()