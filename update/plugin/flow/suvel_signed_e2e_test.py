"""Only what payload.qit lists with its digest reaches the update rows, and what the rows
would meet is found before the point of no return, inside tolvar on the container device
with the delta update of suvel_apply_e2e_test.py.

Unsigned: without the signing key, one asset the rows read (the removal list, the link list,
a patch, the single payload, the chunk list with a payload piece) is put into the assets
directory after signing, either unlisted or where payload.qit lists an empty file. Each run
stops at verify_package_contents with 1021 over the contents error, before the point of no
return: the system volume is still the old tree, nothing is removed, linked or installed.

BeforeNoReturn: signed assets that would fail a row after the point of no return (a patch
whose input differs or whose header is bad, a broken archive, an entry named by an absolute
path or claiming far more bytes than it carries, a directory that becomes a file without
its removal, a link line leaving the target) stop the run at verify_package_contents with
the error of that row, the system volume as it was.

NoRoom: on a container device whose System volume has a small quota (real FUSE mounts), a
package whose new content cannot fit (an added file in the payload, a patch whose output
grows, a prepared file) stops at verify_package_contents with the error of the row that
would run out of room, the system volume as it was, auto-boot untouched and the point of no
return never begun; the same package fits a volume without the quota.

KindChanges: a directory that becomes a file and a file that becomes a directory are carried
as the removal of the old entry; the run succeeds with the new tree.
"""
import os
import re
import shutil
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_apply_e2e_test import (  # noqa: E402
    ASSETS, NOT_SYSTEM, PREPARED, ZUK, Run, failures, on_system, outside, put, resign, trees, walk)
from suvel_devices import SUVEL_DEV  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support", "suvelpkg"))
import applypkg  # noqa: E402
import patchfix  # noqa: E402
import suvelpkg  # noqa: E402


def injected_payload(r):
    """A pbz payload that installs a set-uid usr/bin/injected."""
    tree = r.host("/suvelpkg/injected-tree")
    shutil.rmtree(tree, ignore_errors=True)
    put(os.path.join(tree, "usr/bin/injected"), b"#!/bin/sh\necho owned\n", mode=0o4755)
    stage = r.host("/suvelpkg/injected-stage")
    return applypkg.pbz(SUVEL_DEV, applypkg.archive(SUVEL_DEV, tree, ["usr/bin/injected"], stage))


def same_txt_patch(r):
    """A valid patch that turns the unchanged System/Library/same.txt into other bytes."""
    work = r.host("/suvelpkg")
    old, new = os.path.join(work, "same.old"), os.path.join(work, "same.new")
    with open(on_host(r, "System/Library/same.txt"), "rb") as f:
        old_b = f.read()
    new_b = b"patched without the key\n"
    put(old, old_b)
    put(new, new_b)
    return patchfix.bx50_from_bsdiff(applypkg.bsdiff(work, old, new), old_b, new_b)


# The failure's restore log, which the clean-up rows leave on the system volume.
RESTORE_LOG = "restore.log"


def system(r, top=None):
    """The system volume's walk (or that of a tree) without what is not the system."""
    return walk(top or r.host("/mnt1"), NOT_SYSTEM + (ZUK, RESTORE_LOG))


def on_host(r, rel):
    return r.host(on_system(rel))


# asset kind: {path below the assets directory: contents (bytes, or a maker of them)}
KINDS = {
    "removal list": {"removed.txt": b"usr/bin\n"},
    "link list": {"links.txt": b"=usr/bin/tool\n+usr/bin/planted\n"},
    "patch": {"patches/System/Library/same.txt": same_txt_patch},
    "single payload": {"payload": injected_payload},
    "chunk list and payload piece": {"payload_chunks.txt": b"0: 65536\n",
                                     "payload.000": injected_payload},
}


def plant(r, assets, how):
    """Puts the assets in after signing: 'unlisted' (absent when payload.qit is made) or
    'listed empty' (empty then)."""
    data = {rel: (v(r) if callable(v) else v) for rel, v in assets.items()}
    for rel in data:
        p = r.host(ASSETS + rel)
        if os.path.lexists(p):
            os.unlink(p)
        if how == "listed empty":
            put(p, b"")
    resign(r.dev)
    for rel, v in data.items():
        put(r.host(ASSETS + rel), v)


class Unsigned(unittest.TestCase):
    def test_table(self):
        for kind, assets in KINDS.items():
            for how in ("unlisted", "listed empty"):
                with self.subTest(kind=kind, how=how):
                    r = Run(self, change=lambda r: plant(r, assets, how))
                    r.go()
                    self.assertEqual(failures(r.out), [("1021", "verify_package_contents")],
                                     r.out[-3000:])
                    reason = r.nv.get("ota-failure-reason", "")
                    self.assertTrue(reason.startswith("WEX 1021 ("), reason)
                    rel = next(iter(assets))
                    if how == "unlisted":
                        self.assertIn("is not listed in payload.qit", r.out)
                        self.assertIn("payloadv2/" + rel, r.out)
                    else:
                        self.assertRegex(r.out, r"SHA-1 mismatch for \S*payloadv2/%s" % rel)
                    # Nothing of the system volume changed: it is the old tree still.
                    got, got_links = system(r)
                    want, want_links = system(r, r.old)
                    self.assertEqual(sorted(set(got.items()) ^ set(want.items())), [])
                    self.assertEqual(got_links, want_links)
                    self.assertEqual(outside(r.dev), r.before)
                    self.assertNotIn("Applying patches in parallel", r.out)
                    self.assertNotIn("Deleting obsolete paths in parallel", r.out)


def kez_entry(path, data, dat_size=None, siz=None, typ=b"F", mode=0o644):
    """One raw archive entry: "KEZ1", the header size, TYP, PAT, MOD, optionally SIZ, and
    DAT (its size field `dat_size`, the data as given)."""
    p = path.encode()
    fields = (b"TYP1" + typ + b"PATP" + struct.pack("<H", len(p)) + p + b"MOD2" +
              struct.pack("<H", mode))
    if siz is not None:
        fields += b"SIZ8" + struct.pack("<Q", siz)
    fields += b"DATC" + struct.pack("<Q", len(data) if dat_size is None else dat_size)
    return b"KEZ1" + struct.pack("<H", 6 + len(fields)) + fields + data


def replace_payload(data):
    def change(r):
        with open(r.host(ASSETS + "payload"), "wb") as f:
            f.write(data)
        resign(r.dev)
    return change


def kind_trees(top):
    """trees() with a directory that becomes a file and a file that becomes a directory."""
    old, new = trees(top)
    put(os.path.join(old, "usr/share/dir-to-file/inside.txt"), b"old directory's file\n")
    put(os.path.join(new, "usr/share/dir-to-file"), b"now a file\n")
    put(os.path.join(old, "usr/share/file-to-dir"), b"old file\n")
    put(os.path.join(new, "usr/share/file-to-dir/inside.txt"), b"new directory's file\n")
    return old, new




class BeforeNoReturn(unittest.TestCase):
    def test_table(self):
        def input_differs(r):
            with open(on_host(r, "System/Library/changed2.txt"), "ab") as f:
                f.write(b"local change\n")
            suvelpkg.qit_gen(SUVEL_DEV, r.host("/mnt1"), r.host("/mnt2/pre.qit"))

        def bad_patch_header(r):
            p = r.host(ASSETS + "patches/System/Library/changed0.txt")
            with open(p, "r+b") as f:
                f.seek(8)
                f.write(b"\x01" * 8)  # the variant count: far more than the patch holds
            resign(r.dev)

        def payload_cut(r):
            p = r.host(ASSETS + "payload")
            with open(p, "r+b") as f:
                f.truncate(os.path.getsize(p) // 2)
            resign(r.dev)

        def drop_removal(r):
            p = r.host(ASSETS + "removed.txt")
            with open(p) as f:
                lines = [ln for ln in f if ln.strip() != "usr/share/dir-to-file"]
            with open(p, "w") as f:
                f.writelines(lines)
            resign(r.dev)

        def link_leaves(r):
            with open(r.host(ASSETS + "links.txt"), "a") as f:
                f.write("=etc/first.conf\n+../../escaped.conf\n")
            resign(r.dev)

        rows = [
            # label, change, tree maker, code, text of the output
            ("patch input differs", input_differs, None, "1033",
             "'/System/Library/changed2.txt' could not be patched"),
            ("patch header bad", bad_patch_header, None, "1033",
             "'/System/Library/changed0.txt' could not be patched"),
            ("archive cut short", payload_cut, None, "1045", "payload: the archive is broken"),
            ("archive entry named by an absolute path",
             replace_payload(kez_entry("/etc/evil", b"evil\n")), None, "1045",
             "entry /etc/evil names a path outside the target"),
            ("archive entry whose data size field is 2^40",
             replace_payload(kez_entry("usr/bin/huge", b"x" * 64, dat_size=1 << 40)), None,
             "1045", "payload: the archive is broken"),
            ("archive entry whose size field is 2^40",
             replace_payload(kez_entry("usr/bin/huge", b"x" * 64, siz=1 << 40)), None,
             "1045", "entry usr/bin/huge claims 1099511627776 bytes but carries 64"),
            ("directory becomes a file without its removal", drop_removal, kind_trees, "1045",
             "entry usr/share/dir-to-file is a non-directory where the target has a "
             "directory"),
            ("link line leaving the target", link_leaves, None, "1035",
             "links.txt: line +../../escaped.conf names a path"),
        ]
        for label, change, maker, code, text in rows:
            with self.subTest(label):
                r = Run(self, change=change, tree_maker=maker)
                before = system(r)
                r.go()
                self.assertEqual(failures(r.out), [(code, "verify_package_contents")],
                                 r.out[-3000:])
                self.assertIn(text, r.out)
                reason = r.nv.get("ota-failure-reason", "")
                inner = {"1033": "1049", "1045": "1048", "1035": "1050"}[code]
                self.assertRegex(reason, r"^WEX %s \([^)]*\);%s " % (
                    code, inner if " " in inner else "WEX " + inner))
                self.assertEqual(system(r), before)
                self.assertEqual(outside(r.dev), r.before)
                for p in ("/etc/evil", "/mnt1/etc/evil", "/mnt1/usr/bin/huge", "/escaped.conf"):
                    self.assertFalse(os.path.lexists(r.host(p)), p)
                self.assertNotRegex(r.out, r"CHECKPOINT BEGIN: SUVEL:\[0x[0-9A-Fa-f]+\] "
                                    r"(no_ossel_auto_boot_false|delete_obsolete)\b")


# The System volume's quota of NoRoom and what the new tree adds beyond it.
SMALL_SYSTEM = "24m"
BIG = 32 << 20


def big_added(top):
    old, new = trees(top)
    put(os.path.join(new, "usr/share/big.bin"), os.urandom(BIG))
    return old, new


def big_patched(top):
    old, new = trees(top)
    with open(os.path.join(new, "System/Library/changed3.txt"), "ab") as f:
        f.write(os.urandom(BIG))
    return old, new


def big_prepared(top):
    old, new = trees(top)
    put(os.path.join(new, PREPARED, "big.bin"), os.urandom(BIG))
    return old, new


class NoRoom(unittest.TestCase):
    def test_table(self):
        import suvel_devices
        if not suvel_devices.fuse_mounts_possible():
            self.skipTest("needs FUSE mounts (root, /dev/fuse)")
        rows = [
            # label, tree maker, code, inner code, text of the output
            ("an added file that does not fit", big_added, "1045", "1048",
             "payload: the archived files need "),
            ("a patch whose output does not fit", big_patched, "1033", "1049",
             "patches: the patched files need "),
            ("a prepared file that does not fit", big_prepared, "1046", "YkPOSIXErrorDomain 28",
             "the prepared files need "),
        ]
        for label, maker, code, inner, text in rows:
            with self.subTest(label):
                r = Run(self, tree_maker=maker, real_attach=None, system_quota=SMALL_SYSTEM)
                self.assertTrue(r.d.real_attach)
                if maker is big_patched:
                    self.assertTrue(os.path.exists(
                        r.host(ASSETS + "patches/System/Library/changed3.txt")))
                before = system(r)
                nv_before = r.d.nvram()
                r.go()
                self.assertEqual(failures(r.out), [(code, "verify_package_contents")],
                                 r.out[-3000:])
                self.assertIn(text, r.out)
                m = re.search(r"need (\d+) bytes of free space but the system volume will have "
                              r"(\d+)", r.out)
                self.assertLess(int(m.group(2)), int(m.group(1)))
                self.assertGreater(int(m.group(1)), BIG)
                reason = r.nv.get("ota-failure-reason", "")
                self.assertRegex(reason, r"^WEX %s \([^)]*\);%s " % (
                    code, inner if " " in inner else "WEX " + inner))
                self.assertEqual(system(r), before)
                self.assertEqual(outside(r.dev), r.before)
                self.assertEqual(r.nv.get("auto-boot"), nv_before.get("auto-boot"))
                self.assertNotIn("Applying patches in parallel", r.out)
                self.assertNotIn("Deleting obsolete paths in parallel", r.out)
                self.assertNotRegex(r.out, r"CHECKPOINT BEGIN: SUVEL:\[0x[0-9A-Fa-f]+\] "
                                    r"(no_ossel_auto_boot_false|delete_obsolete)\b")

    def test_fits_without_the_quota(self):
        r = Run(self, tree_maker=big_added, real_attach=None)
        r.go()
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        self.assertEqual(r.nv.get("ota-result"), "success")
        self.assertRegex(r.out, r"patches need \d+ \([-+]\d+\), archived files \d+")


class KindChanges(unittest.TestCase):
    def test_directory_to_file_and_back(self):
        r = Run(self, tree_maker=kind_trees)
        with open(r.host(ASSETS + "removed.txt")) as f:
            removed = f.read().split("\n")
        self.assertIn("usr/share/dir-to-file", removed)
        self.assertIn("usr/share/file-to-dir", removed)
        r.go()
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        self.assertEqual(r.nv.get("ota-result"), "success")
        got, got_links = system(r)
        want, want_links = walk(r.new, NOT_SYSTEM + (ZUK,))
        self.assertEqual(sorted(set(got.items()) ^ set(want.items())), [])
        self.assertEqual(got_links, want_links)


if __name__ == "__main__":
    import skipmain
    skipmain.main()
