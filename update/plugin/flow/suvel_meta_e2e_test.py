"""What the update says it did, it did: the delta update of suvel_apply_e2e_test.py inside
tolvar on the container device, with changes of metadata alone and differences that the
check after the update must find.

MetadataChanges: entries whose mode, owner, group or extended attributes change (contents
unchanged, or patched as well) end with the new tree's metadata, checked by a walk of kinds,
modes, owners, link targets, contents and attributes, and by `suvel-dev qit check`.

Attributes: on a volume that loses an attribute, or stores another value, while it reports
success (a library preloaded into tolvar), the check after the update fails with 1040 and
names the entry and the attribute.

Tolerated: post.qit describes something the update does not lay down (other contents, a file
it lacks, another link target, a file that is not there, another mode). On the real velkattach
(FUSE) the volumes are mounted again between the rows, and while they are unmounted the test
takes the lowest free device numbers, so that they come back with other numbers: each
difference must still fail the check after the update (1040), with its text."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_apply_e2e_test import (  # noqa: E402
    NOT_SYSTEM, ZUK, Run, failures, put, trees)
from suvel_devices import SUVEL_DEV, fuse_mounts_possible  # noqa: E402

import applypkg  # noqa: E402  (the path is set by suvel_apply_e2e_test)
import suvelpkg  # noqa: E402

META = "usr/share/meta"
XATTR = "user.test.note"


def meta_trees(top):
    """The apply test's trees plus entries whose metadata alone changes, and a changed file
    that also gains an attribute."""
    old, new = trees(top)
    for t in (old, new):
        put(os.path.join(t, META, "mode-only"), b"same bytes\n" * 50, mode=0o644)
        put(os.path.join(t, META, "owner-only"), b"same owner bytes\n", owner=(0, 0))
        put(os.path.join(t, META, "xattr-only"), b"same xattr bytes\n")
        put(os.path.join(t, META, "dir-mode/inside"), b"inside\n")
        os.symlink("mode-only", os.path.join(t, META, "link"))
    os.chmod(os.path.join(new, META, "mode-only"), 0o4750)
    os.chown(os.path.join(new, META, "owner-only"), 501, 20)
    os.setxattr(os.path.join(old, META, "xattr-only"), XATTR, b"old value")
    os.setxattr(os.path.join(new, META, "xattr-only"), XATTR, b"new value")
    os.setxattr(os.path.join(new, META, "xattr-only"), "user.test.added", b"added")
    os.chmod(os.path.join(new, META, "dir-mode"), 0o700)
    os.lchown(os.path.join(new, META, "link"), 501, 20)
    # A file whose contents change and which gains an attribute.
    os.setxattr(os.path.join(new, "System/Library/changed0.txt"), XATTR, b"patched and more")
    return old, new


def walk(top, skip=()):
    """{relative path: (kind, mode, owner, group, link target, content digest, attributes)}."""
    return applypkg.walk_tree(top, skip, attrs=True)[0]


class MetadataChanges(unittest.TestCase):
    def test_new_tree_metadata_applied(self):
        r = Run(self, tree_maker=meta_trees, real_attach=None)
        sys.stderr.write("container device: %s\n" % (
            "real velkattach (FUSE)" if r.d.real_attach else "velkattach stand-in"))
        r.go()
        self.assertEqual(failures(r.out), [], r.out[-4000:])
        self.assertEqual(r.nv.get("ota-result"), "success")
        self.assertIn("Verifying modes and owners with the post.qit", r.out)
        mnt1 = r.host("/mnt1")
        skip = list(NOT_SYSTEM) + [ZUK]
        got, want = walk(mnt1, skip), walk(r.new, skip)
        # The prepared files' compression flag is the copier's, not the tree's.
        for rel in list(got):
            if rel.startswith(applypkg.PREPARED_DIR + "/"):
                got.pop(rel)
                want.pop(rel, None)
        self.assertEqual(sorted(set(got.items()) ^ set(want.items())), [])
        self.assertEqual(got[META + "/mode-only"][1], 0o4750)
        self.assertEqual(got[META + "/xattr-only"][6],
                         (("user.test.added", b"added"), (XATTR, b"new value")))
        check = subprocess.run([SUVEL_DEV, "qit", "check", r.post_qit, mnt1],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout[-2000:] + check.stderr[-2000:])


# A volume that loses or alters an attribute while it reports success (preloaded into tolvar).
XATTR_LOSS = os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""),
                          "update/plugin/flow/libsuvel_xattr_loss_for_test.so")


class Attributes(unittest.TestCase):
    def test_table(self):
        # The payload names attributes in their archive form (without the "user." prefix).
        name = XATTR[len("user."):]
        rows = [
            # label, variable of the preloaded library, text
            ("missing", "ORVANE_TEST_LOST_XATTR",
             "'/mnt1/System/Library/changed0.txt' lacks the extended attribute %s" % name),
            ("other value", "ORVANE_TEST_ALTERED_XATTR",
             "has another value of the extended attribute %s" % name),
        ]
        for label, variable, text in rows:
            with self.subTest(label):
                r = Run(self, tree_maker=meta_trees, real_attach=None)
                r.go(env={"LD_PRELOAD": XATTR_LOSS, variable: XATTR,
                          "ASAN_OPTIONS": "verify_asan_link_order=0"})
                found = "\n".join(l for l in r.out.splitlines() if "attribute" in l)
                self.assertIn(("1040", "verify_postqit"), failures(r.out), found)
                self.assertTrue(text in r.out, found)
                self.assertTrue("did not verify and is not on the exception list" in r.out, found)
                self.assertTrue(("WEX 1040 (failed to verify against post.qit);WEX 3 ('/mnt1/"
                                 in r.nv.get("ota-failure-reason", "")), found)
                self.assertNotEqual(r.nv.get("ota-result"), "success")
                # Without the loss the same package ends in success (MetadataChanges).


def post_qit_of(r, change):
    """post.qit made again from the new tree as the fixture lays it out, after `change`
    (a function of the tree's top directory)."""
    top = os.path.join(r.d.dir, "post-tree")
    shutil.rmtree(top, ignore_errors=True)
    suvelpkg.copy_tree(r.new, top)
    suvelpkg.add_var(top)
    applypkg.mark_prepared(top)
    change(top)
    suvelpkg.qit_gen(SUVEL_DEV, top, os.path.join(r.source, "post.qit"), wex=True)
    shutil.rmtree(top)


def other_bytes(top):
    with open(os.path.join(top, "System/Library/same.txt"), "ab") as f:
        f.write(b"not what the update writes\n")


def one_more(top):
    put(os.path.join(top, "usr/share/never-written.txt"), b"post.qit only\n")


def other_target(top):
    os.unlink(os.path.join(top, "usr/bin/tool-link"))
    os.symlink("/usr/bin/elsewhere", os.path.join(top, "usr/bin/tool-link"))


def one_less(top):
    os.unlink(os.path.join(top, "usr/bin/added"))


def other_mode(top):
    os.chmod(os.path.join(top, "System/Library/same.txt"), 0o600)


ROWS = {
    "contents": (other_bytes, "contents of '/mnt1/System/Library/same.txt' don't match qit"),
    "missing": (one_more, "'./usr/share/never-written.txt' is missing"),
    "link": (other_target, "'./usr/bin/tool-link' symlink changed"),
    "added": (one_less, "'./usr/bin/added' has been added"),
    "mode": (other_mode, "'/mnt1/System/Library/same.txt' has mode 0644 instead of 0600"),
}


class Tolerated(unittest.TestCase):
    """One row per run; the row's name is the test's argument (see CMakeLists.txt)."""

    ROW = None

    def test_row(self):
        if not fuse_mounts_possible():
            self.skipTest("needs root and /dev/fuse for the real velkattach")
        change, text = ROWS[self.ROW]
        r = Run(self, change=lambda r: post_qit_of(r, change), real_attach=True)
        held = []

        def release():
            for d in reversed(held):
                subprocess.run(["umount", d], capture_output=True, timeout=120)
                os.rmdir(d)

        self.addCleanup(release)

        def take_device_numbers(_):
            # The volumes are unmounted for the check after the patches: the lowest free
            # anonymous device numbers (theirs among them) go to small mounts of the test's
            # own, so that the volumes are mounted again under other numbers.
            for _ in range(6):
                d = tempfile.mkdtemp(dir=r.d.dir)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", d],
                               check=True, capture_output=True, timeout=120)
                held.append(d)

        r.go(("Unmounting update partition to run fsck after applying patches.",
              take_device_numbers))
        found = [l for l in r.out.splitlines()
                 if "different device" in l or "exception list" in l or "Verifying" in l]
        self.assertIn(("1040", "verify_postqit"), failures(r.out), "\n".join(found[-40:]))
        self.assertIn(text, r.out)
        self.assertRegex(r.out, r"did not verify and is not on the exception list")
        self.assertNotEqual(r.nv.get("ota-result"), "success")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ROWS:
        Tolerated.ROW = sys.argv.pop(1)
        sys.argv.insert(1, "Tolerated")
    elif len(sys.argv) > 1 and sys.argv[1] in ("MetadataChanges", "Attributes"):
        pass
    import skipmain
    skipmain.main()
