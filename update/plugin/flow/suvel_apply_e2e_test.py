"""The rows of suvel.tolvar that patch, extract, link and copy the system's files, inside
tolvar on the container device (suvel_devices.py: the disk is an image file, the volumes are
mounted by the velkattach stand-in, the checker is the real velkverify), with a delta update
laid out by tests/support/suvelpkg --apply.

DeltaUpdate: afterwards /mnt1 equals the new tree (diff -r, a walk of kinds, modes, owners,
link targets and hard-link groups, and `suvel-dev qit check post.qit /mnt1`), the patch and
extraction "percent N%" lines rise, the breadcrumbs gain the rows' points, and the run goes
on through the finishing rows to "ota-result" = "success". Both trees also hold the system
volume's stand-in tools and the updaters' firmware images, as a device's do.

FailureRows: one run per bad input, each ending with its codes and nothing outside /mnt1
changed; what the assets check can find ends the run before the point of no return."""
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import (  # noqa: E402
    FSTAB, IMGATTACH, SRC, SUVEL_DEV, SuvelDevice, breadcrumbs, write_tree)

sys.path.insert(0, os.path.join(SRC, "tests", "support", "suvelpkg"))
import applypkg  # noqa: E402
import suvelpkg  # noqa: E402

UPDATE = "/mnt1/private/var/Zupkit/update/"
ASSETS = UPDATE + "source/payloadv2/"
PREPARED = "usr/standalone/update"
# What the device's system volume holds besides the system: the data volume's mount point
# (with the update itself), its link, and the test's stand-in of the system's lsof.
NOT_SYSTEM = ("private", "var", "usr/sbin")
# Where the firmware rows put the bundle's ZUK image on the system volume (no tree has it).
ZUK = "usr/standalone/firmware/ZUK"


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


def put(path, data, mode=None, owner=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if owner is not None:
        os.lchown(path, *owner)


def trees(top):
    """An old and a new system with every kind of change the assets carry."""
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    for i in range(4):
        put(os.path.join(old, "System/Library/changed%d.txt" % i), (b"old %d " % i) * 3000)
        put(os.path.join(new, "System/Library/changed%d.txt" % i),
            (b"new %d " % i) * 2900 + b"tail")
    for t in (old, new):
        put(os.path.join(t, "System/Library/same.txt"), b"unchanged\n")
        put(os.path.join(t, "usr/bin/tool"), b"#!/bin/sh\n" + (b"t" * 5000), mode=0o755)
        os.symlink("/usr/bin/tool", os.path.join(t, "usr/bin/tool-link"))
    # The tool changes too (a patch keeps its mode).
    with open(os.path.join(new, "usr/bin/tool"), "ab") as f:
        f.write(b"# new version\n")
    put(os.path.join(old, "usr/bin/obsolete-tool"), b"bye\n")
    put(os.path.join(old, "usr/share/vanished/deep/file.txt"), b"bye\n")
    put(os.path.join(new, "usr/bin/added"), bytes(range(256)) * 200, mode=0o4755, owner=(501, 20))
    put(os.path.join(new, "usr/share/newdir/note.txt"), b"a new directory\n", mode=0o640,
        owner=(0, 80))
    put(os.path.join(new, "etc/first.conf"), b"linked contents\n")
    os.link(os.path.join(new, "etc/first.conf"), os.path.join(new, "etc/second.conf"))
    os.symlink("../usr/bin/tool", os.path.join(new, "etc/tool-rel"))
    for name, owner in (("fw.bin", (7, 8)), ("sub/cfg.plist", (0, 0))):
        put(os.path.join(new, PREPARED, name), b"prepared " + name.encode() * 300, owner=owner)
    return old, new


def walk(top, skip=()):
    """{relative path: (kind, mode, owner, group, link target, content digest)} and the
    hard-link groups of a tree."""
    return applypkg.walk_tree(top, skip)


def outside(dev):
    """What the device directory holds outside the volumes and the daemon's own records (its
    output, logs, property lists and their locks, the RAM disk's node)."""
    skip = ("mnt1", "mnt2", "mnt5", "standin", "var/log", "tmp", "suvelpkg", "trees",
            "dev/disk1", "tolvar.out")
    out = {}
    for rel, v in walk(dev.host("/"), skip)[0].items():
        if rel.endswith((".plist", ".lock", ".log", "mtab")):
            continue
        out[rel] = v
    return out


def percents(out, proc):
    return [int(m) for m in re.findall(proc + r"\(\d+\): percent (\d+)%", out)]


def resign(dev):
    """payload.qit and its signature again after the assets were changed, so that the
    package still verifies and the rows meet the change."""
    source = dev.host(UPDATE + "source")
    stage = dev.host("/suvelpkg/stage")
    shutil.rmtree(stage, ignore_errors=True)
    suvelpkg.copy_tree(os.path.join(source, "payloadv2"), os.path.join(stage, "payloadv2"))
    edits = dev.host("/suvelpkg/payload.edits")
    with open(edits, "w") as f:
        f.write(suvelpkg.payload_edits(stage, {}, {}))
    suvelpkg.qit_gen(SUVEL_DEV, stage, os.path.join(source, "payload.qit"), edits=edits)
    shutil.rmtree(stage)
    suvelpkg.sign(dev.host("/suvelpkg/signer-key.pem"), os.path.join(source, "payload.qit"),
                  os.path.join(source, "payload.qit.signature"))


class Run:
    """One run of the daemon on a container device with a laid-out delta update."""

    def __init__(self, test, change=None, options=None, nvram=None, tree_maker=None,
                 real_attach=False, patch_format="BXDIFF50", system_quota=None):
        self.d = SuvelDevice(nvram=nvram)
        test.addCleanup(self.d.close)
        self.d.add_container(real_attach=real_attach, system_quota=system_quota)
        self.dev = self.d.devdir
        self.old, self.new = (tree_maker or trees)(os.path.join(self.d.dir, "trees"))
        # Both versions hold what the system volume has besides the update (the stand-ins of
        # system tools), the system's fstab and the firmware images the daemon's updaters
        # read, as SuvelDevice.add_update lays them out: post.qit describes them, the stash
        # keeps the fstab for its write-back and the firmware rows find their images.
        import applypkg
        shared = dict(self.d.system_volume_entries(), **applypkg.firmware_tree())
        shared["private/etc/fstab"] = FSTAB
        for top in (self.old, self.new):
            write_tree(top, shared)
        self.source = suvelpkg.build(SUVEL_DEV, self.dev.host("/"), self.old, self.new,
                                     options=options,
                                     apply={"info_ints": {}, "patch_format": patch_format})
        # The identity rows need a device the bundle was made for.
        applypkg.personalize(self.dev, self.dev.host("/suvelpkg"))
        self.dev.write()
        self.d.add_firmware(suvelpkg.DEFAULT_UPDATE_PATH, None)
        if change:
            change(self)
        # The finishing rows remove the scratch directory with the package: post.qit is
        # kept aside for the check after the run.
        self.post_qit = self.host("/suvelpkg/post.qit")
        if os.path.exists(os.path.join(self.source, "post.qit")):
            shutil.copyfile(os.path.join(self.source, "post.qit"), self.post_qit)
        self.before = outside(self.dev)

    def host(self, path):
        return self.dev.host(path)

    def next_boot(self):
        """After a cut: the RAM disk of the engine's records is detached (the stand-in's
        mounts stay in the mount table as a cut leaves them) and the boot time moves on."""
        for m in self.dev.read_mounts():
            if m.get("path") == "/mnt5":
                subprocess.run([IMGATTACH, "-e", m["device"]], env=self.dev.env(),
                               capture_output=True, timeout=120)
        self.dev.sysctl["kern.boottime"] += 600
        self.dev._dump("sysctl.plist", self.dev.sysctl)

    def go(self, when=None, env=None):
        """Runs the daemon to its end (with `env` added to its environment); `when` (text,
        action) runs the action once the output holds the text."""
        if when is None:
            self.rc, self.out = self.d.run(timeout=600, env=env)
        else:
            self.d.start(server_only=True)
            self.d.wait_output(when[0])
            when[1](self)
            self.rc = self.d.proc.wait(timeout=600)
            self.out = self.d.output()
        self.nv = self.d.nvram()
        return self


class DeltaUpdate(unittest.TestCase):
    def test_system_volume_becomes_the_new_tree(self):
        # The real velkattach where FUSE mounting is possible, else the stand-in.
        r = Run(self, real_attach=None)
        sys.stderr.write("container device: %s, disk image file\n" % (
            "real velkattach (FUSE)" if r.d.real_attach else "velkattach stand-in"))
        r.go()
        self.assertEqual(failures(r.out), [], r.out[-4000:])
        self.assertEqual(r.nv.get("ota-result"), "success")
        mnt1 = r.host("/mnt1")
        skip = list(NOT_SYSTEM) + [ZUK]
        with open(os.path.join(mnt1, ZUK, "zuk0.vessa"), "rb") as f:
            self.assertEqual(f.read(), r.d.firmware["ZUK:zuk0"])
        # The removals of the incremental table and the prepared files of the update map.
        for p in ("usr/bin/obsolete-tool", "usr/share/vanished"):
            self.assertFalse(os.path.lexists(os.path.join(mnt1, p)), p)
        # The prepared files carry the file-system compression flag that post.qit asks
        # for (the copier compressed them), beside the Qit mode and owners the walk checks.
        self.assertRegex(r.out, r"Copying 2 prepared files\.\.\.")
        for name in ("fw.bin", "sub/cfg.plist"):
            flags = os.getxattr(os.path.join(mnt1, PREPARED, name), "user.orvane.flags",
                                follow_symlinks=False)
            self.assertTrue(struct.unpack("<I", flags)[0] & 0x20, name)
        got, got_links = walk(mnt1, skip)
        want, want_links = walk(r.new, skip)
        self.assertEqual(got_links, [["etc/first.conf", "etc/second.conf"]])
        self.assertEqual(got_links, want_links)
        diff = sorted(set(got.items()) ^ set(want.items()))
        self.assertEqual(diff, [])
        excluded = sum((["-x", os.path.basename(p)] for p in skip), [])
        d = subprocess.run(["diff", "-r", "--no-dereference"] + excluded + [r.new, mnt1],
                           capture_output=True, text=True)
        self.assertEqual(d.returncode, 0, d.stdout[-2000:])
        check = subprocess.run([SUVEL_DEV, "qit", "check", r.post_qit, mnt1],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout[-2000:] + check.stderr[-2000:])
        # The assets were used up: patches, payload and lists removed after their rows (and
        # the scratch directory that held them by the finishing rows).
        self.assertFalse(os.path.exists(r.host(UPDATE)))
        self.assertIn("scratch removed", r.out)
        self.assertFalse(os.path.exists(r.host(ASSETS + "patches")))
        self.assertFalse(os.path.exists(r.host(ASSETS + "payload")))
        self.assertFalse(os.path.exists(r.host(ASSETS + "links.txt")))
        # Progress: the driver's percentages rise to 100 in both phases.
        for proc in ("parallelPatchCallback", "parallelArchiveCallback"):
            seen = percents(r.out, proc)
            self.assertTrue(seen, proc)
            self.assertEqual(seen, sorted(seen), proc)
            self.assertEqual(seen[-1], 100, proc)
        self.assertIn("Applying patches in parallel...", r.out)
        self.assertIn("Unmounting update partition to run fsck after applying patches.", r.out)
        for stage in ("After copying patched files", "After copying archived files",
                      "After setting hardlinks", "After copying prepared files"):
            self.assertRegex(r.out, r"stage:%s - System partition has \d+ bytes available\."
                             % stage)
        # The breadcrumbs of the rows, in table order after the verification's.
        points = breadcrumbs(r.nv)
        mine = [p for p in points if p in (8, 12, 11, 14, 33)]
        self.assertEqual(mine, [8, 12, 11, 14, 33])
        check_file_rows_then_finish(self, points)


def check_file_rows_then_finish(test, points):
    """The file rows' points one after the other, then the kernel cache's (16) first of the
    rows after them, and the success record's (23) later on."""
    test.assertIn(12, points)
    at = points.index(12)
    test.assertEqual(points[at:at + 5], [12, 11, 14, 33, 16], points)
    test.assertIn(23, points[at + 5:], points)


def on_system(path):
    return "/mnt1/" + path


class FailureRows(unittest.TestCase):
    def test_table(self):
        def rejected(r):
            # The device's copies of three changed files differ from the patches' input;
            # pre.qit is made again from the device, so only the patches meet the change.
            for i in (1, 2, 3):
                with open(r.host(on_system("System/Library/changed%d.txt" % i)), "ab") as f:
                    f.write(b"local change\n")
            suvelpkg.qit_gen(SUVEL_DEV, r.host("/mnt1"), r.host("/mnt2/pre.qit"))

        def payload_cut(r):
            p = r.host(ASSETS + "payload")
            with open(p, "r+b") as f:
                f.truncate(os.path.getsize(p) // 2)
            resign(r.dev)

        def payload_bad_header(r):
            with open(r.host(ASSETS + "payload"), "r+b") as f:
                f.write(b"XXXX")
            resign(r.dev)

        def link_leaves_target(r):
            with open(r.host(ASSETS + "links.txt"), "a") as f:
                f.write("=etc/first.conf\n+../../escaped.conf\n")
            resign(r.dev)

        def in_the_way(r):
            # A non-empty directory where a prepared file goes; its path is on the exception
            # list, so that the verification before the update lets it be.
            os.makedirs(r.host(on_system(PREPARED + "/fw.bin/inside")))

        def drop_post_qit(r):
            os.remove(os.path.join(r.source, "post.qit"))

        # What the assets check finds fails the run before the point of no return, with the
        # error of the row that would meet it.
        early = "verify_package_contents"
        rows = [
            # label, change, Update.plist options, expected failures, texts in the output
            ("three rejected patches, one on the exception list", rejected,
             {"ignore-list": ["/System/Library/changed1.txt"]},
             [("1033", early)], ["could not be patched and is not on the exception list"]),
            ("rejected patches all on the exception list", rejected,
             {"ignore-list": ["/System/Library/changed%d.txt" % i for i in (1, 2, 3)]}, [], []),
            ("payload cut short", payload_cut, None, [("1045", early)],
             ["payload: the archive is broken"]),
            ("payload with a bad header", payload_bad_header, None,
             [("1045", early)], ["payload: the archive is broken"]),
            ("link line leaving the target", link_leaves_target, None,
             [("1035", early)], ["links.txt: line +../../escaped.conf names a path"]),
            ("a file error in the prepared copy", in_the_way,
             {"ignore-list": ["/" + PREPARED + "/"]}, [("1046", "copy_prepared_files")],
             ["file error: ./%s/fw.bin (66) - " % PREPARED]),
            # post.qit goes once the patches start: the verification rows have read it.
            ("post.qit missing at the prepared copy",
             ("Applying patches in parallel", drop_post_qit), None, [("1046", "copy_prepared_files")], ["unable to open '", "post.qit'"]),
        ]
        for label, change, plist, expected, texts in rows:
            with self.subTest(label):
                when = change if isinstance(change, tuple) else None
                r = Run(self, change=None if when else change, options=None)
                if plist:
                    add_to_update_plist(r, plist)
                r = r.go(when)
                self.assertEqual(failures(r.out), expected, r.out[-3000:])
                for t in texts:
                    self.assertIn(t, r.out)
                self.assertEqual(outside(r.dev), r.before)
                self.assertFalse(os.path.lexists(r.host("/escaped.conf")))
                self.assertFalse(os.path.lexists(r.host("/mnt1/../escaped.conf")))
                if expected:
                    code = expected[0][0]
                    reason = r.nv.get("ota-failure-reason", "")
                    inner = {"1033": "WEX 1049 ", "1045": "WEX 1048 ", "1035": "WEX 1050 ",
                             "1046": "YkPOSIXErrorDomain 66 " if when is None else ""}[code]
                    self.assertTrue(reason.startswith("WEX %s (" % code), reason)
                    if inner:
                        self.assertRegex(reason, r"^WEX %s \([^)]*\);%s" % (code, inner))
                    # The clean-up table ran after the main table stopped.
                    self.assertIn("cleanup_unmount_all_filesystems", r.out)
                    if code == "1033":
                        self.check_rejections(r, plist["ignore-list"])
                    if expected[0][1] == early:
                        # Nothing of the system changed and the point was not passed.
                        self.assertNotIn("Applying patches in parallel", r.out)
                        self.assertNotIn("Deleting obsolete paths in parallel", r.out)
                        self.assertNotRegex(r.out, r"CHECKPOINT BEGIN: SUVEL:\[0x[0-9A-Fa-f]+\] "
                                            r"no_ossel_auto_boot_false")
                else:
                    self.assertEqual(r.nv.get("ota-result"), "success")
                    check_file_rows_then_finish(self, breadcrumbs(r.nv))

    def check_rejections(self, r, ignored):
        """The check names the first patch that will not apply, in the driver's order, that
        is off the list, and examines no further."""
        found = re.findall(r"'(\S+)' will not apply", r.out)
        self.assertEqual(sorted(found), ["System/Library/changed%d.txt" % i for i in (1, 2, 3)])
        order = ["/" + p for p in found]
        off = [p for p in order if p not in ignored]
        self.assertIn("'%s' could not be patched and is not on the exception list" % off[0],
                      r.out)
        for p in off[1:]:
            self.assertNotIn("'%s' could not be patched" % p, r.out)


class PowerCuts(unittest.TestCase):
    """SIGKILL of the daemon (and its children) at a row's start or inside a long row, then a
    new boot inside the engine's retry zone: the retry ends in the new tree."""

    CUTS = {
        # label: (pattern of the output, the Nth match)
        # Patching is cut in its middle (suvel_cuts_e2e_test.py's PatchingCuts cuts at
        # every line, for each patch form) and once the last patch is done.
        "patching, second percent line": (r"parallelPatchCallback\(\d+\): percent", 2),
        "patching, last percent line": (r"parallelPatchCallback\(\d+\): percent 100%", 1),
        "extraction, first percent line": (r"parallelArchiveCallback\(\d+\): percent", 1),
        "prepared copy, its first file": (r"Copying 2 prepared files", 1),
    }
    ROWS = ("copy_patched_files", "unmount_filesystems_after_apply_patches",
            "fsck_after_apply_patches", "mount_filesystems_after_apply_patches",
            "copy_archived_files", "set_hardlinks", "copy_prepared_files")
    WRITING = ("copy_patched_files", "copy_archived_files", "set_hardlinks",
               "copy_prepared_files")

    def cut_and_retry(self, pattern, nth):
        r = Run(self, nvram={"ota-retry-enabled": "true"})
        d = r.d
        d.start(server_only=True)
        deadline = time.time() + 600
        while len(re.findall(pattern, d.output())) < nth:
            self.assertIsNone(d.proc.poll(), "the run ended before the cut")
            self.assertLess(time.time(), deadline)
            time.sleep(0.005)
        d.stop()
        first = d.output()
        self.assertEqual(d.nvram().get("ota-reboot-retry-zone"), "true")
        r.next_boot()
        r.go()
        self.assertIn("-> (retry_engine", r.out)
        self.assertEqual(failures(r.out), [], r.out[-3000:])
        got, got_links = walk(r.host("/mnt1"), NOT_SYSTEM + (ZUK,))
        want, want_links = walk(r.new, NOT_SYSTEM + (ZUK,))
        self.assertEqual(sorted(set(got.items()) ^ set(want.items())), [])
        self.assertEqual(got_links, want_links)
        return first, r

    def test_inside_the_long_rows(self):
        for label, (pattern, nth) in self.CUTS.items():
            with self.subTest(label):
                self.cut_and_retry(pattern, nth)

    def test_at_each_row_start(self):
        # By default the rows that write to the system volume; SUVEL_ALL_POWER_CUTS=1 cuts at
        # every row (the unmount, check and mount between patching and extraction too).
        rows = self.ROWS if os.environ.get("SUVEL_ALL_POWER_CUTS") == "1" else self.WRITING
        for row in rows:
            with self.subTest(row):
                self.cut_and_retry(r"CHECKPOINT BEGIN: SUVEL:\[0x[0-9A-Fa-f]+\] %s\b" % row, 1)


def add_to_update_plist(r, entries):
    import plistlib
    import plistxml
    for path in ("/mnt2/Update.plist", "/mnt1/private/var/Zupkit/Update.plist"):
        with open(r.host(path), "rb") as f:
            plist = plistlib.load(f)
        plist.update(entries)
        with open(r.host(path), "wb") as f:
            plistxml.dump(plist, f)


if __name__ == "__main__":
    import skipmain
    skipmain.main()