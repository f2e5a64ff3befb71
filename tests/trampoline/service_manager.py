"""A small service manager for the trampoline's end-to-end test. Run as PID 1 of a new PID
namespace (unshare -pf --mount-proc); it starts `spawnhop LABEL` with a bootstrap socket,
answers its request for spawn attributes with the blob given as a file, and prints one JSON
line: the request it saw, the failure report (if any) and the trampoline's exit status.
With "expect_stop" in the reply file, it waits for the trampoline to stop itself first,
records its state from /proc ("stopped") and whether the file "marker" exists by then, and
lets it go on with SIGCONT.

usage: service_manager.py SPAWNHOP LABEL BLOBFILE REPLY.json"""
import json
import os
import plistlib
import signal
import socket
import struct
import sys


def send(sock, obj):
    body = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY)
    sock.send(struct.pack(">I", len(body)) + body)


def receive(sock, timeout):
    sock.settimeout(timeout)
    try:
        packet = sock.recv(1 << 20)
    except (socket.timeout, ConnectionResetError):
        return None
    if len(packet) < 4:
        return None
    (n,) = struct.unpack(">I", packet[:4])
    return plistlib.loads(packet[4:4 + n])


def main():
    spawnhop, label, blobfile, replyfile = sys.argv[1:5]
    with open(blobfile, "rb") as f:
        blob = f.read()
    with open(replyfile) as f:
        extra = json.load(f)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    # The descriptors the reply names: a port and a file for the job.
    port_r, port_w = os.pipe()
    handed = os.open("/dev/null", os.O_RDONLY)
    inherit = [theirs.fileno(), port_r, handed]
    pid = os.fork()
    if pid == 0:
        for fd in inherit:
            os.set_inheritable(fd, True)
        env = dict(os.environ, ORVANE_BOOTSTRAP_FD=str(theirs.fileno()))
        os.execve(spawnhop, ["spawnhop", label], env)
    theirs.close()
    result = {"pid1": os.getpid() == 1}
    request = receive(ours, 20) if extra.get("expect_request", True) else None
    result["request"] = request
    reply = {"blob": blob, "ports": extra.get("ports", [port_r]),
             "fds": extra.get("fds", [handed, 9]), "error": 0}
    if request is not None:
        send(ours, reply)
        if extra.get("expect_stop"):
            _, status = os.waitpid(pid, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                with open("/proc/%d/stat" % pid) as f:
                    result["stopped"] = f.read().rsplit(")", 1)[1].split()[0]
                result["marker_while_stopped"] = os.path.exists(extra.get("marker", ""))
                os.kill(pid, signal.SIGCONT)
            else:
                result["stopped"] = None
                result["status"] = os.waitstatus_to_exitcode(status)
                print(json.dumps(result, default=str), flush=True)
                return
        report = receive(ours, 20)
        if report is not None and "uuid" in report:
            report["uuid"] = report["uuid"].hex()
        result["report"] = report
    _, status = os.waitpid(pid, 0)
    result["status"] = os.waitstatus_to_exitcode(status)
    print(json.dumps(result, default=str), flush=True)


if __name__ == "__main__":
    main()
