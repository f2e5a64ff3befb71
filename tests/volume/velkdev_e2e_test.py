"""velkdev newfs on image files with every volume option, and on a loop device when the
machine offers one: each volume is formatted, gets a small tree, lists and checks it, and
velkverify -fdn passes on the container (now walking the volume trees). A volume deleted
with deletefs is reaped and the container still checks clean."""
import os
import subprocess
import sys
import tempfile

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")

OPTIONS = [
    "-", "case=insensitive", "case=sensitive", "fstree=mtree", "fstree=btree", "omap=mtree",
    "omap=btree", "omap=physical", "omap=ephemeral", "encrypted", "effaceable", "fssize=16m", "fsreserve=4m",
    "fsquota=48m", "fsindex=0", "volname=Data", "role=sub", "role=0",
    "case=insensitive,fstree=mtree,volname=Mixed",
]


def dev(img, *args, stdin=None):
    return subprocess.run([VELKDEV, img, *args], input=stdin, text=True, capture_output=True,
                          timeout=300)


def check(root, name):
    env = dict(os.environ, ORVANE_ROOT=root)
    r = subprocess.run([VELKVERIFY, "-fdn", name], env=env, capture_output=True, text=True,
                       timeout=300)
    return r.returncode, r.stdout + r.stderr


def exercise(root, img, name, opts):
    r = subprocess.run([VELKDEV, "newfs", img, "-" if img.startswith("/dev/") else "64m", opts],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, (opts, r.stdout + r.stderr)
    batch = "mkdir /d\ntouch /d/f\nln /d/f /g\nsymlink /d/f /s\nsetxattr /g user.k v1\n"
    r = dev(img, "batch", stdin=batch)
    assert r.returncode == 0 and r.stdout.split() == ["ok"] * 5, (opts, r.stdout, r.stderr)
    r = dev(img, "ls", "-l", "/")
    names = sorted(l.split()[5] for l in r.stdout.splitlines())
    assert names == ["d", "g", "s"], (opts, r.stdout)
    assert dev(img, "getxattr", "/d/f", "user.k").stdout.strip() == "v1", opts
    stat = dict(l.split(" ", 1) for l in dev(img, "stat", "/g").stdout.splitlines())
    assert stat["nlink"] == "2", (opts, stat)
    if "insensitive" in opts:
        assert dev(img, "stat", "/D/F").returncode == 0, opts
    else:
        assert dev(img, "stat", "/D/F").returncode == 2, opts
    dump = dev(img, "dump").stdout
    assert "SiblingLink" in dump and "com.tavix.fs.symlink" in dump, (opts, dump[:500])
    code, out = check(root, name)
    assert code == 0, (opts, out)


def main():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "var", "log"))
        img = os.path.join(root, "v.img")
        for opts in OPTIONS:
            exercise(root, img, "/v.img", opts)
        # deletefs waits for its reap id; the container checks clean afterwards.
        r = dev(img, "deletefs", "0")
        assert r.returncode == 0 and "reap id" in r.stdout, r.stdout + r.stderr
        code, out = check(root, "/v.img")
        assert code == 0, out
        assert dev(img, "ls", "-l", "/").returncode == 2  # no volume left to mount
        print("%d option sets on an image file" % len(OPTIONS))
        loop = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
        if loop.returncode != 0:
            # The image-file part passed; the entry is still a skip (SKIP_RETURN_CODE).
            print("SKIPPED velkdev: the rest ran; left out: the loop-device part (no loop "
                  "device here)")
            return 77
        dev_path = loop.stdout.strip()
        try:
            link = os.path.join(root, "dev", "loopvol")
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(dev_path, link)
            exercise(root, dev_path, "/dev/loopvol", "case=insensitive")
            print("and a loop device (%s)" % dev_path)
        finally:
            subprocess.run(["losetup", "-d", dev_path])
    return 0


if __name__ == "__main__":
    sys.exit(main())
