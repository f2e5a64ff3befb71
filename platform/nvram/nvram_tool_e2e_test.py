"""The nvram program against the NVRAM store file, checked with plistlib."""
import os
import plistlib
import plistxml
import shutil
import subprocess
import sys
import tempfile

NVRAM = os.path.join(os.environ["ORVANE_BUILD_DIR"], "platform", "nvram", "nvram")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(root, *args):
    env = dict(os.environ, ORVANE_ROOT=root)
    return subprocess.run([NVRAM, *args], capture_output=True, env=env)


def store(root):
    with open(os.path.join(root, "nvram.plist"), "rb") as f:
        return plistlib.load(f)


with tempfile.TemporaryDirectory() as root:
    # Sets, in order, with "=" inside values and non-ASCII text.
    r = run(root, "tolvar-exit-status=256", "-s", "ota-result=exited;crash", "k=a=b",
            "w\u00e9=\u20ac")
    check(r.returncode == 0, "set returns 0: %r" % r.stderr)
    check(store(root) == {"tolvar-exit-status": "256", "ota-result": "exited;crash",
                          "k": "a=b", "w\u00e9": "\u20ac"}, "store holds the sets")

    # Values written by another writer (data, numbers, booleans) print as text.
    s = store(root)
    s.update({"bin": b"ab\x00%", "num": 7, "flag": True})
    with open(os.path.join(root, "nvram.plist"), "wb") as f:
        plistxml.dump(s, f)
    r = run(root, "bin", "num", "flag", "k")
    check(r.stdout == b"bin\tab%00%25\nnum\t7\nflag\ttrue\nk\ta=b\n", "prints: %r" % r.stdout)

    r = run(root, "-xp")
    check(r.returncode == 0 and plistlib.loads(r.stdout) == store(root), "-xp is the store")
    r = run(root, "-p")
    check(r.stdout.decode().splitlines()[0] == "bin\tab%00%25", "-p sorted: %r" % r.stdout)

    r = run(root, "-d", "k", "-d", "absent")
    check(r.returncode == 0 and "k" not in store(root), "-d deletes, absent is fine")
    r = run(root, "missing")
    check(r.returncode == 1 and b"missing" in r.stderr, "unknown variable fails")
    r = run(root, "-s")
    check(r.returncode == 0, "-s alone syncs")
    r = run(root, "-c")
    check(r.returncode == 0 and store(root) == {}, "-c clears")

    for bad in (["-q"], [], ["-d"], ["=x"]):
        r = run(root, *bad)
        check(r.returncode == 1, "bad usage %r fails" % bad)

    # A change is on the disk once -s has run: the store file and then its directory are
    # flushed (seen by strace); without -s the change is in place but not waited for.
    if shutil.which("strace"):
        def flushes(*args):
            # The leak checker of sanitizer builds cannot run under a tracer.
            env = dict(os.environ, ORVANE_ROOT=root, ASAN_OPTIONS="detect_leaks=0")
            r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,openat",
                                NVRAM, *args], capture_output=True, text=True, env=env)
            check(r.returncode == 0, "%r under strace: %s" % (args, r.stderr[-500:]))
            fds, order = {}, []
            for line in r.stderr.splitlines():
                if line.startswith("openat(") and "= " in line:
                    fd = line.rsplit("= ", 1)[1].split()[0]
                    fds[fd] = line.split('"')[1] if '"' in line else "?"
                elif line.startswith(("fsync(", "fdatasync(")):
                    order.append(fds.get(line.split("(")[1].split(")")[0], "?"))
            return order
        check(flushes("u=1", "-d", "k") == [], "no flush without -s")
        order = flushes("u=2", "-s")
        check(len(order) == 2 and order[0].endswith("/nvram.plist") and
              os.path.realpath(order[1].rstrip("/")) == os.path.realpath(root),
              "-s flushes the store, then its directory: %r" % order)
        check(store(root).get("u") == "2", "the set before -s is in the store")

    # A damaged store is reported and left as it is.
    path = os.path.join(root, "nvram.plist")
    with open(path, "wb") as f:
        f.write(b"<plist><dict><key>x")
    r = run(root, "a=b")
    check(r.returncode == 1, "set on a damaged store fails")
    check(open(path, "rb").read() == b"<plist><dict><key>x", "damaged store untouched")

print("failures:", len(failures))
sys.exit(1 if failures else 0)
