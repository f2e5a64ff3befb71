"""`suvel-dev payload make` end to end: a package built by the command from an old and a new
tree holding one row per kind of change is applied by tolvar with suvel.tolvar on a
container device (the real velkattach where FUSE mounting is possible), and each row's
entries on the System volume must be the new tree's: kind, mode, owner, group, extended
attributes, link target, bytes and hard-link group.

Also: the command's own checks (bad trees, a key that is not the certificate's, an OUTDIR
in use) and its package's layout against the old fixture's crash on empty files."""
import hashlib
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
SUVEL_DEV = os.path.join(BUILD, "tests/support/suveldev/suvel-dev")
FLOW = os.path.join(SRC, "update/plugin/flow")

ATTR = "user.orvane.test"


def put(path, data, mode=0o644, owner=(0, 0), attrs=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.lchown(path, *owner)  # before the mode: a change of owner clears set-uid
    os.chmod(path, mode)
    for k, v in (attrs or {}).items():
        os.setxattr(path, k, v)


def link(path, target):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


K = "usr/share/kinds/"
BIG_OLD = b"".join(b"old line %d\n" % i for i in range(3000))
BIG_NEW = b"".join(b"new line %d\n" % i if i % 7 == 0 else b"old line %d\n" % i
                   for i in range(3100))

# (row, paths it checks, how it writes the old tree, how it writes the new tree)
ROWS = [
    ("added", [K + "added.txt", K + "added-dir", K + "added-dir/inner"],
     lambda t: None,
     lambda t: (put(t + K + "added.txt", b"added\n", 0o600, (501, 20)),
                put(t + K + "added-dir/inner", b"inner\n"))),
    ("removed", [K + "removed.txt", K + "removed-dir"],
     lambda t: (put(t + K + "removed.txt", b"bye\n"), put(t + K + "removed-dir/deep/f", b"x")),
     lambda t: None),
    ("changed", [K + "changed.txt", K + "tool"],
     lambda t: (put(t + K + "changed.txt", BIG_OLD), put(t + K + "tool", BIG_OLD, 0o755)),
     lambda t: (put(t + K + "changed.txt", BIG_NEW), put(t + K + "tool", BIG_NEW, 0o755))),
    ("empty", [K + "emptied.txt", K + "grown.txt", K + "empty-added", K + "empty-kept"],
     lambda t: (put(t + K + "emptied.txt", b"was here\n" * 50), put(t + K + "grown.txt", b""),
                put(t + K + "empty-kept", b"")),
     lambda t: (put(t + K + "emptied.txt", b""), put(t + K + "grown.txt", b"now here\n" * 50),
                put(t + K + "empty-added", b""), put(t + K + "empty-kept", b""))),
    ("mode", [K + "mode.txt", K + "setuid"],
     lambda t: (put(t + K + "mode.txt", b"mode\n", 0o644), put(t + K + "setuid", b"s\n", 0o755)),
     lambda t: (put(t + K + "mode.txt", b"mode\n", 0o600),
                put(t + K + "setuid", b"s\n", 0o4755))),
    ("owner", [K + "owner.txt"],
     lambda t: put(t + K + "owner.txt", b"owner\n", owner=(0, 0)),
     lambda t: put(t + K + "owner.txt", b"owner\n", owner=(501, 20))),
    ("attributes", [K + "attr.txt", K + "attr-changed.txt"],
     lambda t: (put(t + K + "attr.txt", b"attr\n"),
                put(t + K + "attr-changed.txt", BIG_OLD)),
     lambda t: (put(t + K + "attr.txt", b"attr\n", attrs={ATTR: b"one"}),
                put(t + K + "attr-changed.txt", BIG_NEW, attrs={ATTR: b"two"}))),
    ("symlink retargeted", [K + "link", K + "a", K + "b"],
     lambda t: (put(t + K + "a", b"a\n"), put(t + K + "b", b"b\n"), link(t + K + "link", "a")),
     lambda t: (put(t + K + "a", b"a\n"), put(t + K + "b", b"b\n"), link(t + K + "link", "b")),
     ),
    ("hard links", [K + "first.conf", K + "second.conf", K + "was-linked", K + "was-linked2"],
     lambda t: (put(t + K + "first.conf", b"linked\n"), put(t + K + "was-linked", b"one\n"),
                os.link(t + K + "was-linked", t + K + "was-linked2")),
     lambda t: (put(t + K + "first.conf", b"linked\n"),
                os.link(t + K + "first.conf", t + K + "second.conf"),
                put(t + K + "was-linked", b"one\n"), put(t + K + "was-linked2", b"one\n")),
     ),
    ("directory to file and back", [K + "dir-to-file", K + "file-to-dir", K + "file-to-dir/in"],
     lambda t: (put(t + K + "dir-to-file/child", b"child\n"), put(t + K + "file-to-dir", b"f\n")),
     lambda t: (put(t + K + "dir-to-file", b"now a file\n"),
                put(t + K + "file-to-dir/in", b"now a dir\n"))),
]


def kind_trees(top):
    old, new = os.path.join(top, "old") + "/", os.path.join(top, "new") + "/"
    for t in (old, new):
        os.makedirs(t + K, exist_ok=True)
    for _, _, make_old, make_new in ROWS:
        make_old(old)
        make_new(new)
    return old.rstrip("/"), new.rstrip("/")


def describe(top, rel):
    """An entry as the walk compares it: None when missing."""
    p = os.path.join(top, rel)
    if not os.path.lexists(p):
        return None
    st = os.lstat(p)
    target = os.readlink(p) if os.path.islink(p) else None
    digest = None
    if os.path.isfile(p) and target is None:
        with open(p, "rb") as f:
            digest = hashlib.sha1(f.read()).hexdigest()
    attrs = {}
    if target is None:
        for name in os.listxattr(p, follow_symlinks=False):
            if name.startswith("user.") and name != "user.orvane.flags":
                attrs[name] = os.getxattr(p, name, follow_symlinks=False)
    return {"kind": st.st_mode >> 12, "mode": 0 if target else st.st_mode & 0o7777,
            "owner": (st.st_uid, st.st_gid), "attrs": attrs, "target": target,
            "digest": digest, "links": st.st_nlink if digest else None}


def make(old, new, out, key, cert, *extra):
    env = dict(os.environ)
    env.pop("ORVANE_ROOT", None)
    return subprocess.run([SUVEL_DEV, "payload", "make", old, new, out, "--key", key,
                           "--cert", cert] + list(extra), capture_output=True, text=True,
                          env=env, timeout=600)


def signer(top):
    key, cert = os.path.join(top, "key.pem"), os.path.join(top, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-subj", "/CN=Package Signer", "-days", "30"],
                   check=True, capture_output=True)
    return key, cert


class Command(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="payload-e2e.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])
        self.old, self.new = kind_trees(self.tmp)
        self.key, self.cert = signer(self.tmp)

    def test_package_layout(self):
        out = os.path.join(self.tmp, "pkg")
        r = make(self.old, self.new, out, self.key, self.cert, "--pre-build", "11A1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        assets = os.path.join(out, "payloadv2")
        for name in ("Info.plist", "post.qit", "payload.qit", "payload.qit.signature",
                     "pre.build", "payloadv2/payload", "payloadv2/removed.txt",
                     "payloadv2/links.txt", "payloadv2/prepare_payload"):
            self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
        with open(os.path.join(out, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["ComboBaseUpdates"], {"11A1": {}})
        # Patches only for bytes that changed with the metadata kept and both sides filled.
        patches = sorted(os.path.relpath(os.path.join(b, f), os.path.join(assets, "patches"))
                         for b, _, fs in os.walk(os.path.join(assets, "patches")) for f in fs)
        self.assertEqual(patches, [K + "changed.txt", K + "tool"])
        with open(os.path.join(assets, "removed.txt")) as f:
            removed = f.read().split()
        self.assertEqual(sorted(removed), sorted([K + "removed.txt", K + "removed-dir",
                                                  K + "dir-to-file", K + "file-to-dir"]))
        with open(os.path.join(assets, "links.txt")) as f:
            self.assertEqual(f.read(), "=%sfirst.conf\n+%ssecond.conf\n" % (K, K))
        # The payload: every other new or changed entry, with its metadata.
        archive = os.path.join(self.tmp, "payload.kez")
        with open(os.path.join(assets, "payload"), "rb") as fin, open(archive, "wb") as fout:
            subprocess.run([SUVEL_DEV, "pbz", "-d"], stdin=fin, stdout=fout, check=True,
                           timeout=120)
        listing = subprocess.run([SUVEL_DEV, "archive", "list", archive], capture_output=True,
                                 text=True, timeout=120)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        for rel in ("added.txt", "added-dir/inner", "emptied.txt", "grown.txt", "empty-added",
                    "was-linked", "was-linked2",
                    "mode.txt", "setuid", "owner.txt", "attr.txt", "attr-changed.txt", "link",
                    "dir-to-file", "file-to-dir/in"):
            self.assertIn(K + rel, listing.stdout, rel)
        names = [line.split()[6] for line in listing.stdout.splitlines()]
        for rel in ("changed.txt", "empty-kept", "a", "second.conf", "tool"):
            self.assertNotIn(K + rel, names, rel)
        # The signature is the certificate's key's over payload.qit.
        pub = os.path.join(self.tmp, "pub.pem")
        subprocess.run(["openssl", "x509", "-in", self.cert, "-pubkey", "-noout", "-out", pub],
                       check=True)
        v = subprocess.run(["openssl", "dgst", "-sha1", "-verify", pub, "-signature",
                            os.path.join(out, "payload.qit.signature"),
                            os.path.join(out, "payload.qit")], capture_output=True, text=True)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)

    def test_bad_input(self):
        os.makedirs(os.path.join(self.tmp, "other"))
        other_key, _ = signer(os.path.join(self.tmp, "other"))
        busy = os.path.join(self.tmp, "busy")
        os.makedirs(busy)
        with open(os.path.join(busy, "keep"), "w") as f:
            f.write("mine\n")
        rows = [
            ("OLD missing", (self.tmp + "/nope", self.new, self.tmp + "/o1", self.key, self.cert),
             "is not a directory"),
            ("key not the certificate's", (self.old, self.new, self.tmp + "/o2", other_key,
                                           self.cert), "is not the one of the certificate"),
            ("OUTDIR in use", (self.old, self.new, busy, self.key, self.cert),
             "exists and is not an empty directory"),
        ]
        for label, args, text in rows:
            with self.subTest(label):
                r = make(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                if args[2] != busy:
                    self.assertFalse(os.path.lexists(args[2]))
        with open(os.path.join(busy, "keep")) as f:
            self.assertEqual(f.read(), "mine\n")
        r = subprocess.run([SUVEL_DEV, "payload", "make"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)


class EndToEnd(unittest.TestCase):
    def test_every_kind_of_change(self):
        sys.path.insert(0, FLOW)
        from suvel_apply_e2e_test import Run, failures  # noqa: E402

        def with_tool_package(run):
            # Replace the fixture's package with the command's, signed by the same signer.
            out = os.path.join(run.d.dir, "tool-package")
            r = make(run.old, run.new, out, run.host("/suvelpkg/signer-key.pem"),
                     run.host("/suvelpkg/signer-cert.pem"), "--pre-build", "11A1")
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("payloadv2", "post.qit", "payload.qit", "payload.qit.signature",
                         "Info.plist", "pre.build"):
                subprocess.run(["rm", "-rf", os.path.join(run.source, name)], check=True)
                subprocess.run(["cp", "-a", os.path.join(out, name), run.source], check=True)

        r = Run(self, change=with_tool_package, tree_maker=kind_trees, real_attach=None)
        sys.stderr.write("container device: %s\n" % (
            "real velkattach (FUSE)" if r.d.real_attach else "velkattach stand-in"))
        r.go()
        self.assertEqual(failures(r.out), [], r.out[-4000:])
        self.assertEqual(r.nv.get("ota-result"), "success", r.out[-3000:])
        mnt1 = r.host("/mnt1")
        for label, paths, _, _ in ROWS:
            with self.subTest(label):
                diffs = [(p, describe(mnt1, p), describe(r.new, p)) for p in paths
                         if describe(mnt1, p) != describe(r.new, p)]
                self.assertEqual(diffs, [])
        # And the whole tree: nothing more, nothing less (outside the data volume's mount
        # point and what the firmware rows add).
        skip = ("private", "var", "usr/standalone/firmware/ZUK")
        names = set()
        for top in (mnt1, r.new):
            for base, dirs, files in os.walk(top):
                for n in dirs + files:
                    rel = os.path.relpath(os.path.join(base, n), top)
                    if not any(rel == x or rel.startswith(x + "/") for x in skip):
                        names.add(rel)
        diffs = [(p, describe(mnt1, p), describe(r.new, p)) for p in sorted(names)
                 if describe(mnt1, p) != describe(r.new, p)]
        self.assertEqual(diffs, [])


if __name__ == "__main__":
    import skipmain
    skipmain.main()
