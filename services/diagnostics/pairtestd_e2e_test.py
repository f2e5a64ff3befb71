#!/usr/bin/python3
"""pairtestd end to end: systemd-socket-activate hands the daemon its listening socket under
the name "com.tavix.pairtestd"; a local client written here connects to it, and a scripted
phone written here listens on the relay's messaging channel in the device directory. Both
speak the framed binary property lists of the device's named services."""
import os
import plistlib
import plistxml
import queue
import shutil
import socket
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
DAEMON = os.path.join(BUILD, "services/diagnostics/pairtestd")
ACTIVATE = shutil.which("systemd-socket-activate")
SERVICE = "com.tavix.pairtestd"
CHANNEL = "com.tavix.private.pqj.diagnostics"
ENTITLEMENT = "com.tavix.pairtestd.client"


def packet(obj):
    body = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY)
    return struct.pack(">I", len(body)) + body


def read_packet(s, timeout=10):
    s.settimeout(timeout)
    data = s.recv(1 << 22)
    if not data:
        raise EOFError("closed")
    (n,) = struct.unpack(">I", data[:4])
    assert n == len(data) - 4, (n, len(data))
    return plistlib.loads(data[4:])


class Phone:
    """The paired phone: accepts the daemon's link and queues every packet it is sent."""

    def __init__(self, dev):
        path = dev.host("/var/run/services/" + CHANNEL)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(path)
        self.listener.listen(4)
        self.conn = None
        self.packets = queue.Queue()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            self.conn, _ = self.listener.accept()
            self.ready.set()
            while True:
                self.packets.put(read_packet(self.conn, timeout=None))
        except (EOFError, OSError):
            pass

    def next(self, timeout=10):
        return self.packets.get(timeout=timeout)

    def quiet(self, seconds=0.5):
        try:
            p = self.packets.get(timeout=seconds)
        except queue.Empty:
            return True
        self.packets.put(p)
        return False

    def send(self, obj):
        self.ready.wait(10)
        self.conn.sendall(packet(obj))

    def close(self):
        for s in (self.conn, self.listener):
            if s:
                s.close()


class Daemon:
    def __init__(self, test, admit=True):
        self.test = test
        self.dev = DeviceDir()
        test.addCleanup(self.dev.close)
        self.sockdir = tempfile.mkdtemp(prefix="pairtestd-")
        test.addCleanup(shutil.rmtree, self.sockdir, True)
        self.path = os.path.join(self.sockdir, "listen")
        self.set_policy({os.path.realpath(sys.executable): {ENTITLEMENT: admit}})
        self.set_lock_state(0)
        self.stderr = open(os.path.join(self.sockdir, "stderr"), "w+")
        test.addCleanup(self.stderr.close)
        self.proc = subprocess.Popen(
            [ACTIVATE, "--seqpacket", "-E", "ORVANE_ROOT", "-l", self.path, "--fdname=" + SERVICE, DAEMON],
            env=self.dev.env(), stdout=subprocess.DEVNULL, stderr=self.stderr)
        test.addCleanup(self.stop)
        deadline = time.time() + 10
        while not os.path.exists(self.path):
            if time.time() > deadline:
                raise RuntimeError("the listening socket never appeared")
            time.sleep(0.02)

    def set_policy(self, policy):
        path = self.dev.host("/etc/pairtestd/entitlements.plist")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistxml.dump(policy, f)

    def set_lock_state(self, state):
        path = self.dev.host("/var/keybag/lock_state")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("%d\n" % state)

    def launches(self):
        try:
            with open(self.dev.host("/var/log/modal_launches")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def log(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def wait_log(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def client(self):
        # The activator binds the path before it listens: a refusal in between is retried.
        deadline = time.time() + 10
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            try:
                s.connect(self.path)
                self.test.addCleanup(s.close)
                return s
            except ConnectionRefusedError:
                s.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.02)


class PairtestdTest(unittest.TestCase):
    def setUp(self):
        if not ACTIVATE:
            self.skipTest("systemd-socket-activate is not installed")
        self.d = Daemon(self)
        self.phone = Phone(self.d.dev)
        self.addCleanup(self.phone.close)

    def send(self, client, serial, name, data=None, expects=False):
        req = {"call": "sendMessage", "serial": serial, "messageName": name, "expectsResponse": expects}
        if data is not None:
            req["data"] = data
        client.sendall(packet(req))

    def test_message_out_and_response_back(self):
        c = self.d.client()
        self.send(c, 7, "runBatteryTest", {"cycles": 3}, expects=True)
        sent = self.phone.next()
        self.assertEqual(sent["op"], "send")
        self.assertEqual(sent["message"], {"messageName": "runBatteryTest", "data": {"cycles": 3}})
        opts = sent["options"]
        self.assertEqual((opts["timeout"], opts["enforceRemoteTimeouts"], opts["priority"],
                          opts["destination"], opts["expectsPeerResponse"]),
                         (60.0, True, 300, "defaultPairedDevice", True))
        self.assertNotIn("peerResponseIdentifier", opts)
        self.phone.send({"op": "didSend", "identifier": sent["identifier"], "success": True})
        # Expecting a response, the message waits for it: nothing reaches the client yet.
        time.sleep(0.2)
        self.phone.send({"op": "incoming", "incomingResponseIdentifier": sent["identifier"],
                         "message": {"messageName": "batteryTestPassed", "data": [1, 2]}})
        reply = read_packet(c)
        self.assertEqual(reply, {"reply": 7, "success": True, "messageName": "batteryTestPassed",
                                 "data": [1, 2]})

    def test_message_without_response_completes_on_send(self):
        c = self.d.client()
        self.send(c, 1, "uploadLogs")
        sent = self.phone.next()
        self.assertFalse(sent["options"]["expectsPeerResponse"])
        self.phone.send({"op": "didSend", "identifier": sent["identifier"], "success": True})
        self.assertEqual(read_packet(c), {"reply": 1, "success": True})

    def test_failed_send_is_not_repeated(self):
        c = self.d.client()
        self.send(c, 2, "uploadLogs", expects=True)
        sent = self.phone.next()
        self.phone.send({"op": "didSend", "identifier": sent["identifier"], "success": False,
                         "error": "no route"})
        self.assertEqual(read_packet(c), {"reply": 2, "success": False})
        self.assertTrue(self.phone.quiet(), "the failed message was sent again")
        c.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.recv(1 << 16)
        self.assertTrue(self.d.wait_log("Retries exhausted to send PQJ message"))

    def test_wake_device_by_key_bag_state(self):
        self.d.client()  # an admitted client, not involved
        self.assertTrue(self.phone.ready.wait(10), "the daemon never reached the phone")
        for state, answer, launched in ((1, "deviceIsLocked", []), (2, "deviceIsLocked", []),
                                        (0, "messageReceived", ["com.tavix.QuibDiagnostics"])):
            with self.subTest(state=state):
                self.d.set_lock_state(state)
                self.phone.send({"op": "incoming", "message": {"messageName": "wakeDevice"},
                                 "outgoingResponseIdentifier": "PH-%d" % state,
                                 "expectsPeerResponse": True})
                sent = self.phone.next()
                self.assertEqual(sent["message"], {"messageName": answer})
                self.assertEqual(sent["options"]["peerResponseIdentifier"], "PH-%d" % state)
                self.assertFalse(sent["options"]["expectsPeerResponse"])
                self.assertEqual(self.d.launches(), launched)

    def test_phone_message_forwarded_and_answered(self):
        c = self.d.client()
        # The daemon reaches the phone only when it first sends; a client message opens the link.
        self.send(c, 1, "hello")
        self.phone.send({"op": "didSend", "identifier": self.phone.next()["identifier"], "success": True})
        self.assertEqual(read_packet(c)["reply"], 1)
        self.phone.send({"op": "incoming", "message": {"messageName": "showResults", "data": {"k": "v"}},
                         "outgoingResponseIdentifier": "PH-9", "expectsPeerResponse": True})
        call = read_packet(c)
        self.assertEqual((call["call"], call["messageName"], call["data"], call["expectsResponse"]),
                         ("receiveMessage", "showResults", {"k": "v"}, True))
        c.sendall(packet({"reply": call["serial"], "messageName": "resultsShown", "data": 5}))
        sent = self.phone.next()
        self.assertEqual(sent["message"], {"messageName": "resultsShown", "data": 5})
        self.assertEqual(sent["options"]["peerResponseIdentifier"], "PH-9")

    def test_nameless_phone_message_dropped(self):
        c = self.d.client()
        self.send(c, 1, "hello")
        self.phone.send({"op": "didSend", "identifier": self.phone.next()["identifier"], "success": True})
        read_packet(c)
        self.phone.send({"op": "incoming", "message": {"data": 1}, "expectsPeerResponse": True})
        self.assertTrue(self.d.wait_log("Invalid incoming message"))
        c.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.recv(1 << 16)
        self.assertTrue(self.phone.quiet(0.2))

    def test_malformed_client_packets_leave_the_connection_usable(self):
        c = self.d.client()
        for bad in (b"\x00\x00\x00\x09short", struct.pack(">I", 0xFFFFFFFE) + b"x",
                    b"\x00\x00\x00\x04abcd", packet({"call": "sendMessage", "serial": "x"}),
                    packet({"call": "bogus", "serial": 1, "messageName": "m"}),
                    packet({"reply": 99, "messageName": "unasked"})):
            c.sendall(bad)
        self.send(c, 3, "afterwards")
        self.assertEqual(self.phone.next()["message"], {"messageName": "afterwards"})

    def test_client_without_entitlement_is_refused(self):
        self.d.set_policy({os.path.realpath(sys.executable): {ENTITLEMENT: False}})
        c = self.d.client()
        c.settimeout(5)
        self.assertEqual(c.recv(1 << 16), b"")
        self.assertTrue(self.d.wait_log("missing entitlement com.tavix.pairtestd.client"))


class UnreachablePhoneTest(unittest.TestCase):
    def test_send_refused_when_the_phone_is_not_there(self):
        if not ACTIVATE:
            self.skipTest("systemd-socket-activate is not installed")
        d = Daemon(self)
        c = d.client()
        c.sendall(packet({"call": "sendMessage", "serial": 4, "messageName": "m", "expectsResponse": True}))
        self.assertEqual(read_packet(c), {"reply": 4, "success": False})
        self.assertTrue(d.wait_log("Failed to send PQJ message"))
        self.assertTrue(d.wait_log("paired device unreachable"))
        # The phone appears later: the link finds it without a restart.
        phone = Phone(d.dev)
        self.addCleanup(phone.close)
        self.assertTrue(phone.ready.wait(10))
        c.sendall(packet({"call": "sendMessage", "serial": 5, "messageName": "m2"}))
        self.assertEqual(phone.next()["message"], {"messageName": "m2"})


if __name__ == "__main__":
    import skipmain
    skipmain.main()