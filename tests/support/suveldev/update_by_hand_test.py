"""Runs the README's "An update run by hand" lines as they stand there (the block between
the update-by-hand markers, its four-space indentation taken off) with bash, from the top of
the source tree and with B set to the build directory, and checks what they show: the
update's "ota-result" is "success", the simulated device recorded its reboot request and the
System volume holds the new tree. The lines' working directory (mktemp -d) lands in a
directory of the test's own, removed afterwards with anything left mounted below it.

Exit status 77 (skipped) where FUSE mounts cannot be made (not root, or no /dev/fuse)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import devdir
from readme_block import readme_block as readme_block_of

SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
BUILD = os.environ.get("ORVANE_BUILD_DIR", "")


def readme_block():
    return readme_block_of(SRC, "update-by-hand")


def mounts_below(top):
    top = os.path.realpath(top)
    out = []
    with open("/proc/self/mounts") as f:
        for line in f:
            path = line.split()[1].replace("\\040", " ")
            if path.startswith(top + "/"):
                out.append(path)
    return sorted(out, key=len, reverse=True)


def main():
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("skipped: the container's volumes need FUSE mounts (root and /dev/fuse)")
        return 77
    script = readme_block()
    tmp = tempfile.mkdtemp(prefix="update-by-hand.")
    env = dict(os.environ, B=BUILD, TMPDIR=tmp)
    env.pop("ORVANE_ROOT", None)
    try:
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=SRC, env=env,
                           capture_output=True, text=True, timeout=1500)
        out = r.stdout + r.stderr
        sys.stdout.write(out[-6000:])
        logs = [os.path.join(b, f) for b, _, fs in os.walk(tmp) for f in fs
                if f == "restore.log"]
        if r.returncode != 0:
            for log in logs:
                with open(log, errors="replace") as f:
                    sys.stdout.write("--- %s (tail)\n%s\n" % (log, f.read()[-6000:]))
            print("FAIL: the README's lines ended with status %d" % r.returncode)
            return 1
        failures = []
        if not re.search(r"^ota-result\tsuccess$", r.stdout, re.M):
            failures.append("no \"ota-result\tsuccess\" from nvram")
        if "System volume = new tree" not in r.stdout:
            failures.append("the System volume is not the new tree")
        if not re.search(r"reboot", r.stdout):
            failures.append("no reboot request shown")
        if mounts_below(tmp):
            failures.append("left mounted: %s" % mounts_below(tmp))
        if devdir.memory_loops(tmp, below=True):
            failures.append("left attached: %s" % devdir.memory_loops(tmp, below=True))
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0
    finally:
        for path in mounts_below(tmp):
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=120)
        for loop in devdir.memory_loops(tmp, below=True):
            devdir.detach_loop(loop)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
