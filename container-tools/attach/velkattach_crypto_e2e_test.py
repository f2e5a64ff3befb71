"""velkattach end to end: encrypted and effaceable volumes keep their data secret.

A container holds a plain volume, an "encrypted" one (velkmake -P) and an "effaceable" one
(velkmake -E). For each keyed volume a tree whose file data, names and extended attributes
carry a marker is written through a FUSE mount; after the unmount the raw image holds none of
the markers, while deciphering the image's blocks with AES-256-XTS (Python's cryptography
package, an independent implementation) under the key unwrapped from the device directory's
key bag and locker finds them: the cipher is XTS with the block number as tweak, and the key is
the one the key store keeps. The volume remounts and reads back equal to the source; a
snapshot mounts and reads back; velkverify -fdn and --newfsck -n -Z pass. Erasing the locker,
damaging the wrapped key or giving a volume another's: the mount is refused with its status and
the image is byte for byte unchanged. The plain volume beside them is stored in the clear as it
always was, and a keyed volume made without a key store (as today's builds made them) still
mounts and reads. Exit 77 (skipped) without root or /dev/fuse.
"""
import hashlib
import os
import plistlib

import plistxml
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKATTACH = os.path.join(BUILD, "container-tools", "attach", "velkattach")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
VELKMAKE = os.path.join(BUILD, "container-tools", "make", "velkmake")
VELKVERIFY = os.path.join(BUILD, "container-tools", "check", "velkverify")
VELKPOINT = os.path.join(BUILD, "container-tools", "point", "velkpoint")
MARKER = b"TOPSECRET-MARKER-4711"
BLOCK = 4096
# (kind, velkmake option, slot): slot 1 is the plain volume.
KEYED = (("encrypted", "-P", 2), ("effaceable", "-E", 3))
MOUNT_REFUSED = 73  # velkattach's status for a mount that failed


def fuse_possible():
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
            and shutil.which("umount") is not None)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def data_blocks(path):
    """(block number, bytes) of every block of the image that is not a hole or all zeros."""
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        off = 0
        while off < size:
            try:
                start = os.lseek(fd, off, os.SEEK_DATA)
            except OSError:
                return
            end = os.lseek(fd, start, os.SEEK_HOLE)
            start -= start % BLOCK
            pos = start
            while pos < end:
                chunk = os.pread(fd, min(end - pos, 1 << 20), pos)
                for i in range(0, len(chunk) - BLOCK + 1, BLOCK):
                    b = chunk[i:i + BLOCK]
                    if b.count(0) != BLOCK:
                        yield (pos + i) // BLOCK, b
                pos += len(chunk)
            off = end
    finally:
        os.close(fd)


def raw_contains(path, needle):
    with open(path, "rb") as f:
        tail = b""
        for chunk in iter(lambda: f.read(1 << 22), b""):
            if needle in tail + chunk:
                return True
            tail = chunk[-len(needle):]
    return False


def make_tree(root, tag):
    """A tree with the marker in file data, file and directory names, xattr names and values
    and a symbolic link's target."""
    m = MARKER.decode()
    os.makedirs(os.path.join(root, "dir-" + m, "inner"))
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(MARKER + b" " + tag.encode() + b"\n")
    with open(os.path.join(root, "dir-" + m, "big.bin"), "wb") as f:
        for i in range(100):
            f.write(MARKER + b" %d " % i + os.urandom(3000))
    with open(os.path.join(root, "dir-" + m, "inner", "file-" + m), "wb") as f:
        f.write(b"x" * 10000 + MARKER)
    os.setxattr(os.path.join(root, "small.txt"), "user.attr-" + m, MARKER + b"-value")
    os.setxattr(os.path.join(root, "small.txt"), "user.big", MARKER * 140)
    os.symlink("target-" + m, os.path.join(root, "link"))


def snapshot_of(root):
    """Every entry of a tree: kind, content or target, and extended attributes."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
                continue
            attrs = {a: os.getxattr(p, a) for a in sorted(os.listxattr(p))}
            if os.path.isdir(p):
                out[rel] = ("dir", attrs)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", hashlib.sha256(f.read()).hexdigest(), attrs)
    return out


class Device:
    """A device directory whose /dev/disk1 holds a container: /dev/disk1s1 plain ("Plain"),
    s2 encrypted ("Secret"), s3 effaceable ("Wipe"); and a stand-in for the attach tool's
    crypto mount that the checker runs (it lays the container out under /private/var)."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velkattach_crypto_")
        for d in ("var/log", "dev", "mnt1", "mnt2", "sbin", "private/var", "src"):
            os.makedirs(self.host(d))
        self.env = dict(os.environ, ORVANE_ROOT=self.path)
        self.image = self.host("/dev/disk1")
        with open(self.image, "wb") as f:
            f.truncate(2 << 30)
        os.symlink(self.image, self.host("/dev/rdisk1"))
        subprocess.run([VELKDEV, "newfs", self.image, "2g", "volname=Plain"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        for (kind, opt, _), name in zip(KEYED, ("Secret", "Wipe")):
            r = subprocess.run([VELKMAKE, "-A", opt, "-v", name, "disk1"], env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=300)
            assert r.returncode == 0 and r.stderr == "", (kind, r.returncode, r.stderr)
        tool = self.host("/sbin/velkattach")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = -c ] || exit 9\nln -sf %s %s$3/nx\n"
                    "ln -sf %s %s$3/velk\n" % (self.image, self.path, self.image, self.path))
        os.chmod(tool, 0o755)

    def host(self, p):
        return os.path.join(self.path, p.lstrip("/"))

    def attach(self, *args):
        return subprocess.run([VELKATTACH, *args], env=self.env, capture_output=True, text=True,
                              timeout=300)

    def mount(self, slot, target, *args):
        r = self.attach(*args, "/dev/disk1s%d" % slot, target)
        assert r.returncode == 0, "velkattach s%d: %d %s" % (slot, r.returncode, r.stderr)

    def unmount(self, target):
        r = self.attach("--unmount", target)
        assert r.returncode == 0, "unmount %s: %s" % (target, r.stderr)

    def verify(self, test):
        for args, ok in ((["-fdn", "/dev/disk1"], None),
                         (["--newfsck", "-n", "-Z", "/dev/rdisk1"], "appears to be OK")):
            r = subprocess.run([VELKVERIFY, *args], env=self.env, capture_output=True, text=True,
                               timeout=900)
            test.assertEqual(r.returncode, 0, (args, r.stdout, r.stderr))
            if ok:
                test.assertIn(ok, r.stdout, (args, r.stdout, r.stderr))
                test.assertNotIn("error:", r.stdout + r.stderr)

    def keys(self):
        with open(self.host("/velk-keybag.plist"), "rb") as f:
            bag = plistlib.load(f)["volumes"]
        with open(self.host("/effaceable-lockers.plist"), "rb") as f:
            lockers = plistlib.load(f)["lockers"]
        return bag, lockers

    def close(self):
        root = os.path.realpath(self.path)
        with open("/proc/self/mounts") as f:
            mounts = [line.split()[1] for line in f if line.split()[1].startswith(root + "/")]
        for m in sorted(mounts, key=len, reverse=True):
            subprocess.run(["umount", "-l", m], capture_output=True, timeout=60)
        shutil.rmtree(self.path, ignore_errors=True)


def unwrapped_keys(dev):
    """Every volume key of the device, unwrapped as the key store does (RFC 3394 under the
    volume's KEK from the "velk" locker)."""
    from cryptography.hazmat.primitives.keywrap import aes_key_unwrap
    bag, lockers = dev.keys()
    rec = lockers["velk"]
    keks = {rec[i:i + 16]: rec[i + 16:i + 48] for i in range(0, len(rec), 48)}
    out = []
    for uuid_text, wrapped in bag.items():
        uuid = bytes.fromhex(uuid_text.replace("-", ""))
        out.append(aes_key_unwrap(keks[uuid], wrapped))
    return out


def xts_decrypt(key, block_no, data):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    tweak = block_no.to_bytes(16, "little")
    d = Cipher(algorithms.AES(key), modes.XTS(tweak)).decryptor()
    return d.update(data) + d.finalize()


class KeyedVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = Device()
        cls.sources = {}
        # The plain volume gets the marker too: it stays in the clear there.
        plain_src = cls.dev.host("/src/plain")
        make_tree(plain_src, "plain")
        cls.dev.mount(1, "/mnt1")
        subprocess.run(["cp", "-a", plain_src + "/.", cls.dev.host("/mnt1")], check=True,
                       timeout=300)
        cls.dev.unmount("/mnt1")
        for kind, _, slot in KEYED:
            src = cls.dev.host("/src/" + kind)
            make_tree(src, kind)
            cls.sources[kind] = src
            cls.dev.mount(slot, "/mnt1")
            subprocess.run(["cp", "-a", src + "/.", cls.dev.host("/mnt1")], check=True,
                           timeout=300)
            cls.dev.unmount("/mnt1")

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def test_1_markers_are_enciphered_with_xts_under_the_stored_keys(self):
        # The raw image: the plain volume's markers only. Each plain copy of a tree carries
        # the marker in the clear; the keyed volumes' trees carry a tag each.
        self.assertFalse(raw_contains(self.dev.image, MARKER + b" encrypted"))
        self.assertFalse(raw_contains(self.dev.image, MARKER + b" effaceable"))
        self.assertTrue(raw_contains(self.dev.image, MARKER + b" plain"))
        keys = unwrapped_keys(self.dev)
        self.assertEqual(len(keys), 2)
        plain_hits = encrypted_hits = 0
        found = set()
        for no, blk in data_blocks(self.dev.image):
            if MARKER in blk:
                plain_hits += 1
                continue
            for i, k in enumerate(keys):
                text = xts_decrypt(k, no, blk)
                if MARKER in text:
                    encrypted_hits += 1
                    found.add(i)
                    self.assertNotIn(MARKER, blk)
        self.assertGreater(plain_hits, 0)
        # Both keys decipher blocks holding markers (data, names and attributes).
        self.assertEqual(found, {0, 1})
        self.assertGreater(encrypted_hits, 40)

    def test_2_volumes_read_back_and_check(self):
        for kind, _, slot in KEYED:
            with self.subTest(kind=kind):
                self.dev.mount(slot, "/mnt1")
                try:
                    self.assertEqual(snapshot_of(self.dev.host("/mnt1")),
                                     snapshot_of(self.sources[kind]))
                    r = subprocess.run(["diff", "-r", "--no-dereference", self.sources[kind],
                                        self.dev.host("/mnt1")], capture_output=True, text=True,
                                       timeout=300)
                    self.assertEqual(r.returncode, 0, r.stdout)
                    # A snapshot of the volume mounts and reads back.
                    r = subprocess.run([VELKPOINT, "-c", "snap-" + kind, "/mnt1"],
                                       env=self.dev.env, capture_output=True, text=True,
                                       timeout=300)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    r = self.dev.attach("-s", "snap-" + kind, "/mnt1", "/mnt2")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    try:
                        self.assertEqual(snapshot_of(self.dev.host("/mnt2")),
                                         snapshot_of(self.sources[kind]))
                    finally:
                        # A snapshot view is the live volume's server's: a plain unmount.
                        subprocess.run(["umount", self.dev.host("/mnt2")], check=True,
                                       timeout=120)
                finally:
                    self.dev.unmount("/mnt1")
                # A read-only mount reads through the key too.
                self.dev.mount(slot, "/mnt1", "-o", "rdonly")
                try:
                    self.assertEqual(snapshot_of(self.dev.host("/mnt1")),
                                     snapshot_of(self.sources[kind]))
                finally:
                    self.dev.unmount("/mnt1")
        self.dev.verify(self)
        self.assertFalse(raw_contains(self.dev.image, MARKER + b" encrypted"))
        self.assertFalse(raw_contains(self.dev.image, MARKER + b" effaceable"))


def keyed_device():
    """A device with the keyed volumes holding a file each."""
    dev = Device()
    for kind, _, slot in KEYED:
        dev.mount(slot, "/mnt1")
        with open(dev.host("/mnt1/f"), "wb") as f:
            f.write(MARKER + b" " + kind.encode())
        dev.unmount("/mnt1")
    return dev


class RefusedKeys(unittest.TestCase):
    def setUp(self):
        self.dev = keyed_device()
        self.bag, self.lockers = self.dev.keys()
        self.uuids = list(self.bag)

    def tearDown(self):
        self.dev.close()

    def write_keys(self, bag, lockers):
        with open(self.dev.host("/velk-keybag.plist"), "wb") as f:
            plistxml.dump({"volumes": bag}, f)
        with open(self.dev.host("/effaceable-lockers.plist"), "wb") as f:
            plistxml.dump({"lockers": lockers}, f)

    def assert_refused(self, slots):
        before = digest(self.dev.image)
        for slot in slots:
            for args in ((), ("-o", "rdonly")):
                r = self.dev.attach(*args, "/dev/disk1s%d" % slot, "/mnt1")
                self.assertEqual(r.returncode, MOUNT_REFUSED, (slot, args, r.stderr))
                self.assertIn("mount: Invalid argument", r.stderr)
        r = subprocess.run([VELKVERIFY, "--newfsck", "-n", "/dev/rdisk1"], env=self.dev.env,
                           capture_output=True, text=True, timeout=900)
        self.assertIn("could not unwrap the key of volume /dev/disk1s%d" % slots[0],
                      r.stdout + r.stderr)
        self.assertIn("could not be verified completely", r.stdout)
        self.assertEqual(digest(self.dev.image), before)
        # The plain volume is unaffected.
        self.dev.mount(1, "/mnt1")
        self.dev.unmount("/mnt1")
        with open(self.dev.host("/var/log/velkattach.log")) as f:
            log = f.read()
        self.assertIn("Failed to unwrap metadata crypto state: 80", log)
        for k in list(self.bag.values()) + [v for v in self.lockers.values()]:
            self.assertNotIn(k.hex(), log)

    def test_erased_locker(self):
        lockers = dict(self.lockers)
        del lockers["velk"]
        self.write_keys(self.bag, lockers)
        self.assert_refused([2, 3])

    def test_damaged_wrapped_key(self):
        bag = {}
        for i, (u, w) in enumerate(self.bag.items()):
            w = bytearray(w)
            w[8 + 17 * i] ^= 0x40
            bag[u] = bytes(w)
        self.write_keys(bag, self.lockers)
        self.assert_refused([2, 3])

    def test_another_volumes_wrapped_key(self):
        bag = {self.uuids[0]: self.bag[self.uuids[1]], self.uuids[1]: self.bag[self.uuids[0]]}
        self.write_keys(bag, self.lockers)
        self.assert_refused([2, 3])

    def test_key_files_are_owner_only(self):
        for p in ("/velk-keybag.plist", "/effaceable-lockers.plist"):
            self.assertEqual(os.stat(self.dev.host(p)).st_mode & 0o777, 0o600, p)


class VolumesWithoutKeys(unittest.TestCase):
    def test_a_keyed_volume_made_without_a_key_store_still_mounts(self):
        """velkdev (the library alone, as builds before keys) makes an encrypted volume: it
        has no key recorded, is stored as written, and velkattach mounts and reads it."""
        dev = Device()
        try:
            img = dev.host("/dev/disk2")
            with open(img, "wb") as f:
                f.truncate(1 << 30)
            subprocess.run([VELKDEV, "newfs", img, "1g", "encrypted,volname=Old"],
                           check=True, capture_output=True, timeout=300)
            r = subprocess.run([VELKDEV, img, "write", "/old", "0"], input=MARKER,
                               capture_output=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(raw_contains(img, MARKER))
            r = dev.attach("/dev/disk2s1", "/mnt2")
            self.assertEqual(r.returncode, 0, r.stderr)
            try:
                with open(dev.host("/mnt2/old"), "rb") as f:
                    self.assertEqual(f.read(), MARKER)
            finally:
                dev.unmount("/mnt2")
        finally:
            dev.close()


class CryptoView(unittest.TestCase):
    """The container's crypto view (velkattach -c) through the keys: "velk" reads a keyed
    volume's blocks deciphered with the key of the volume the crypto switch (velkattach -c
    with "update") named and writes them enciphered with it; "nx" stays the device as
    stored; a switch to a volume whose key cannot be had is refused and changes nothing."""

    SWITCH_REFUSED = 78

    def setUp(self):
        self.dev = keyed_device()
        self.view = self.dev.host("/mnt2")
        # The block holding each keyed volume's file, found by deciphering the image with
        # the stored keys: {kind: block number}.
        bag, lockers = self.dev.keys()
        rec = lockers["velk"]
        keks = {rec[i:i + 16]: rec[i + 16:i + 48] for i in range(0, len(rec), 48)}
        from cryptography.hazmat.primitives.keywrap import aes_key_unwrap
        keys = [aes_key_unwrap(keks[bytes.fromhex(u.replace("-", ""))], w)
                for u, w in bag.items()]
        self.blocks = {}
        for no, blk in data_blocks(self.dev.image):
            for k in keys:
                text = xts_decrypt(k, no, blk)
                for kind, _, _ in KEYED:
                    if text.startswith(MARKER + b" " + kind.encode()):
                        self.blocks[kind] = no
        self.assertEqual(set(self.blocks), {kind for kind, _, _ in KEYED})

    def tearDown(self):
        subprocess.run(["umount", self.view], capture_output=True, timeout=120)
        self.dev.close()

    def read(self, name, off, n):
        with open(os.path.join(self.view, name), "rb") as f:
            f.seek(off)
            return f.read(n)

    def stored(self, off, n):
        with open(self.dev.image, "rb") as f:
            f.seek(off)
            return f.read(n)

    def switch(self, slot):
        return self.dev.attach("-c", "-o", "update", "/dev/disk1s%d" % slot, "/mnt2")

    def test_the_switch_selects_the_key_the_view_reads_and_writes_with(self):
        r = self.dev.attach("-c", "/dev/disk1", "/mnt2")
        self.assertEqual(r.returncode, 0, r.stderr)
        enc, eff = self.blocks["encrypted"] * BLOCK, self.blocks["effaceable"] * BLOCK
        # No volume named yet: both files are the device as stored.
        for name in ("velk", "nx"):
            self.assertEqual(self.read(name, enc, BLOCK), self.stored(enc, BLOCK))
        for slot, kind, other in ((2, "encrypted", eff), (3, "effaceable", enc)):
            with self.subTest(kind=kind):
                r = self.switch(slot)
                self.assertEqual(r.returncode, 0, r.stderr)
                mine = self.blocks[kind] * BLOCK
                text = self.read("velk", mine, BLOCK)
                self.assertTrue(text.startswith(MARKER + b" " + kind.encode()), text[:40])
                # A piece inside the block, not on a unit boundary, reads the same bytes.
                self.assertEqual(self.read("velk", mine + 7, 20), text[7:27])
                # The other volume's block does not decipher under this key; "nx" stays as
                # stored.
                self.assertNotIn(MARKER, self.read("velk", other, BLOCK))
                self.assertEqual(self.read("nx", mine, BLOCK), self.stored(mine, BLOCK))
                self.assertNotIn(MARKER, self.read("nx", mine, BLOCK))
        # A write through "velk" (volume s3 named) is enciphered with that volume's key at
        # its place: the volume reads it back, and the image never holds it in the clear.
        new = MARKER + b" EFFACEABLE"
        with open(os.path.join(self.view, "velk"), "r+b") as f:
            f.seek(eff)
            f.write(new)
        self.assertEqual(self.read("velk", eff, len(new)), new)
        subprocess.run(["umount", self.view], check=True, timeout=120)
        self.assertFalse(raw_contains(self.dev.image, new))
        self.dev.mount(3, "/mnt1")
        try:
            with open(self.dev.host("/mnt1/f"), "rb") as f:
                self.assertEqual(f.read(), new)
        finally:
            self.dev.unmount("/mnt1")
        # The context requests were recorded, with no key among them.
        with open(self.dev.host("/velk-conv-ctx.log")) as f:
            log = f.read()
        self.assertEqual(len(log.splitlines()), 2)
        bag, lockers = self.dev.keys()
        for k in list(bag.values()) + list(lockers.values()):
            self.assertNotIn(k.hex(), log)

    def test_a_volume_whose_key_is_gone_is_refused_by_the_switch(self):
        bag, lockers = self.dev.keys()
        lockers = dict(lockers)
        del lockers["velk"]
        with open(self.dev.host("/effaceable-lockers.plist"), "wb") as f:
            plistxml.dump({"lockers": lockers}, f)
        before = digest(self.dev.image)
        r = self.dev.attach("-c", "/dev/disk1", "/mnt2")
        self.assertEqual(r.returncode, 0, r.stderr)
        enc = self.blocks["encrypted"] * BLOCK
        for slot in (2, 3):
            r = self.switch(slot)
            self.assertEqual(r.returncode, self.SWITCH_REFUSED, r.stderr)
            self.assertIn("switch crypto context", r.stderr)
        # The view keeps reading as stored; nothing was recorded or written.
        self.assertEqual(self.read("velk", enc, BLOCK), self.stored(enc, BLOCK))
        self.assertFalse(os.path.exists(self.dev.host("/velk-conv-ctx.log")))
        # The plain volume's switch is accepted: it has no key, its blocks read as stored.
        r = self.switch(1)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("velk", enc, BLOCK), self.stored(enc, BLOCK))
        subprocess.run(["umount", self.view], check=True, timeout=120)
        self.assertEqual(digest(self.dev.image), before)


if __name__ == "__main__":
    if not fuse_possible():
        print("skipped: FUSE mounts need root and /dev/fuse")
        sys.exit(77)
    import skipmain
    skipmain.main(verbosity=2)
