"""What the volume end-to-end tests share: the velkdev and velkverify programs, a bounded run,
and a container image in a device directory with its velkdev calls and its check."""
import os
import subprocess

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")


def run(*args, stdin=None, ok=True, env=None):
    """Runs a program with its output captured; with OK its exit status must be 0."""
    r = subprocess.run(list(args), input=stdin, capture_output=True, timeout=600, env=env)
    if ok:
        assert r.returncode == 0, (args, r.stdout[-2000:], r.stderr[-2000:])
    return r


class Image:
    """The image NAME at the top of the device directory ROOT: called, it runs velkdev on the
    image with the given arguments; verify() checks it with velkverify -fdn."""

    def __init__(self, root, name):
        self.root = root
        self.name = name
        self.path = os.path.join(root, name)

    def __call__(self, *args, stdin=None, ok=True):
        return run(VELKDEV, self.path, *args, stdin=stdin, ok=ok)

    def verify(self):
        env = dict(os.environ, ORVANE_ROOT=self.root)
        r = run(VELKVERIFY, "-fdn", "/" + self.name, ok=False, env=env)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
