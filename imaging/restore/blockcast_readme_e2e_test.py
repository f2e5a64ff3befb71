"""Runs the README's "A disk image restored by hand" lines as they stand there (the block
between the restore-by-hand markers) with bash, from the top of the source tree and with B
set to the build directory, and checks that both disks, the disk file and the loop device,
end up holding the image. Exit status 77 (skipped) without root or losetup, which the loop
device needs."""
import os
import shutil
import subprocess
import sys
import tempfile

from readme_block import readme_block

SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
BUILD = os.environ.get("ORVANE_BUILD_DIR", "")


def main():
    missing = [t for t in ("losetup", "mkfs.fat") if not shutil.which(t)]
    if os.geteuid() != 0 or missing:
        print("skipped: the lines need root and %s" % ", ".join(missing or ["losetup"]))
        return 77
    script = readme_block(SRC, "restore-by-hand")
    tmp = tempfile.mkdtemp(prefix="restore-by-hand.")
    env = dict(os.environ, B=BUILD, TMPDIR=tmp)
    env.pop("ORVANE_ROOT", None)
    try:
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=SRC, env=env,
                           capture_output=True, text=True, timeout=600)
        sys.stdout.write((r.stdout + r.stderr)[-4000:])
        failures = []
        if r.returncode != 0:
            failures.append("the README's lines ended with status %d" % r.returncode)
        for disk in ("disk2", "disk3"):
            if "%s holds the image" % disk not in r.stdout:
                failures.append("%s does not hold the image" % disk)
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0
    finally:
        # A loop device the lines could not detach on a failure.
        for top, _, files in os.walk(tmp):
            if "disk3.img" not in files:
                continue
            out = subprocess.run(["losetup", "-j", os.path.join(top, "disk3.img")],
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                subprocess.run(["losetup", "-d", line.split(":", 1)[0]], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
