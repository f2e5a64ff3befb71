"""joinpath and link against GNU ln: each case lays out the same small tree twice, runs our
program in one and GNU ln in the other with the same options and operands, and compares
the resulting file-system state (types, permissions, file contents, link texts and which
names share an inode, read with os.lstat and os.readlink). Cases that only this tool has
(F, h, the "link" personality, messages and prompts) check their expected state directly."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(os.environ.get("ORVANE_BUILD_DIR", "build/dev"))
JOINPATH = os.path.join(BUILD, "services", "link", "joinpath")
LINK = os.path.join(BUILD, "services", "link", "link")
LN = shutil.which("ln")


def layout(root):
    """The shared starting tree: files a and b, a long-named file, directories d and e (e
    holding a file a and an empty directory x), symbolic links ld -> d, la -> a, dangling."""
    os.makedirs(os.path.join(root, "d"))
    os.makedirs(os.path.join(root, "e", "x"))
    for name, text in (("a", "A\n"), ("b", "B\n"), ("e/a", "EA\n"), ("c", "C\n")):
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    os.symlink("d", os.path.join(root, "ld"))
    os.symlink("a", os.path.join(root, "la"))
    os.symlink("nowhere", os.path.join(root, "dangling"))


def snapshot(root):
    """Everything the tree holds, inode sharing given as the order of first appearance."""
    state, inodes = [], {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            ino = inodes.setdefault(st.st_ino, len(inodes))
            if os.path.islink(p):
                state.append((rel, "link", os.readlink(p)))
            elif os.path.isdir(p):
                state.append((rel, "dir", oct(st.st_mode & 0o7777)))
            else:
                with open(p, "rb") as f:
                    data = f.read()
                state.append((rel, "file", oct(st.st_mode & 0o7777), data, ino, st.st_nlink))
    return state


def run(prog, args, cwd, stdin=""):
    env = dict(os.environ)
    env.pop("ORVANE_ROOT", None)
    return subprocess.run([prog] + args, cwd=cwd, input=stdin, capture_output=True,
                          text=True, env=env, timeout=20)


# (options and operands, answer on standard input, whether the exit statuses must agree)
SHARED = [
    (["a", "n1"], "", True),
    (["-s", "a", "n1"], "", True),
    (["a", "d"], "", True),
    (["-s", "a", "d"], "", True),
    (["-s", "/x/a"], "", True),
    (["a"], "", False),  # in the current directory: exists already, both fail
    (["e/a"], "", True),
    (["a", "b"], "", True),
    (["-f", "a", "b"], "", True),
    (["-sf", "a", "b"], "", True),
    (["-s", "a", "ld"], "", True),
    (["-sn", "a", "ld"], "", True),
    (["-snf", "a", "ld"], "", True),
    (["-sf", "a", "ld"], "", True),
    (["-f", "a", "ld"], "", True),
    (["-nf", "a", "ld"], "", True),
    (["-sf", "d", "la"], "", True),
    (["-sf", "x", "dangling"], "", True),
    (["-s", "x", "dangling"], "", True),
    (["a", "b", "c", "d"], "", True),
    (["-s", "a", "b", "d"], "", True),
    (["-s", "a", "b", "ld"], "", True),
    (["-sn", "a", "b", "ld"], "", True),
    (["a", "b", "c"], "", True),  # last operand not a directory
    (["a", "b", "missing"], "", True),
    (["a", "missing", "d"], "", True),  # one source fails, the other is linked
    (["d", "n1"], "", True),  # hard link to a directory
    (["missing", "n1"], "", True),
    (["-s", "missing", "n1"], "", True),
    (["-i", "a", "b"], "y\n", True),
    (["-i", "a", "b"], "Yes please\n", True),
    (["-i", "a", "b"], "n\n", False),
    (["-i", "a", "b"], "\n", False),
    (["-i", "a", "b"], "", False),
    (["-si", "a", "b"], "y\n", True),
    (["-fi", "a", "b"], "n\n", False),  # the later of f and i wins: interactive
    (["-if", "a", "b"], "", True),  # force
    (["-v", "a", "n1"], "", True),
    (["-sv", "a", "d"], "", True),
    (["-sfv", "a", "b"], "", True),
    (["-s", "e/a", "d"], "", True),
    (["-s", "e/", "d"], "", True),
    (["-s", "--", "a", "n1"], "", True),
    (["-s", "a", "e"], "", False),  # e/a exists
    (["-sf", "a", "e"], "", True),
    (["-s", "-f", "x", "d"], "", True),
]


@unittest.skipUnless(LN, "GNU ln is not installed")
class AgainstGnuLn(unittest.TestCase):
    def test_shared_options(self):
        for args, answer, same_status in SHARED:
            with self.subTest(args=args, answer=answer), tempfile.TemporaryDirectory() as t:
                ours, theirs = os.path.join(t, "ours"), os.path.join(t, "theirs")
                layout(ours)
                layout(theirs)
                r1 = run(JOINPATH, args, ours, answer)
                r2 = run(LN, args, theirs, answer)
                self.assertEqual(snapshot(ours), snapshot(theirs),
                                 "ours: %r %r" % (r1.stdout, r1.stderr))
                if same_status:
                    self.assertEqual(r1.returncode, r2.returncode,
                                     "ours: %r / ln: %r" % (r1.stderr, r2.stderr))
                self.assertIn(r1.returncode, (0, 1))


class OwnBehaviour(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        layout(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def p(self, *parts):
        return os.path.join(self.root, *parts)

    def test_usage(self):
        usage = ("usage: joinpath [-Ffhinsv] source_file [target_file]\n"
                 "       joinpath [-Ffhinsv] source_file ... target_dir\n"
                 "       link source_file target_file\n")
        for prog, args in ((JOINPATH, []), (JOINPATH, ["-x", "a", "n1"]), (LINK, ["a"]),
                           (LINK, ["a", "b", "c"]), (LINK, ["-f", "a", "n1"]),
                           (LINK, ["-s", "a", "n1"]), (JOINPATH, ["a", "b", "c"])):
            with self.subTest(prog=prog, args=args):
                before = snapshot(self.root)
                r = run(prog, args, self.root)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.endswith(usage), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(snapshot(self.root), before)

    def test_link_personality(self):
        r = run(LINK, ["a", "n1"], self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.samefile(self.p("a"), self.p("n1")))
        self.assertFalse(os.path.islink(self.p("n1")))
        r = run(LINK, ["b", "d"], self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.samefile(self.p("b"), self.p("d", "b")))
        r = run(LINK, ["a", "b"], self.root)
        self.assertEqual((r.returncode, r.stderr), (1, "link: b: File exists\n"))
        r = run(LINK, ["--", "c", "n2"], self.root)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_messages(self):
        cases = [
            (["d", "n1"], "joinpath: d: Is a directory\n"),
            (["missing", "n1"], "joinpath: missing: No such file or directory\n"),
            (["a", "b"], "joinpath: b: File exists\n"),
            (["-sh", "a", "b", "ld"], "joinpath: ld: Not a directory\n"),
            (["a", "b", "missing"], "joinpath: missing: No such file or directory\n"),
            (["-s", "a", "nodir/x"], "joinpath: nodir/x: No such file or directory\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = run(JOINPATH, args, self.root)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (1, err, ""))

    def test_verbose_lines(self):
        r = run(JOINPATH, ["-v", "a", "n1"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "n1 => a\n"))
        r = run(JOINPATH, ["-sv", "a", "b", "d"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "d/a -> a\nd/b -> b\n"))
        r = run(JOINPATH, ["-sv", "/x/zz"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "./zz -> /x/zz\n"))
        self.assertEqual(os.readlink(self.p("zz")), "/x/zz")

    def test_prompt(self):
        r = run(JOINPATH, ["-i", "a", "b"], self.root, "nope\n")
        self.assertEqual((r.returncode, r.stderr), (1, "replace b? not replaced\n"))
        with open(self.p("b")) as f:
            self.assertEqual(f.read(), "B\n")
        r = run(JOINPATH, ["-fi", "a", "b"], self.root, "")
        self.assertEqual((r.returncode, r.stderr), (1, "replace b? not replaced\n"))
        r = run(JOINPATH, ["-iv", "a", "b"], self.root, "y\n")
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, "replace b? ", "b => a\n"))
        self.assertTrue(os.path.samefile(self.p("a"), self.p("b")))

    def test_remove_directory_flag(self):
        # F with s: the empty directory e/x is replaced (force is implied).
        r = run(JOINPATH, ["-sF", "x", "e"], self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(self.p("e", "x")), "x")
        # F without s is ignored: e/a exists, nothing is forced.
        r = run(JOINPATH, ["-F", "a", "e"], self.root)
        self.assertEqual((r.returncode, r.stderr), (1, "joinpath: e/a: File exists\n"))
        # F with i: asks first.
        os.makedirs(self.p("d", "y"))
        r = run(JOINPATH, ["-sFi", "y", "d"], self.root, "n\n")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(os.path.isdir(self.p("d", "y")))
        r = run(JOINPATH, ["-sFi", "y", "d"], self.root, "y\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(self.p("d", "y")), "y")
        # A directory that is not empty cannot be removed: reported for the target.
        os.makedirs(self.p("d", "z", "inner"))
        r = run(JOINPATH, ["-sF", "z", "d"], self.root)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "joinpath: d/z: Directory not empty\n"))

    def test_h_like_n(self):
        r = run(JOINPATH, ["-sh", "a", "ld"], self.root)
        self.assertEqual((r.returncode, r.stderr), (1, "joinpath: ld: File exists\n"))
        self.assertEqual(os.listdir(self.p("d")), [])
        r = run(JOINPATH, ["-shf", "a", "ld"], self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(self.p("ld")), "a")

    def test_names_too_long(self):
        long_dir = "d" + "/." * 400  # 801 bytes, a valid name of d
        src = "q" * 250
        with open(self.p(src), "w"):
            pass
        r = run(JOINPATH, ["-s", src, long_dir], self.root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "joinpath: %s: File name too long\n" % src)
        self.assertEqual(os.listdir(self.p("d")), [])
        huge = "x/" * 600  # the source alone does not fit
        r = run(JOINPATH, ["-s", huge, "d"], self.root)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "joinpath: %s: File name too long\n" % huge))
        # Several sources: the one that does not fit is skipped, the others are linked.
        r = run(JOINPATH, ["-s", "a", src, "b", long_dir], self.root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.p("d"))), ["a", "b"])

    def test_device_directory(self):
        # Absolute operands land in the device directory; a symbolic link keeps its text.
        env = dict(os.environ, ORVANE_ROOT=self.root)
        r = subprocess.run([JOINPATH, "-s", "/a", "/d"], cwd="/", env=env,
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(self.p("d", "a")), "/a")
        r = subprocess.run([LINK, "/b", "/d/b"], cwd="/", env=env,
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.samefile(self.p("b"), self.p("d", "b")))


if __name__ == "__main__":
    import skipmain
    skipmain.main(verbosity=2)