"""End-to-end tests of the restore daemon: `tolvar` runs as monitor and server in a
simulated device directory; a client speaks the host protocol on 127.0.0.1."""
import os
import plistlib
import plistxml
import signal
import socket
import struct
import time
import unittest

from tolvar_env import HOST_WAIT, Device


class TolvarTest(unittest.TestCase):
    def device(self, **kw):
        d = Device(**kw)
        self.addCleanup(d.close)
        return d

    def test_protocol_and_reboot(self):
        d = self.device(nvram={"tolvar-exit-status": "256",
                               "qmrt,panic-info": b"USBLhello usb"}).start()
        c = d.connect()
        t = c.request({"Request": "QueryType"})
        self.assertEqual(t["Type"], "com.tavix.mobile.tolvar")
        self.assertEqual(t["Result"], "Success")
        self.assertEqual(t["RestoreProtocolVersion"], 11)
        self.assertEqual(t["SerialNumber"], "FAKESERIAL01")
        self.assertEqual(t["HardwareModel"], "N27aAP")
        cases = [
            ("SerialNumber", "FAKESERIAL01"),
            ("HardwareModel", "N27aAP"),
            ("IMEI", "356938035643809"),
            ("HardwareInfo", {"ChipID": 0x8004, "BoardID": 6,
                              "UniqueChipID": 0x1122334455667788, "ProductionMode": True}),
            ("SavedDebugInfo", {"USBLog": "USBLhello usb"}),
            ("DemoValue", "demo-value"),
        ]
        for key, want in cases:
            self.assertEqual(c.request({"Request": "QueryValue", "QueryKey": key}), {key: want})
        self.assertEqual(c.request({"Request": "QueryValue", "QueryKey": "NoSuchKey"}), {})
        logs = c.request({"Request": "QueryValue", "QueryKey": "Logs"})["Logs"]
        self.assertIn("loaded plugin: demo", logs)
        # Binary requests are understood too; replies are always XML.
        c.send({"Request": "DemoEcho", "Payload": "hi"}, fmt=plistlib.FMT_BINARY)
        self.assertEqual(c.recv(), {"DemoReply": "hi", "Handler": "demo"})
        self.assertEqual(c.request({"Request": "Goodbye"}), {"Response": "Acknowledged"})
        self.assertTrue(c.closed())

        c = d.connect()
        c.send({"Request": "Reboot"})
        self.assertEqual(d.power_request(), ["reboot"])
        self.assertNotIn("tolvar-exit-status", d.nvram())
        # The boot stage, the watchdog and the multiplexer's debug level were set in the
        # registry.
        entries = {e["class"]: e for e in d.devdir.read_registry()["entries"]}
        self.assertEqual(entries["RgPMU"]["properties"]["RgPMUBootStage"], 255)
        self.assertEqual(entries["RgWatchDogTimer"]["properties"]["RgSetProperties"], 0)
        self.assertEqual(entries["TavixUSBDeviceMux"]["properties"]["DebugLevel"], 7)
        # The USB device controller took the mux-only description with the device identifier.
        self.assertEqual(entries["RgUSBDeviceController"]["properties"]["DeviceDescription"],
                         {"Type": "standardMuxOnly",
                          "SerialString": d.devdir.capabilities["UniqueDeviceID"]})
        # The monitor logs its last line after the reboot program has recorded the request.
        out = d.wait_output("reboot in progress, hanging")
        self.assertIn("tolvar plugin completed (1), requesting reboot [SUCCESS]", out)
        self.assertIn("tolvar exited with status 0 - rebooting", out)
        self.assertIn("reboot in progress, hanging", out)
        # Nothing in a simulated device goes down with it: the monitor ends once the request is
        # recorded, with status 0, instead of waiting for ever.
        self.assertEqual(d.wait_exit(), 0)
        self.assertIn("simulated device went down (reboot requested)", d.output())

    def test_second_reboot_is_ignored(self):
        d = self.device().start()
        a, b = d.connect(), d.connect()
        a.request({"Request": "QueryType"})
        b.request({"Request": "QueryType"})
        a.send({"Request": "Reboot"})
        b.send({"Request": "Reboot"})
        self.assertEqual(d.power_request(), ["reboot"])
        self.assertIn("ignoring reboot message with restore in progress", d.output())

    def test_failed_run_records_exit_status(self):
        # suvel.tolvar is present (not loadable): the purpose is OTA and the update variables
        # are written.
        d = self.device(plugins=("demo.tolvar",),
                        extra_files={"usr/libexec/tolvar/plugins/suvel.tolvar": b"not an object"},
                        nvram={"ota-result": "earlier"}).start()
        c = d.connect()
        c.send({"Request": "DemoFinish", "Result": 3})
        self.assertEqual(d.power_request(), ["reboot"])
        nv = d.nvram()
        self.assertEqual(nv["tolvar-exit-status"], "256")
        self.assertEqual(nv["ota-result"], "earlier;exited")
        self.assertEqual(nv["ota-failure-reason"], "1")
        out = d.output()
        self.assertIn("unable to load plugin", out)
        self.assertIn("tolvar plugin completed (-1), requesting reboot [FAILURE]", out)
        self.assertIn("tolvar exited with status 1 - rebooting", out)

    def test_killed_server_records_signal(self):
        d = self.device(extra_files={"usr/libexec/tolvar/plugins/suvel.tolvar": b"x"},
                        nvram={"ota-failure-reason": "1"}).start()
        d.connect().request({"Request": "QueryType"})
        (server,) = d.children()
        os.kill(server, signal.SIGKILL)
        self.assertEqual(d.power_request(), ["reboot"])
        nv = d.nvram()
        self.assertEqual(nv["tolvar-exit-status"], "9")
        self.assertEqual(nv["ota-result"], "crash")
        self.assertEqual(nv["ota-failure-reason"], "1;9")
        self.assertIn("tolvar was terminated by signal 9", d.output())

    def test_without_update_plugin_ota_variables_untouched(self):
        d = self.device().start()
        d.connect().send({"Request": "DemoFinish", "Result": 3})
        self.assertEqual(d.power_request(), ["reboot"])
        nv = d.nvram()
        self.assertEqual(nv["tolvar-exit-status"], "256")
        self.assertNotIn("ota-result", nv)
        self.assertNotIn("ota-failure-reason", nv)

    def test_failed_startup_step(self):
        cases = [
            ({"fstab": False}, "update_root_mount failed"),
            ({"plugins": ()}, "unable to load plugins"),
        ]
        for kw, text in cases:
            with self.subTest(text=text):
                d = self.device(**kw).start(server_only=True)
                self.assertEqual(d.wait_exit(), 1)
                self.assertIn(": " + text, d.output())

    def test_usb_controller(self):
        # No controller yet: asked for again every 3 s until it appears.
        d = self.device()
        d.devdir.registry["entries"] = [e for e in d.devdir.registry["entries"]
                                        if e["class"] != "RgUSBDeviceController"]
        d.devdir.write()
        d.start(server_only=True)
        out = d.wait_output("unable to get USB device controller: 0xe00002c0\n")
        self.assertIn("unable to get USB device controller: 0xe00002c0\n", out)
        reg = d.devdir.read_registry()
        reg["entries"].append({"class": "RgUSBDeviceController"})
        with open(d.devdir.host("/registry.plist"), "wb") as f:
            plistxml.dump(reg, f)
        c = d.connect()
        self.assertEqual(c.request({"Request": "QueryType"})["RestoreProtocolVersion"], 11)
        c.close()
        entries = {e["class"]: e for e in d.devdir.read_registry()["entries"]}
        self.assertEqual(
            entries["RgUSBDeviceController"]["properties"]["DeviceDescription"]["Type"],
            "standardMuxOnly")
        d.stop()
        # A controller that refuses the description fails the start-up step with its code.
        d = self.device()
        for e in d.devdir.registry["entries"]:
            if e["class"] == "RgUSBDeviceController":
                e["set-result"] = 0xE00002C2
        d.devdir.write()
        d.start(server_only=True)
        self.assertEqual(d.wait_exit(), 1)
        out = d.output()
        self.assertIn("unable to set USB description: 0xe00002c2\n", out)
        self.assertIn(": enable_usb_connections failed", out)

    def test_unusable_listen_address_fails_startup(self):
        d = self.device().start(server_only=True, env={"ORVANE_TOLVAR_ADDRESS": "not-an-address"})
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn(": create_listen_socket failed", d.output())

    def test_saved_panic_log(self):
        # "panic!!x" packed as 7-bit characters into 7 bytes.
        bits = 0
        for i, ch in enumerate(b"panic!!x"):
            bits |= ch << (7 * i)
        packed = bits.to_bytes(7, "little")
        d = self.device(nvram={"qmrt,panic-info": packed}).start(server_only=True)
        c = d.connect()
        r = c.request({"Request": "QueryValue", "QueryKey": "SavedDebugInfo"})
        self.assertEqual(r, {"SavedDebugInfo": {"PanicLog": "panic!!x"}})

    def test_boot_arguments(self):
        d = self.device(bootargs="rd=md0 tolvar_debug=1 tolvar_disable_ossel_load=1").start()
        self.assertEqual(d.connect().request({"Request": "QueryType"})["Type"],
                         "com.tavix.mobile.tolvar")
        out = d.output()
        self.assertIn("enabling debug malloc in child process", out)
        self.assertIn("boot-arg has opted out of default OSSEL loading from system partition.",
                      out)

    def test_kernel_log_and_large_message(self):
        d = self.device()
        os.makedirs(os.path.join(d.dir, "dev"), exist_ok=True)
        fifo = os.path.join(d.dir, "dev/klog")
        os.mkfifo(fifo)
        d.start(server_only=True)
        with open(fifo, "w") as k:
            k.write("kernel says hello\n")
        c = d.connect()
        payload = "p" * 10000
        self.assertEqual(c.request({"Request": "DemoEcho", "Payload": payload})["DemoReply"],
                         payload)
        deadline = time.time() + HOST_WAIT
        while True:
            logs = c.request({"Request": "QueryValue", "QueryKey": "Logs"})["Logs"]
            if "error reading from /dev/klog: end of file" in logs or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertIn("kernel says hello\n", logs)
        self.assertIn("error reading from /dev/klog: end of file", logs)
        # Kernel messages reach the log but not the console.
        self.assertNotIn("kernel says hello", d.output())

    def test_usage(self):
        d = self.device()
        for args in (["-x"], ["-server", "more"]):
            d.start()
            d.proc.kill()
            d.proc.wait()
            import subprocess
            p = subprocess.run([d.proc.args[0]] + args, capture_output=True)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stderr.decode(), "usage: %s [-server]" % d.proc.args[0])

    def test_plugin_host(self):
        d = self.device(plugins=(("a.tolvar", 1), ("b.tolvar", 2), ("c.tolvar", 3),
                                 ("d.tolvar", 4), ("e.tolvar", 5)),
                        extra_files={"usr/libexec/tolvar/plugins/junk.tolvar": b"junk",
                                     "usr/libexec/tolvar/plugins/dir/x": b""}).start()
        c = d.connect()
        reply = c.request({"Request": "DemoEcho", "Payload": 1})
        out = d.output()
        loaded = [l.split(": ", 1)[1] for l in out.splitlines()
                  if l.startswith("loaded plugin: ")]
        self.assertEqual(sorted(loaded), ["demo", "demo-b", "demo-c", "demo-e"])
        first = [n for n in loaded if n != "demo-e"][0]
        self.assertEqual(reply, {"DemoReply": 1, "Handler": first})
        self.assertIn("handler for 'Bogus' has unknown type 5", out)
        self.assertIn("loaded plugin with unknown version 1", out)
        self.assertRegex(out, r"plugin registration failed for /\S+/d\.tolvar")
        self.assertRegex(out, r"unable to load plugin /\S+/junk\.tolvar: ")
        self.assertEqual(out.count("plugin has opted out of default OSSEL loading"), 1)

    def test_no_connection_times_out(self):
        # 120 s without a host, compressed a hundredfold.
        d = self.device().start(server_only=True)
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("error waiting for events: timed out", d.output())

    def test_listens_on_loopback_only_by_default(self):
        d = self.device().start(server_only=True)
        d.connect().request({"Request": "QueryType"})
        with open("/proc/net/tcp") as f:
            rows = [l.split() for l in f.readlines()[1:]]
        local = [r[1] for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == d.port]
        self.assertEqual(local, ["0100007F:%04X" % d.port])

    def test_connection_limit_does_not_block_result_pipe(self):
        d = self.device(plugins=(("demo.tolvar", 1), ("auto.tolvar", 6))).start(server_only=True)
        conns = [d.connect() for _ in range(50)]
        for c in conns:
            c.request({"Request": "QueryType"})
        extra = d.connect()  # accepted by the kernel, waits for a slot
        extra.send({"Request": "QueryType"})
        extra.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            extra.sock.recv(1)
        conns.pop().close()
        extra.sock.settimeout(HOST_WAIT)
        self.assertEqual(extra.recv()["RestoreProtocolVersion"], 11)
        # Every slot taken and one more connection waiting: the autonomous handler's result
        # still ends the run.
        late = d.connect()
        with open(os.path.join(d.dir, "demo-autonomous"), "w") as f:
            f.write("1")
        self.assertEqual(d.wait_exit(), 0)
        late.close()

    def test_concurrent_large_frames_share_a_budget(self):
        """40 connections each receiving a large frame at once: the frames that would pass
        the daemon's frame budget fail on their own connections, the others are answered,
        and the daemon goes on serving."""
        budget = 4 << 20
        d = self.device().start(server_only=True,
                                env={"ORVANE_TOLVAR_FRAME_BUDGET": str(budget)})
        pad = "x" * (1 << 20)
        body = plistxml.dumps({"Request": "QueryType", "Pad": pad})
        frame = struct.pack(">I", len(body)) + body
        half = 256 * 1024
        conns = [d.connect() for _ in range(40)]
        # Every connection sends the first part of its frame before any sends the rest, so
        # that all 40 frames are being received at once (10 MiB against a 4 MiB budget).
        live = []
        for c in conns:
            try:
                c.send_raw(frame[:half])
                live.append(c)
            except (ConnectionResetError, BrokenPipeError):
                c.close()
        answered, refused = 0, len(conns) - len(live)
        for c in live:
            try:
                c.send_raw(frame[half:])
                c.sock.settimeout(HOST_WAIT)
                reply = c.recv()
                self.assertEqual(reply["RestoreProtocolVersion"], 11)
                answered += 1
            except (EOFError, ConnectionResetError, BrokenPipeError):
                refused += 1
            c.close()
        self.assertGreater(refused, 0, "no frame was refused by the frame budget")
        self.assertGreater(answered, 0, "no frame within the budget was answered")
        self.assertIn("would pass the frame budget of %d bytes" % budget,
                      d.wait_output("would pass the frame budget"))
        self.assertIsNone(d.proc.poll())
        c = d.connect()
        self.assertEqual(c.request({"Request": "QueryType"})["RestoreProtocolVersion"], 11)
        # With the budget free again, one large frame is received whole.
        c.send_raw(frame)
        self.assertEqual(c.recv()["RestoreProtocolVersion"], 11)
        c.close()

    def test_message_handler_result_ends_run_with_connections_open(self):
        d = self.device().start(server_only=True)
        others = [d.connect() for _ in range(3)]
        for c in others:
            c.request({"Request": "QueryType"})
        d.connect().send({"Request": "DemoFinish", "Result": 2})
        self.assertEqual(d.wait_exit(), 0)

    def test_autonomous_only_skips_usb_and_has_no_timeout(self):
        d = self.device(plugins=(("auto.tolvar", 6),)).start(server_only=True)
        time.sleep(1.5)  # longer than the compressed 120 s
        self.assertIsNone(d.proc.poll())
        with open(os.path.join(d.dir, "demo-autonomous"), "w") as f:
            f.write("5")  # anything but 1 is a failure
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("skipping USB initialization", d.output())


class BadInputTest(unittest.TestCase):
    """Each malformed message over a real socket: logged, its connection handled, the
    daemon still serving."""

    @classmethod
    def setUpClass(cls):
        cls.d = Device().start(server_only=True)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def frame(self, body):
        return struct.pack(">I", len(body)) + body

    @staticmethod
    def shared_chain(k):
        """A binary list of k arrays, each holding the next one twice (2^(k+1) - 1 nodes
        as a tree, a few hundred bytes)."""
        objs = [bytes([0xA2, i + 1, i + 1]) for i in range(k)] + [b"\x09"]
        body = b"bplist00"
        offsets = []
        for o in objs:
            offsets.append(len(body))
            body += o
        table = len(body)
        body += bytes(offsets)
        return body + bytes(6) + bytes([1, 1]) + len(objs).to_bytes(8, "big") + bytes(8) + \
            table.to_bytes(8, "big")

    def test_table(self):
        xml = lambda v: plistxml.dumps(v)
        cases = [
            # (bytes sent, connection ends, expected log text)
            (b"\x00\x00", True, "unable to read message size: -1"),
            (b"\x00\x00\x00\x20<?xml", True, "unable to read message: -1"),
            (self.frame(b""), True, "unable to convert message to property list"),
            (self.frame(b"this is no property list"), True,
             "unable to convert message to property list"),
            (self.frame(b"bplist00\xff\xff"), True, "unable to convert message to property list"),
            (b"\x7f\xff\xff\xff", True, "exceeds the limit"),
            (self.frame(self.shared_chain(16)), True, "too many objects"),
            (self.frame(self.shared_chain(40)), True, "too many objects"),
            (self.frame(self.shared_chain(60)), True, "too many objects"),
            (self.frame(xml(["Request", "QueryType"])), False, "received message with no request"),
            (self.frame(xml("QueryType")), False, "received message with no request"),
            (self.frame(xml({"NoRequest": 1})), False, "received message with no request"),
            (self.frame(xml({"Request": 5})), False, "unrecognized request '5'"),
            (self.frame(xml({"Request": "Nope"})), False, "unrecognized request 'Nope'"),
            (self.frame(xml({"Request": "QueryValue"})), False,
             "ignoring value query message without key"),
            (self.frame(xml({"Request": "DemoEcho", "Payload": {"nested": [1, 2]}})), False,
             None),
        ]
        for data, ends, text in cases:
            with self.subTest(data=data[:40]):
                c = self.d.connect()
                c.send_raw(data)
                if ends:
                    c.sock.shutdown(socket.SHUT_WR)
                    self.assertTrue(c.closed())
                else:
                    # The connection goes on: the next request is answered.
                    if b"DemoEcho" in data:
                        c.recv()
                    r = c.request({"Request": "QueryType"})
                    self.assertEqual(r["RestoreProtocolVersion"], 11)
                c.close()
                if text:
                    deadline = time.time() + HOST_WAIT
                    while text not in self.d.output() and time.time() < deadline:
                        time.sleep(0.02)
                    self.assertIn(text, self.d.output())
        # A query with a key of the wrong type gets the empty reply.
        c = self.d.connect()
        self.assertEqual(c.request({"Request": "QueryValue", "QueryKey": 7}), {})
        self.assertIn("unrecognized key '7' in value query", self.d.output())
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    import skipmain
    skipmain.main(verbosity=2, warnings="ignore")