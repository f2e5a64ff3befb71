#!/usr/bin/env bash
# spawnhop's exec-to-job time beside setpriv + prlimit + env: a service manager running as
# PID 1 of its own PID namespace starts `spawnhop LABEL` and answers it a large blob (the
# user nobody, an open-files limit, a mask, a directory and 2,000 environment variables) for
# the job /bin/true; the peer is one fork and exec of setpriv, prlimit and env doing the same.
# Prints the mean milliseconds from fork to the job's exit and the ratio (>1 means spawnhop is
# faster; the aim is at least 1/1.2).
# Usage: bench/spawnhop_vs_setpriv.sh [release build dir] [runs] (default build/release, 200)
set -uo pipefail
build="${1:-build/release}"
runs="${2:-200}"
hop="$(cd "$(dirname "$build/services/trampoline/spawnhop")" 2>/dev/null && pwd)/spawnhop"
[ -x "$hop" ] || { echo "missing $build/services/trampoline/spawnhop (build the release preset first)"; exit 1; }
[ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v setpriv >/dev/null \
  && command -v prlimit >/dev/null || { echo "needs root, unshare, setpriv and prlimit"; exit 1; }
src="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ORVANE_BUILD_DIR="$build" /usr/bin/python3 - "$src" "$work/blob" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/tests/trampoline")
from spawnhop_test import job  # the test's blob packer
env = ["BENCH_VAR_%04d=%s" % (i, "v" * 40) for i in range(2000)]
b = job("/bin/true", ["true"]).strings(16, 20, env).field(32, "nobody").field(64, "/tmp") \
    .u16(48, 0o027).rlimit(8, 123, 456)
open(sys.argv[2], "wb").write(b.bytes())
PY
unshare -pf --mount-proc /usr/bin/python3 - "$hop" "$work/blob" "$runs" <<'PY'
import os, plistlib, socket, struct, sys, time
hop, blobfile, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
blob = open(blobfile, "rb").read()
env_list = ["BENCH_VAR_%04d=%s" % (i, "v" * 40) for i in range(2000)]


def via_spawnhop():
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    port_r, port_w = os.pipe()  # the job's bootstrap port
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.set_inheritable(theirs.fileno(), True)
        os.set_inheritable(port_r, True)
        os.execve(hop, ["spawnhop", "com.example.bench"],
                  {"ORVANE_BOOTSTRAP_FD": str(theirs.fileno()), "PATH": "/usr/bin:/bin"})
    theirs.close()
    ours.recv(1 << 20)
    body = plistlib.dumps({"blob": blob, "ports": [port_r], "fds": [], "error": 0}, fmt=plistlib.FMT_BINARY)
    ours.send(struct.pack(">I", len(body)) + body)
    _, status = os.waitpid(pid, 0)
    ours.close()
    os.close(port_r)
    os.close(port_w)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("spawnhop's job failed: %d" % os.waitstatus_to_exitcode(status))
    return time.perf_counter() - start


def via_peers():
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.chdir("/tmp")
        os.umask(0o027)
        os.setsid()
        os.execv("/usr/bin/setpriv", ["setpriv", "--reuid=nobody", "--regid=nogroup", "--init-groups",
                                      "/usr/bin/prlimit", "--nofile=123:456", "/usr/bin/env", "-i"]
                 + env_list + ["USER=nobody", "/bin/true"])
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("the peer chain failed")
    return time.perf_counter() - start


for f in (via_spawnhop, via_peers):
    f()  # warm up
ours = sum(via_spawnhop() for _ in range(runs)) / runs
theirs = sum(via_peers() for _ in range(runs)) / runs
print("%d runs, 2000 variables: spawnhop %.2f ms, setpriv + prlimit + env %.2f ms, ratio %.2f"
      % (runs, ours * 1e3, theirs * 1e3, theirs / ours))
PY
