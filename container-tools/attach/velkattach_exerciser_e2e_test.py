"""velkattach under random file operations checked against a model.

A few files on a mount get a random sequence of writes (random bytes, runs of zeros, past the
end), truncations (shrinking and growing), writes through a shared mapping, reads, fsyncs,
closes and reopens (some of them truncating) and remounts; the model holds every file's bytes,
and every read, every size and, after each remount and at the end, every whole file is checked
against it. The image checks clean at the end.

The run is bounded in operations and in time: VELKATTACH_EXERCISE_OPS (default 5000),
VELKATTACH_EXERCISE_SECONDS (default 40), VELKATTACH_EXERCISE_REMOUNTS (default 4). The seed is
printed; VELKATTACH_EXERCISE_SEED replays one. Skipped (exit 77) without a working FUSE mount.
"""
import mmap
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velkattach_e2e_test import Root, fuse_possible  # noqa: E402

OPS = int(os.environ.get("VELKATTACH_EXERCISE_OPS", "5000"))
SECONDS = float(os.environ.get("VELKATTACH_EXERCISE_SECONDS", "40"))
REMOUNTS = int(os.environ.get("VELKATTACH_EXERCISE_REMOUNTS", "4"))
SEED = int(os.environ.get("VELKATTACH_EXERCISE_SEED", str(time.time_ns() % (1 << 31))))
FILES = 3
MAX_SIZE = 768 << 10


class Exerciser:
    def __init__(self, test, root, rng):
        self.test, self.root, self.rng = test, root, rng
        self.model = [bytearray() for _ in range(FILES)]
        self.fds = [None] * FILES
        self.log = []
        self.counts = {}

    def path(self, k):
        return os.path.join(self.root.mnt, "f%d" % k)

    def fail(self, what):
        self.test.fail("seed %d: %s\nlast operations:\n  %s" %
                       (SEED, what, "\n  ".join(self.log[-25:])))

    def note(self, op, text):
        self.counts[op] = self.counts.get(op, 0) + 1
        self.log.append("%s %s" % (op, text))

    def fd(self, k):
        if self.fds[k] is None:
            self.fds[k] = os.open(self.path(k), os.O_RDWR | os.O_CREAT, 0o644)
        return self.fds[k]

    def close_all(self):
        for k, fd in enumerate(self.fds):
            if fd is not None:
                os.close(fd)
                self.fds[k] = None

    def check_whole(self, k, when):
        with open(self.path(k), "rb") as f:
            data = f.read()
        if data != self.model[k]:
            at = next((i for i, (a, b) in enumerate(zip(data, self.model[k])) if a != b),
                      min(len(data), len(self.model[k])))
            self.fail("%s: f%d differs from the model at byte %d (size %d, model %d)" %
                      (when, k, at, len(data), len(self.model[k])))

    # ---- the operations ------------------------------------------------------------------

    def op_write(self, k):
        rng, m = self.rng, self.model[k]
        off = rng.randrange(0, min(MAX_SIZE, len(m) + (64 << 10)))
        n = rng.choice((1, 7, 512, 4096, 4097, rng.randrange(1, 96 << 10)))
        n = min(n, MAX_SIZE - off) or 1
        data = bytes(n) if rng.random() < 0.2 else rng.randbytes(n)
        self.note("write", "f%d %d+%d%s" % (k, off, n, " zeros" if not any(data) else ""))
        if os.pwrite(self.fd(k), data, off) != n:
            self.fail("short write")
        if off > len(m):
            m.extend(bytes(off - len(m)))
        m[off:off + n] = data

    def op_truncate(self, k):
        m = self.model[k]
        size = self.rng.choice((0, len(m) // 2, len(m) + self.rng.randrange(1, 200000),
                                self.rng.randrange(0, MAX_SIZE)))
        size = min(size, MAX_SIZE)
        self.note("truncate", "f%d to %d" % (k, size))
        os.ftruncate(self.fd(k), size)
        if size < len(m):
            del m[size:]
        else:
            m.extend(bytes(size - len(m)))

    def op_mmap_write(self, k):
        m = self.model[k]
        if not m:
            return self.op_write(k)
        off = self.rng.randrange(0, len(m))
        n = min(self.rng.randrange(1, 20000), len(m) - off)
        data = self.rng.randbytes(n)
        flush = self.rng.random() < 0.5
        self.note("mmap-write", "f%d %d+%d%s" % (k, off, n, " msync" if flush else ""))
        with mmap.mmap(self.fd(k), len(m)) as mm:
            mm[off:off + n] = data
            if flush:
                mm.flush()
        m[off:off + n] = data

    def op_read(self, k):
        m = self.model[k]
        off = self.rng.randrange(0, len(m) + 5000)
        n = self.rng.randrange(1, 70000)
        self.note("read", "f%d %d+%d" % (k, off, n))
        got = os.pread(self.fd(k), n, off)
        if got != bytes(m[off:off + n]):
            self.fail("read of f%d at %d+%d: %d bytes, the model has %d%s" %
                      (k, off, n, len(got), len(m[off:off + n]),
                       "" if len(got) != len(m[off:off + n]) else " (other bytes)"))
        size = os.fstat(self.fd(k)).st_size
        if size != len(m):
            self.fail("f%d has size %d, the model %d" % (k, size, len(m)))

    def op_fsync(self, k):
        self.note("fsync", "f%d" % k)
        os.fsync(self.fd(k))

    def op_reopen(self, k):
        trunc = self.rng.random() < 0.25
        self.note("reopen", "f%d%s" % (k, " O_TRUNC" if trunc else ""))
        if self.fds[k] is not None:
            os.close(self.fds[k])
        self.fds[k] = os.open(self.path(k), os.O_RDWR | (os.O_TRUNC if trunc else 0))
        if trunc:
            del self.model[k][:]

    def remount(self, why):
        self.note("remount", why)
        self.close_all()
        self.root.unmount()
        self.root.mount()
        for k in range(FILES):
            self.check_whole(k, "after a remount (%s)" % why)

    def run(self):
        ops = [(self.op_write, 30), (self.op_truncate, 8), (self.op_mmap_write, 10),
               (self.op_read, 30), (self.op_fsync, 5), (self.op_reopen, 6)]
        funcs = [f for f, _ in ops]
        weights = [w for _, w in ops]
        remount_at = {OPS * (j + 1) // (REMOUNTS + 1) for j in range(REMOUNTS)}
        for k in range(FILES):
            self.fd(k)
        start = time.monotonic()
        done = 0
        for i in range(OPS):
            if time.monotonic() - start > SECONDS:
                break
            if i in remount_at:
                self.remount("operation %d" % i)
            self.rng.choices(funcs, weights)[0](self.rng.randrange(FILES))
            done += 1
        self.remount("the end")
        self.close_all()
        return done, time.monotonic() - start


@unittest.skipUnless(fuse_possible(), "FUSE mounting is not available here")
class ExerciserTest(unittest.TestCase):
    maxDiff = None

    def test_random_operations_match_the_model(self):
        print("velkattach exerciser: seed %d (VELKATTACH_EXERCISE_SEED=%d replays it), up to %d "
              "operations in %g s" % (SEED, SEED, OPS, SECONDS), file=sys.stderr)
        root = Root(size="128m")
        self.addCleanup(root.close)
        root.mount()
        ex = Exerciser(self, root, random.Random(SEED))
        done, took = ex.run()
        print("velkattach exerciser: seed %d: %d operations in %.1f s (%s)" %
              (SEED, done, took, ", ".join("%s %d" % kv for kv in sorted(ex.counts.items()))),
              file=sys.stderr)
        root.unmount()
        r = root.verify()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)
