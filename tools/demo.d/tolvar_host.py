# The host's side of a tolvar session for the demo steps (imported by them, never run as a
# step): each message is a 4-byte big-endian length, then an XML property list.
import os
import plistlib
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import plistxml  # noqa: E402


class Session:
    # Connects to tolvar on 127.0.0.1:port, trying for `wait` seconds while it starts;
    # `timeout` bounds each receive.
    def __init__(self, port, wait, timeout):
        deadline = time.time() + wait
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                if time.time() > deadline:
                    sys.exit("tolvar did not start listening")
                time.sleep(0.05)

    def recv_exact(self, n):
        b = b""
        while len(b) < n:
            c = self.s.recv(n - len(b))
            if not c:
                raise EOFError
            b += c
        return b

    # Sends msg and shows it; with `answer`, reads and shows the daemon's reply.
    def request(self, msg, answer=True):
        body = plistxml.dumps(msg)
        self.s.sendall(struct.pack(">I", len(body)) + body)
        print("   > %s" % msg)
        if answer:
            (n,) = struct.unpack(">I", self.recv_exact(4))
            print("   < %s" % plistlib.loads(self.recv_exact(n)))
