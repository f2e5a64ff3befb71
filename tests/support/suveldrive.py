"""What the end-to-end tests that drive suvel-dev share: the tool's path, a bounded run, the
list of failed checks, and whole-file reads and writes."""
import os
import subprocess

BUILD = os.environ["ORVANE_BUILD_DIR"]
TOOL = os.path.join(BUILD, "tests/support/suveldev/suvel-dev")
TIMEOUT = 300
# The checks that failed; a script exits non-zero when it is not empty.
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run(args, stdin=None, timeout=TIMEOUT):
    """suvel-dev with ARGS (STDIN as its input), its output captured."""
    return subprocess.run([TOOL] + args, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def put(path, data):
    """Writes DATA to PATH, making its folders."""
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def get(path):
    with open(path, "rb") as f:
        return f.read()


def main(modes, prefix):
    """Runs the mode named by the first argument in a fresh folder (removed after), then exits
    non-zero if any check failed."""
    import shutil
    import sys
    import tempfile

    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        modes[sys.argv[1]](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")
