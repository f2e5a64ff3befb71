"""End-to-end test of the restore daemon's memory over rounds of large frames: clients on
127.0.0.1 send frames near the 64 MiB frame limit, many at once, and the daemon's resident
memory (VmRSS of /proc/PID/status) must come back near where it started once every
connection of a round is closed. No timing is measured; the waits are bounds that a passing
run does not reach."""
import os
import plistlib

import plistxml
import struct
import threading
import time
import unittest

from tolvar_env import HOST_WAIT, Device

ROUNDS = 3
CONNECTIONS = 12
FRAME = 64 * 1024 * 1024 - 4096  # just under the frame limit
# What a round may leave resident beyond the start: far below one round's frames (about
# 12 x 64 MiB sent, four of them within the default budget at once).
SLACK = 192 * 1024 * 1024
SETTLE = 120  # seconds for the memory of closed connections to be returned


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class FrameMemoryTest(unittest.TestCase):
    def test_rounds_of_large_frames_return_their_memory(self):
        # Under the address sanitizer freed blocks wait in its quarantine (256 MiB by
        # default) before they go back; a small quarantine keeps that out of the figures.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}
        d = Device().start(server_only=True, env=env)
        self.addCleanup(d.close)
        c = d.connect()
        self.assertEqual(c.request({"Request": "QueryType"})["RestoreProtocolVersion"], 11)
        c.close()
        body = plistxml.dumps({"Request": "QueryType", "Pad": "x" * (FRAME - 200)})
        self.assertLess(len(body), 64 * 1024 * 1024)
        frame = struct.pack(">I", len(body)) + body
        time.sleep(0.5)
        start = rss(d.proc.pid)
        for r in range(ROUNDS):
            results = []

            def client():
                try:
                    conn = d.connect()
                    conn.sock.settimeout(HOST_WAIT)
                    conn.send_raw(frame)
                    results.append(conn.recv()["RestoreProtocolVersion"])
                except (EOFError, ConnectionResetError, BrokenPipeError):
                    results.append("refused")
                finally:
                    try:
                        conn.close()
                    except Exception:
                        pass

            threads = [threading.Thread(target=client) for _ in range(CONNECTIONS)]
            for t in threads:
                t.start()
            peak = 0
            while any(t.is_alive() for t in threads):
                peak = max(peak, rss(d.proc.pid))
                time.sleep(0.05)
            self.assertGreater(results.count(11), 0, "round %d: no frame answered" % r)
            self.assertIsNone(d.proc.poll())
            deadline = time.time() + SETTLE
            now = rss(d.proc.pid)
            while now > start + SLACK and time.time() < deadline:
                time.sleep(0.2)
                now = rss(d.proc.pid)
            print("round %d: %d answered, %d MiB resident at the start, peak %d MiB, %d MiB "
                  "after" % (r, results.count(11), start >> 20, peak >> 20, now >> 20))
            self.assertLessEqual(
                now, start + SLACK,
                "round %d: %d MiB resident after the round, %d MiB at the start (peak %d MiB)"
                % (r, now >> 20, start >> 20, peak >> 20))
        c = d.connect()
        self.assertEqual(c.request({"Request": "QueryType"})["RestoreProtocolVersion"], 11)
        c.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    import skipmain
    skipmain.main(verbosity=2, warnings="ignore")
