"""The volume superblock's block count (fs_alloc_count) as stored on disk: after each row of
operations through velkdev (each command mounts, changes, unmounts), neither the unmount of each
command nor a fresh mount's check of the count against the volume's trees prints a mismatch,
and velkverify -fdn exits 0.

The count covers the tree nodes that get their blocks while a transaction is written out, in
that very transaction. While a snapshot is kept, the check counts only the live trees: the
snapshot's superblock copy and its extent-reference tree stay allocated to the volume, so on
a small tree (one extent-reference node) the stored count is exactly two above the check's
sum, and once the snapshot is deleted the check passes again."""
import os
import re
import subprocess
import sys
import tempfile

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")

MISMATCH = re.compile(
    rb"fs_alloc_count mismatch: fs root nodes (\d+) extent (\d+) omap (\d+) snap_meta (\d+) "
    rb"udata: (\d+) fs_alloc_count (\d+)")


def make_tree(path, files, size):
    os.makedirs(os.path.join(path, "sub"))
    for i in range(files):
        d = path if i % 2 else os.path.join(path, "sub")
        with open(os.path.join(d, "f%d" % i), "wb") as f:
            f.write(bytes([i % 251]) * (size + i))


# (name, host tree (files, bytes each) or None, velkdev commands after newfs and the put,
#  blocks the check is expected to miss: those a kept snapshot holds[, newfs options])
ROWS = [
    ("newfs", None, [], 0),
    ("put", (300, 700), [], 0),
    ("put of larger files", (40, 300000), [], 0),
    ("put then deletes", (300, 700), [["rm", "/t/f1"], ["rm", "/t/sub/f0"], ["rm", "/t/f3"]], 0),
    ("put then a directory emptied and removed", (20, 5000),
     [["rm", "/t/sub/f%d" % i] for i in range(0, 20, 2)] + [["rmdir", "/t/sub"]], 0),
    ("snapshot created, tree changed, snapshot deleted", (300, 700),
     [["snap", "create", "s1"], ["rm", "/t/f5"], ["mkdir", "/new"], ["snap", "delete", "s1"]], 0),
    ("snapshot created and kept", (10, 100), [["snap", "create", "s1"]], 2),
    # A memory-tree file-system tree: its header and levels are volume blocks too.
    ("put into a memory-tree file-system tree", (300, 700), [["rm", "/t/f1"]], 0, "fstree=mtree"),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "var", "log"))
        img = os.path.join(root, "v.img")
        for name, tree, cmds, held, *opts in ROWS:
            if os.path.exists(img):
                os.unlink(img)
            r = subprocess.run([VELKDEV, "newfs", img, "64m", opts[0] if opts else "-"],
                               capture_output=True, timeout=300)
            assert r.returncode == 0, (name, r.stdout, r.stderr)
            steps = []
            if tree:
                host = os.path.join(root, "host-" + str(len(failures)) + "-" + name.replace(" ", "_"))
                make_tree(host, *tree)
                steps.append(["put", host, "/t"])
            steps += cmds
            for c in steps:
                r = subprocess.run([VELKDEV, img, *c], capture_output=True, timeout=300)
                assert r.returncode == 0, (name, c, r.stdout[-2000:], r.stderr[-2000:])
                # The unmount that ends each command checks the count too (while a snapshot
                # exists or is still being reaped, its blocks are in the count).
                m = MISMATCH.search(r.stdout + r.stderr)
                if held == 0 and not any(x[0] == "snap" for x in cmds) and m:
                    failures.append("%s: at the unmount of %s: %s" % (name, c[0], m.group(0).decode()))
            # The mount check: the first lines a mount prints.
            r = subprocess.run([VELKDEV, img, "ls", "-l", "/"], capture_output=True, timeout=300)
            assert r.returncode == 0, (name, r.stderr[-2000:])
            m = MISMATCH.search(r.stdout + r.stderr)
            if held == 0:
                if m:
                    failures.append("%s: %s" % (name, m.group(0).decode()))
            elif not m:
                failures.append("%s: no difference for the kept snapshot" % name)
            else:
                nums = [int(x) for x in m.groups()]
                missed = nums[5] - (sum(nums[:5]) + 1)
                if missed != held:
                    failures.append("%s: stored count %d, %d above the live trees' sum, not %d"
                                    % (name, nums[5], missed, held))
            env = dict(os.environ, ORVANE_ROOT=root)
            v = subprocess.run([VELKVERIFY, "-fdn", "/v.img"], env=env, capture_output=True,
                               timeout=300)
            if v.returncode != 0:
                failures.append("%s: velkverify exit %d: %s" % (name, v.returncode,
                                                               (v.stdout + v.stderr)[-800:]))
    for f in failures:
        print("FAIL", f)
    print("%d rows, %d failures" % (len(ROWS), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
