"""velkattach durability on real FUSE mounts: what fsync, the commit interval, signals and
--unmount promise, and what a SIGKILL of the server leaves.

The crash rounds run a seeded workload on a mount (a generated tree of small and large files
copied in, range overwrites, appends, truncations, renames across directories, unlinks, hard
links, attributes, fsync at random points) and SIGKILL the server at a random moment. Every
commit of the server is global (it checkpoints the whole container), so after an fsync
returned, everything the workload had done before it is durable: after the kill each name
must hold the state it had at the last completed fsync or one it had later (absent included
only where it was absent then), never anything else. The workload records each name's next
state before it issues the change, so a change the kill interrupted counts both ways. The
rounds print their seeds; ORVANE_CRASH_ROUNDS sets their number (50, besides the fixed seeds
of FIXED_SEEDS), ORVANE_CRASH_SEED replays one seed. Skipped without root and /dev/fuse.

A name is the view of a file (an inode), and a file's private blocks are overwritten in
place, as on ext4 (data=ordered): a name that left a file after the last fsync (renamed away,
or one hard link of several unlinked) may come back after a kill, since its removal was not
durable, and it shows that file's blocks, written later through its other names. Such a name
keeps following its file's states until the next fsync.
"""
import ctypes
import errno
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velkattach_e2e_test import (BUILD, VELKATTACH, VELKVERIFY, Root, fuse_possible,  # noqa: E402
                                 server_pids)

VELKMAKE = os.path.join(BUILD, "container-tools", "make", "velkmake")
VELKPOINT = os.path.join(BUILD, "container-tools", "point", "velkpoint")
DIRS = ["d0", "d1", "d2", "d3"]
PR_SET_CHILD_SUBREAPER = 36
ABSENT = "absent"
# Seeds that found faults, run in every round besides the clock's: 1798535617 renames a file
# over another one just as the container writes a checkpoint of its own (the replaced name was
# gone and the moved one not there yet).
FIXED_SEEDS = [1798535617, 1798536582]
# Hard links in the random workload (ORVANE_CRASH_LINKS=0 leaves them out).
LINKS = os.environ.get("ORVANE_CRASH_LINKS", "1") == "1"


def state_of(data, mode, xattrs):
    """size:data digest:mode and attribute digest."""
    h = hashlib.sha256(b"%o" % mode)
    for k in sorted(xattrs):
        h.update(k.encode() + b"=" + xattrs[k])
    return "%d:%s:%s" % (len(data), hashlib.sha256(bytes(data)).hexdigest()[:24],
                         h.hexdigest()[:16])


BLOCK = 4096


def block_mix_allowed(data, st, allowed, blobs):
    """An overwrite in place reaches the disk block by block, as on ext4 (data=ordered): after
    a kill a file may hold, in each block, the bytes one of its allowed states had there, with
    a size and mode/attributes one of them had. Nothing else (no foreign bytes)."""
    size, _, meta = st.split(":")
    cands = [a for a in allowed if a != ABSENT]
    if int(size) not in {int(a.split(":")[0]) for a in cands}:
        return False
    if meta not in {a.split(":")[2] for a in cands}:
        return False
    contents = []
    for a in cands:
        with open(os.path.join(blobs, a.split(":")[1]), "rb") as f:
            contents.append(f.read())
    for at in range(0, len(data), BLOCK):
        piece = data[at:at + BLOCK]
        if not any(c[at:at + len(piece)].ljust(len(piece), b"\0") == piece for c in contents):
            return False
    return True


def state_on_disk(path):
    with open(path, "rb") as f:
        data = f.read()
    mode = os.stat(path).st_mode & 0o7777
    xattrs = {k: os.getxattr(path, k) for k in os.listxattr(path) if k.startswith("user.")}
    return state_of(data, mode, xattrs), data


class Workload:
    """The seeded workload, run in a child process; its journal lines are
    ["state", name, state] before each change and ["sync"] after each fsync returned."""

    def __init__(self, mnt, seed, journal, blobs):
        self.mnt = mnt
        self.blobs = blobs
        self.rnd = random.Random(seed)
        self.journal = journal
        self.inodes = {}  # inode number (ours) -> {"data", "mode", "xattrs"}
        self.names = {}  # name -> inode number
        # inode number -> names that left it since the last fsync while it lived on
        self.gone = {}
        self.next_ino = 0

    def note(self, *item):
        os.write(self.journal, (json.dumps(item) + "\n").encode())

    def path(self, name):
        return os.path.join(self.mnt, name)

    def st(self, ino):
        i = self.inodes[ino]
        return state_of(i["data"], i["mode"], i["xattrs"])

    def names_of(self, ino):
        return [n for n, i in self.names.items() if i == ino]

    def announce(self, ino):
        data = self.inodes[ino]["data"]
        blob = os.path.join(self.blobs, hashlib.sha256(bytes(data)).hexdigest()[:24])
        if not os.path.exists(blob):
            with open(blob, "wb") as f:
                f.write(data)
        for n in self.names_of(ino) + sorted(self.gone.get(ino, ())):
            self.note("state", n, self.st(ino))

    def leave(self, name):
        """name no longer names its file; while that file has another name, name may come back
        with the file's later states until the next fsync."""
        ino = self.names.pop(name)
        if self.names_of(ino):
            self.gone.setdefault(ino, set()).add(name)

    def fsync(self, fd=None):
        if fd is None:
            fd = os.open(self.mnt, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        else:
            os.fsync(fd)
        # What the names that left a file hold now is durable: absent, or named again.
        for n in sorted(set().union(*self.gone.values())):
            self.note("state", n, self.st(self.names[n]) if n in self.names else ABSENT)
        self.gone.clear()
        self.note("sync")

    def create(self, name, size):
        ino = self.next_ino
        self.next_ino += 1
        data = bytearray(self.rnd.randbytes(size))
        self.inodes[ino] = {"data": bytearray(), "mode": 0o644, "xattrs": {}}
        self.names[name] = ino
        self.announce(ino)
        fd = os.open(self.path(name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            for at in range(0, size, 65536):
                chunk = data[at:at + 65536]
                self.inodes[ino]["data"] += chunk
                self.announce(ino)
                os.write(fd, chunk)
            if self.rnd.random() < 0.3:
                self.fsync(fd)
        finally:
            os.close(fd)

    def overwrite(self, name, off, chunk, sync):
        ino = self.names[name]
        d = self.inodes[ino]["data"]
        d[off:off + len(chunk)] = chunk
        self.announce(ino)
        fd = os.open(self.path(name), os.O_WRONLY)
        try:
            os.pwrite(fd, chunk, off)
            if sync:
                self.fsync(fd)
        finally:
            os.close(fd)

    def rename(self, name, to):
        ino = self.names[name]
        self.note("state", to, self.st(ino))
        self.note("state", name, ABSENT)
        self.names[to] = ino
        self.leave(name)
        os.rename(self.path(name), self.path(to))

    def unlink(self, name):
        self.note("state", name, ABSENT)
        self.leave(name)
        os.unlink(self.path(name))

    def link(self, name, to):
        ino = self.names[name]
        self.note("state", to, self.st(ino))
        self.names[to] = ino
        os.link(self.path(name), self.path(to))

    def pick(self):
        return self.rnd.choice(sorted(self.names)) if self.names else None

    def step(self):
        r = self.rnd.random()
        name = self.pick()
        if name is None or r < 0.15:
            size = self.rnd.choice([0, 100, 4096, 5000, 70000, 300000, 1 << 20])
            return self.create("%s/f%d" % (self.rnd.choice(DIRS), self.next_ino), size)
        ino = self.names[name]
        node = self.inodes[ino]
        if r < 0.35:  # overwrite a range (one request: at most 64 KiB)
            n = self.rnd.randint(1, 65536)
            off = self.rnd.randint(0, len(node["data"]))
            chunk = self.rnd.randbytes(n)
            self.overwrite(name, off, chunk, self.rnd.random() < 0.3)
        elif r < 0.45:  # append
            chunk = self.rnd.randbytes(self.rnd.randint(1, 65536))
            node["data"] += chunk
            self.announce(ino)
            with open(self.path(name), "ab") as f:
                f.write(chunk)
        elif r < 0.55:  # truncate (shorter or longer)
            size = self.rnd.randint(0, len(node["data"]) + 10000)
            d = node["data"]
            if size < len(d):
                del d[size:]
            else:
                d += bytes(size - len(d))
            self.announce(ino)
            os.truncate(self.path(name), size)
        elif r < 0.65:  # rename across directories, maybe over another file
            to = "%s/r%d" % (self.rnd.choice(DIRS), self.rnd.randint(0, 30))
            if to == name or len(self.names_of(ino)) > 1:
                return
            old = self.names.get(to)
            if old is not None and len(self.names_of(old)) > 1:
                return
            self.rename(name, to)
        elif r < 0.72:  # unlink
            self.unlink(name)
        elif r < 0.78 and LINKS:  # a hard link
            to = "%s/l%d" % (self.rnd.choice(DIRS), self.next_ino)
            self.next_ino += 1
            self.link(name, to)
        elif r < 0.86:  # an attribute
            key = "user.k%d" % self.rnd.randint(0, 3)
            val = self.rnd.randbytes(self.rnd.randint(1, 300))
            node["xattrs"][key] = val
            self.announce(ino)
            os.setxattr(self.path(name), key, val)
        elif r < 0.9:
            node["mode"] = self.rnd.choice([0o600, 0o644, 0o755])
            self.announce(ino)
            os.chmod(self.path(name), node["mode"])
        elif r < 0.95:
            fd = os.open(self.path(name), os.O_RDONLY)
            try:
                self.fsync(fd)
            finally:
                os.close(fd)
        else:
            self.fsync()

    def run(self, tree):
        for d in DIRS:
            os.mkdir(self.path(d))
        # The generated tree, copied in file by file.
        for rel, data in tree:
            ino = self.next_ino
            self.next_ino += 1
            self.inodes[ino] = {"data": bytearray(data), "mode": 0o644, "xattrs": {}}
            self.names[rel] = ino
            self.announce(ino)
            with open(self.path(rel), "wb") as f:
                f.write(data)
        self.fsync()
        while True:
            self.step()


def make_tree(rnd):
    tree = []
    for k in range(12):
        size = rnd.choice([10, 3000, 4096, 20000])
        tree.append(("d%d/t%d" % (k % 4, k), rnd.randbytes(size)))
    tree.append(("d0/large", rnd.randbytes(2 << 20)))
    return tree


def allowed_states(journal_lines):
    """Per name, the states allowed after a kill: its state at the last completed sync and
    every state it was given after it."""
    events = [json.loads(l) for l in journal_lines if l.strip()]
    last_sync = max((k for k, e in enumerate(events) if e[0] == "sync"), default=-1)
    at_sync, later = {}, {}
    for k, e in enumerate(events):
        if e[0] != "state":
            continue
        if k < last_sync:
            at_sync[e[1]] = e[2]
        else:
            later.setdefault(e[1], set()).add(e[2])
    names = set(at_sync) | set(later)
    return {n: {at_sync.get(n, ABSENT)} | later.get(n, set()) for n in names}, last_sync >= 0


def explain(jpath, blobs, name, data):
    """For a failing round (ORVANE_CRASH_DEBUG=1): the name's history and, per block, which
    of its states the recovered bytes match."""
    with open(jpath) as f:
        events = [json.loads(l) for l in f if l.strip()]
    hist = [(k, e) for k, e in enumerate(events) if e[0] == "sync" or e[1:2] == [name]]
    print("history of %s:" % name, [(k, e[0], e[2] if len(e) > 2 else "") for k, e in hist])
    states = [e[2] for _, e in hist if e[0] == "state" and e[2] != ABSENT]
    for at in range(0, len(data), BLOCK):
        piece = data[at:at + BLOCK]
        match = []
        for i, st in enumerate(states):
            with open(os.path.join(blobs, st.split(":")[1]), "rb") as f:
                c = f.read()
            if c[at:at + len(piece)].ljust(len(piece), b"\0") == piece:
                match.append(i)
        others = []
        if not match:
            for b in os.listdir(blobs):
                with open(os.path.join(blobs, b), "rb") as f:
                    c = f.read()
                k = c.find(piece)
                if k >= 0:
                    others.append((b, k))
        print("block %d: states %s%s" % (at // BLOCK, match, "" if match else
              " zero=%s found in %s" % (piece == bytes(len(piece)), others[:5])))


def verify_both(root):
    """velkverify -fdn (the library's check) and the checker's own driver."""
    out = []
    for args in (["-fdn"], ["--newfsck", "-n"]):
        r = subprocess.run([VELKVERIFY, *args, root.image], env=root.env, capture_output=True,
                           text=True, timeout=300)
        out.append((args, r.returncode, r.stdout[-2000:] + r.stderr[-2000:]))
    return out


def kill_server(root):
    pids = server_pids(root.host(root.image))
    for p in pids:
        os.kill(p, signal.SIGKILL)
    # The image is free once the server is gone.
    subprocess.run(["flock", root.host(root.image), "true"], check=True, timeout=60)
    return pids


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here (needs root and "
                     "/dev/fuse): the real-mount durability tests did not run")
class CrashTest(unittest.TestCase):
    def one_round(self, seed):
        rnd = random.Random(seed)
        root = Root(size="64m")
        self.addCleanup(root.close)
        root.mount()
        jpath = os.path.join(root.path, "journal")
        jfd = os.open(jpath, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        blobs = os.path.join(root.path, "blobs")
        os.makedirs(blobs)
        tree = make_tree(rnd)
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                Workload(root.mnt, seed, jfd, blobs).run(tree)
            except OSError:
                code = 0  # the mount went away under it
            except BaseException:  # noqa: BLE001
                code = 3
            os._exit(code)
        os.close(jfd)
        time.sleep(rnd.uniform(0.05, 1.5))
        self.assertTrue(kill_server(root), "no server to kill")
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "seed %d: workload failed" % seed)
        self.check_after_kill(root, jpath, blobs, seed)

    def check_after_kill(self, root, jpath, blobs, seed):
        """Remounts after the kill and checks every name against the journal."""
        # The next mount on the same directory releases the dead mount point itself.
        root.mounted = True
        r = root.attach()
        self.assertEqual((r.returncode, r.stderr), (0, ""), "seed %d: %s" % (seed, open(
            "/proc/self/mountinfo").read()))
        with open(jpath) as f:
            allowed, _ = allowed_states(f.readlines())
        found = {}
        for top, _, files in os.walk(root.mnt):
            for fn in files:
                p = os.path.join(top, fn)
                found[os.path.relpath(p, root.mnt)] = state_on_disk(p)
        for name, (st, data) in found.items():
            self.assertIn(name, allowed, "seed %d: a name the workload never made" % seed)
            if st not in allowed[name]:
                mixed = block_mix_allowed(data, st, allowed[name], blobs)
                if not mixed and os.environ.get("ORVANE_CRASH_DEBUG"):
                    explain(jpath, blobs, name, data)
                    with open(root.host("/var/log/velkattach.log")) as f:
                        print("".join(l for l in f if "checkpoint" in l or "unclean" in l))
                self.assertTrue(mixed,
                                "seed %d: %s holds a state it never had: %s, allowed %s"
                                % (seed, name, st, sorted(allowed[name])))
        for name, states in allowed.items():
            if name not in found:
                self.assertIn(ABSENT, states, "seed %d: %s lost (fsync'd)" % (seed, name))
        root.unmount()
        for args, code, text in verify_both(root):
            self.assertEqual(code, 0, "seed %d: velkverify %s: %s" % (seed, args, text))

    def test_name_that_left_a_file_shows_its_later_blocks(self):
        """A name renamed away, or one hard link of two unlinked, then the file overwritten in
        place through its other name, then a kill before the next commit: the old name comes
        back (its removal was not durable) holding the file's new block, as on ext4."""
        for how in ("rename", "unlink a link"):
            with self.subTest(how=how):
                root = Root(size="64m")
                self.addCleanup(root.close)
                root.mount("-o", "commit=3600")
                jpath = os.path.join(root.path, "journal")
                jfd = os.open(jpath, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
                blobs = os.path.join(root.path, "blobs")
                os.makedirs(blobs)
                w = Workload(root.mnt, 1, jfd, blobs)
                os.mkdir(w.path("d0"))
                w.create("d0/a", 3 * BLOCK)
                w.fsync()
                if how == "rename":
                    w.rename("d0/a", "d0/b")
                else:
                    w.link("d0/a", "d0/b")
                    w.fsync()
                    w.unlink("d0/a")
                new = w.rnd.randbytes(BLOCK)
                w.overwrite("d0/b", BLOCK, new, False)
                os.close(jfd)
                self.assertTrue(kill_server(root), "no server to kill")
                self.check_after_kill(root, jpath, blobs, 0)
                root.mount()
                with open(os.path.join(root.mnt, "d0", "a"), "rb") as f:
                    self.assertEqual(f.read()[BLOCK:2 * BLOCK], new)
                root.unmount()

    def test_sigkill_at_random_moments(self):
        if os.environ.get("ORVANE_CRASH_SEED"):
            seeds = [int(os.environ["ORVANE_CRASH_SEED"])]
        else:
            base = int(time.time())
            seeds = FIXED_SEEDS + [
                base + k for k in range(int(os.environ.get("ORVANE_CRASH_ROUNDS", "50")))]
        for seed in seeds:
            print("crash round seed %d" % seed, flush=True)
            with self.subTest(seed=seed):
                self.one_round(seed)


def write_file(path, data, sync=False):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class DurabilityTest(unittest.TestCase):
    def setUp(self):
        self.root = Root(size="128m")
        self.addCleanup(self.root.close)

    def remount_after_kill(self):
        kill_server(self.root)
        r = self.root.attach()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.root.mounted = True

    def test_fsync_of_file_dir_and_root_survives_a_kill(self):
        self.root.mount()
        os.makedirs(os.path.join(self.root.mnt, "a", "b"))
        data = os.urandom(5 << 20)
        path = os.path.join(self.root.mnt, "a", "b", "five")
        write_file(path, data, sync=True)
        os.setxattr(path, "user.tag", b"kept")
        for d in (os.path.join(self.root.mnt, "a", "b"), self.root.mnt):
            fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)
        self.remount_after_kill()
        self.assertEqual(read_or_none(path), data)
        self.assertEqual(os.getxattr(path, "user.tag"), b"kept")
        self.root.unmount()
        for args, code, text in verify_both(self.root):
            self.assertEqual(code, 0, "%s: %s" % (args, text))

    def test_commit_interval_with_a_scaled_clock(self):
        # 100 device seconds per host second: the default 5 s interval is 50 ms of host time.
        self.root.env["ORVANE_TIME_SCALE"] = "100"
        for idle, expect_kept in ((30.0, True), (0.0, None)):
            with self.subTest(idle_device_s=idle):
                self.root.mount("-o", "commit=5")
                path = os.path.join(self.root.mnt, "w%d" % int(idle))
                data = os.urandom(300000)
                write_file(path, data)
                time.sleep(idle / 100)
                self.remount_after_kill()
                got = read_or_none(path)
                if expect_kept:
                    self.assertEqual(got, data)
                else:
                    self.assertIn(got, (None, b"", data))  # gone or there, never torn
                self.root.unmount()
                for args, code, text in verify_both(self.root):
                    self.assertEqual(code, 0, "%s: %s" % (args, text))

    def test_a_mount_without_changes_writes_nothing(self):
        self.root.env["ORVANE_TIME_SCALE"] = "100"
        self.root.mount()
        time.sleep(0.2)  # what the mount itself left is committed within 5 device s
        with open(self.root.host(self.root.image), "rb") as f:
            before = f.read()
        os.listdir(self.root.mnt)
        time.sleep(0.3)  # 30 device seconds: six intervals
        with open(self.root.host(self.root.image), "rb") as f:
            self.assertTrue(f.read() == before, "an idle mount wrote to its image")

    def test_fsync_of_a_read_only_mount_writes_nothing(self):
        self.root.mount()
        write_file(os.path.join(self.root.mnt, "f"), b"data", sync=True)
        self.root.unmount()
        with open(self.root.host(self.root.image), "rb") as f:
            before = f.read()
        self.root.mount("-o", "rdonly")
        fd = os.open(os.path.join(self.root.mnt, "f"), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        fd = os.open(self.root.mnt, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
        self.root.unmount()
        with open(self.root.host(self.root.image), "rb") as f:
            self.assertTrue(f.read() == before, "fsync on a read-only mount wrote")

    def test_fsync_in_a_snapshot_view_writes_nothing(self):
        self.root.mount()
        write_file(os.path.join(self.root.mnt, "f"), b"in the snapshot")
        r = subprocess.run([VELKPOINT, "-c", "s1", "/mnt"], env=self.root.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        os.makedirs(self.root.host("/snap"))
        r = self.root.attach("-s", "s1", source="/mnt", target="/snap")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", self.root.host("/snap")])
        fd = os.open(self.root.mnt, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)  # the live volume has nothing open after this
        os.close(fd)
        with open(self.root.host(self.root.image), "rb") as f:
            before = f.read()
        view = self.root.host("/snap")
        fd = os.open(os.path.join(view, "f"), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        fd = os.open(view, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
        with open(self.root.host(self.root.image), "rb") as f:
            self.assertTrue(f.read() == before, "fsync in a snapshot view wrote")
        subprocess.run(["umount", view], check=True, timeout=60)

    def test_unmount_waits_until_the_image_is_final(self):
        self.root.mount()
        write_file(os.path.join(self.root.mnt, "big"), os.urandom(20 << 20))
        r = subprocess.run([VELKATTACH, "--unmount", "/mnt"], env=self.root.env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.root.mounted = False
        with open(self.root.host(self.root.image), "rb") as f:
            copy = f.read()
        # Nothing writes the image after the return: it equals a copy taken after the server's
        # lock is gone and a pause.
        subprocess.run(["flock", self.root.host(self.root.image), "true"], check=True, timeout=60)
        time.sleep(0.5)
        self.assertTrue(read_or_none(self.root.host(self.root.image)) == copy,
                        "the image changed after --unmount returned")
        # And it is free at once: a new mount works straight after.
        self.root.mount()
        self.assertEqual(os.path.getsize(os.path.join(self.root.mnt, "big")), 20 << 20)
        self.root.unmount()
        r = subprocess.run([VELKATTACH, "--unmount", "/mnt"], env=self.root.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 73, r.stderr)

    def test_writers_refuse_a_container_a_mount_holds(self):
        self.root.mount()
        write_file(os.path.join(self.root.mnt, "f"), b"still here")
        for tool in ([VELKMAKE, "-v", "Data", self.root.image], [VELKVERIFY, "-y", self.root.image]):
            with self.subTest(tool=os.path.basename(tool[0])):
                r = subprocess.run(tool, env=self.root.env, capture_output=True, text=True,
                                   input="y\n", timeout=120)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("is in use by the volume mounted at %s" % os.path.realpath(self.root.mnt),
                              r.stderr)
        self.assertEqual(read_or_none(os.path.join(self.root.mnt, "f")), b"still here")
        self.root.unmount()
        self.root.mount()
        self.assertEqual(read_or_none(os.path.join(self.root.mnt, "f")), b"still here")

    def test_commit_option_refusals(self):
        for value in ("0", "abc", "", "-3", "5s"):
            with self.subTest(value=value):
                r = self.root.attach("-o", "commit=" + value)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertIn("invalid commit interval 'commit=%s'" % value, r.stderr)

    def test_quiet_by_default(self):
        r = self.root.attach()
        self.root.mounted = True
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.root.unmount()
        with open(self.root.host("/var/log/velkattach.log")) as f:
            self.assertIn("checkpoint search", f.read())
        r = self.root.attach("-v")
        self.root.mounted = True
        self.assertEqual(r.returncode, 0)
        self.assertIn("checkpoint search", r.stderr)

    def test_space_comes_back_while_mounted(self):
        root = Root(size="256m")
        self.addCleanup(root.close)
        root.mount()
        s = os.statvfs(root.mnt)
        free_at_mount = s.f_bavail * s.f_frsize
        path = os.path.join(root.mnt, "big")
        chunk = os.urandom(1 << 20)
        for _ in range(2):
            with open(path, "wb") as f:
                for _ in range(200):
                    f.write(chunk)
            os.unlink(path)
            os.sync()
            fd = os.open(root.mnt, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)
        s = os.statvfs(root.mnt)
        self.assertGreater(s.f_bavail * s.f_frsize, 200 << 20)
        # Everything the removed file held is free again, within a few blocks of metadata.
        self.assertLessEqual(free_at_mount - s.f_bavail * s.f_frsize, 64 * s.f_frsize)


class SmallDisk:
    """A small tmpfs standing for a host disk that fills: a device directory on it holds a
    sparse image larger than the disk. Its log directory lies on the host's own disk so that
    the server's lines are kept when the small disk is full."""

    def __init__(self, size="32m", image_size="64m"):
        self.dir = tempfile.mkdtemp(prefix="velkattach_small_")
        self.logs = tempfile.mkdtemp(prefix="velkattach_logs_")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", self.dir],
                       check=True, timeout=60)
        old = tempfile.tempdir
        tempfile.tempdir = self.dir
        try:
            self.root = Root(size=image_size)
        finally:
            tempfile.tempdir = old
        log_dir = self.root.host("/var/log")
        shutil.rmtree(log_dir)
        os.symlink(self.logs, log_dir)
        self.filler = os.path.join(self.dir, "filler")

    def fill(self):
        """Fills the disk to the last byte."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            for chunk in (1 << 20, 4096, 1):
                try:
                    while True:
                        os.write(fd, bytes(chunk))
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
        finally:
            os.close(fd)
        self.assertFull()

    def assertFull(self):
        s = os.statvfs(self.dir)
        if s.f_bavail != 0:
            raise AssertionError("the small disk still has %d blocks" % s.f_bavail)

    def make_room(self):
        os.unlink(self.filler)

    def log(self):
        data = read_or_none(os.path.join(self.logs, "velkattach.log"))
        return data.decode(errors="replace") if data else ""

    def close(self):
        if os.path.exists(self.filler):
            self.make_room()
        self.root.close()
        # A server still holding the image keeps the disk busy: it is detached then, and goes
        # when the server does.
        if subprocess.run(["umount", self.dir], timeout=60).returncode != 0:
            subprocess.run(["umount", "-l", self.dir], timeout=60)
        try:
            os.rmdir(self.dir)
        except OSError:
            pass
        shutil.rmtree(self.logs, ignore_errors=True)


def mount_reaping_server(root, *args):
    """Mounts in a child that is a subreaper, so that the server (which leaves its starter
    behind) becomes its child: the child exits with the server's exit status (255 when the
    mount failed). Returns the child's pid."""
    pid = os.fork()
    if pid == 0:
        code = 255
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0:
                r = subprocess.run([VELKATTACH, *args, root.image, "/mnt"], env=root.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=60)
                if r.returncode == 0:
                    _, status = os.wait()  # the server, the only child left
                    code = os.waitstatus_to_exitcode(status)
        finally:
            os._exit(code & 0xff)
    for _ in range(600):
        if os.path.ismount(root.mnt):
            break
        time.sleep(0.05)
    root.mounted = os.path.ismount(root.mnt)
    return pid


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class FullDiskTest(unittest.TestCase):
    """An image whose host disk fills: a write-back that fails is an error where it is
    reported (close, --unmount, the server's exit status), never a silent loss."""

    def setUp(self):
        self.disk = SmallDisk()
        self.addCleanup(self.disk.close)
        self.root = self.disk.root
        self.data = os.urandom(8 << 20)

    def copy_in(self, name="copied"):
        """cp without fsync, then the disk fills."""
        with tempfile.NamedTemporaryFile() as src:
            src.write(self.data)
            src.flush()
            subprocess.run(["cp", src.name, os.path.join(self.root.mnt, name)], check=True,
                           timeout=120)
        self.disk.fill()

    def unmount_cmd(self):
        return subprocess.run([VELKATTACH, "--unmount", "/mnt"], env=self.root.env,
                              capture_output=True, text=True, timeout=300)

    def test_unmount_that_cannot_write_back_fails_and_keeps_the_volume(self):
        self.root.mount("-o", "commit=3600")
        self.copy_in()
        r = self.unmount_cmd()
        self.assertEqual(r.returncode, 73, r.stderr)
        self.assertIn("velkattach: unmount '/mnt': the volume could not be written back", r.stderr)
        self.assertTrue(os.path.ismount(self.root.mnt), "the volume was unmounted")
        self.assertEqual(read_or_none(os.path.join(self.root.mnt, "copied")), self.data)
        # Room again: the same unmount writes it all, and the next mount has it.
        self.disk.make_room()
        r = self.unmount_cmd()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.root.mounted = False
        for args, code, text in verify_both(self.root):
            self.assertEqual(code, 0, "%s: %s" % (args, text))
        self.root.mount()
        self.assertEqual(read_or_none(os.path.join(self.root.mnt, "copied")), self.data)
        self.root.unmount()

    def test_server_exit_status_says_its_write_back_failed(self):
        for full in (True, False):
            with self.subTest(disk_full=full):
                seen = len(self.disk.log())
                server = mount_reaping_server(self.root, "-o", "commit=3600")
                self.assertTrue(self.root.mounted, "the mount did not appear")
                if full:
                    self.copy_in()
                else:
                    write_file(os.path.join(self.root.mnt, "small"), b"kept")
                subprocess.run(["umount", self.root.mnt], check=True, timeout=60)
                self.root.mounted = False
                _, status = os.waitpid(server, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 1 if full else 0)
                failed = "writing the volume back to /vol.img failed"
                log = self.disk.log()[seen:]
                self.assertEqual(failed in log, full, log[-3000:])
                if full:
                    self.disk.make_room()
                # What was durable before is what the image holds, and it checks clean.
                for args, code, text in verify_both(self.root):
                    self.assertEqual(code, 0, "%s: %s" % (args, text))

    def test_close_reports_a_commit_that_failed_after_the_file_was_written(self):
        self.root.mount("-o", "commit=3600")
        fds = []

        def close_left():
            for fd in fds:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.addCleanup(close_left)
        written = os.open(os.path.join(self.root.mnt, "written"), os.O_WRONLY | os.O_CREAT,
                          0o644)
        fds.append(written)
        write_file(os.path.join(self.root.mnt, "other"), b"read only")
        only_read = os.open(os.path.join(self.root.mnt, "other"), os.O_RDONLY)
        fds.append(only_read)
        os.write(written, os.urandom(300000))
        self.disk.fill()
        # A commit for someone else fails: the root's fsync gets it, the written file's close
        # gets it too, the file that was only read closes cleanly.
        top = os.open(self.root.mnt, os.O_RDONLY | os.O_DIRECTORY)
        with self.assertRaises(OSError):
            os.fsync(top)
        os.close(top)
        fds.remove(written)
        with self.assertRaises(OSError) as cm:
            os.close(written)
        self.assertEqual(cm.exception.errno, errno.EIO)
        fds.remove(only_read)
        os.close(only_read)
        self.disk.make_room()
        r = self.unmount_cmd()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.root.mounted = False


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class SignalTest(unittest.TestCase):
    """SIGTERM, SIGINT, SIGHUP while idle, during a 64 MiB copy (kept short) and during a
    directory walk: the mount point is released, the server exits 0, every completed write is
    there after a remount, and the checks pass."""

    def test_signals_end_the_mount_like_umount(self):
        src = tempfile_dir = os.path.join("/tmp", "velkattach_sig_%d" % os.getpid())
        os.makedirs(src, exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", tempfile_dir])
        with open(os.path.join(src, "big"), "wb") as f:
            f.write(os.urandom(64 << 20))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for during in ("idle", "copy", "walk"):
                with self.subTest(signal=sig.name, during=during):
                    self.one_row(sig, during, src)

    def one_row(self, sig, during, src):
        root = Root(size="256m")
        self.addCleanup(root.close)
        root.mount()
        tree = os.path.join(root.mnt, "tree")
        os.makedirs(tree)
        for k in range(200):
            write_file(os.path.join(tree, "n%03d" % k), b"x" * (k * 10))
        done = os.path.join(root.mnt, "done")
        write_file(done, b"completed before the signal")
        job = None
        if during == "copy":
            job = subprocess.Popen(["cp", os.path.join(src, "big"), root.mnt],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(0.3)
        elif during == "walk":
            job = subprocess.Popen(["sh", "-c", "while :; do find \"$0\" -type f -exec cat {} + "
                                    ">/dev/null || exit 1; done", tree],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        pids = server_pids(root.host(root.image))
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], sig)
        os.kill(pids[0], sig)  # a second signal does not cut the unmount short
        # The server is gone once the image is free; the mount point is released.
        subprocess.run(["flock", root.host(root.image), "true"], check=True, timeout=120)
        for _ in range(200):
            if not os.path.ismount(root.mnt):
                break
            time.sleep(0.05)
        self.assertFalse(os.path.ismount(root.mnt))
        root.mounted = False
        copied_ok = None
        if job:
            try:
                job.wait(timeout=120)
            finally:
                if job.poll() is None:
                    job.kill()
            copied_ok = job.returncode == 0
        for args, code, text in verify_both(root):
            self.assertEqual(code, 0, "%s: %s" % (args, text))
        root.mount()
        self.assertEqual(read_or_none(os.path.join(root.mnt, "done")),
                         b"completed before the signal")
        self.assertEqual(len(os.listdir(os.path.join(root.mnt, "tree"))), 200)
        if during == "copy" and copied_ok:
            r = subprocess.run(["cmp", os.path.join(src, "big"), os.path.join(root.mnt, "big")])
            self.assertEqual(r.returncode, 0)
        root.unmount()
        with open(root.host("/var/log/velkattach.log")) as f:
            self.assertIn("signal %d: unmounting" % sig, f.read())


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)