#!/usr/bin/python3
"""Mount maps end to end through `suvel-dev mountmap`: payloads made by the archive writer (and
by GNU cpio) compressed as "pbz", placed at offsets inside container files, listed in a
payload list, built into a map (with and without an index cache) and read back through the
file-system view against the archive's own extraction.
Usage: mountmap_e2e_test.py view|list|build|hostile
"""
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

import suveldrive
from suveldrive import TIMEOUT, check, failures, get, put, run


def make_tree(root, seed):
    rnd = random.Random(seed)
    files = {"empty": b"", "one": b"x", "etc/conf": b"key=value\n" * 30,
             "lib/big.bin": bytes(rnd.randrange(256) for _ in range(70000)) * 3,
             "lib/deep/er/file": b"deep " * 5000,
             "share/text": b"".join(b"line %d\n" % i for i in range(20000))}
    for rel, data in files.items():
        put(os.path.join(root, rel), data)
    os.symlink("etc/conf", os.path.join(root, "conf-link"))
    os.makedirs(os.path.join(root, "emptydir"))
    return files


def payload(tmp, src, codec, block=65536):
    kez = run(["archive", "create", "-f", "nodigest", src])
    assert kez.returncode == 0, kez.stderr
    r = run(["pbz", "-c", "-a", codec, "-b", str(block), "-t", "2"], stdin=kez.stdout)
    assert r.returncode == 0, r.stderr
    return r.stdout


def build(tmp, lines, name="map", extra=()):
    lst = os.path.join(tmp, name + ".list")
    put(lst, "".join(l + "\n" for l in lines).encode())
    out = os.path.join(tmp, name + ".pbmmap")
    r = run(["mountmap", "build", "-v", "1"] + list(extra) + [lst, out])
    return r, out


def listing(mp, mask=()):
    r = run(["mountmap", "ls", mp])
    rows = []
    for line in r.stdout.decode().splitlines():
        mode, size, mtime, rest = line.split(" ", 3)
        path = rest.split(" -> ")[0]
        rows.append((mode, size, "-" if path in mask else mtime, rest))
    return r.returncode, rows


def test_view(tmp):
    srcs, trees, pls = [], [], []
    for i, codec in enumerate(("lzfse", "zlib5", "lz4")):
        src = os.path.join(tmp, "src%d" % i)
        trees.append(make_tree(src, i))
        pls.append(payload(tmp, src, codec))
    # Payloads 0 and 1 inside one container file at offsets, payload 2 alone in its file.
    junk = b"J" * 777
    container = os.path.join(tmp, "container.bin")
    put(container, junk + pls[0] + b"gap" + pls[1] + b"trailing")
    put(os.path.join(tmp, "p2.pbz"), pls[2])
    lines = ['file="%s", path="/System/a", offset=%d, size=%d' % (container, len(junk), len(pls[0])),
             'file = "%s" , path = "/System/b/" , offset = %d , size = %d # second' %
             (container, len(junk) + len(pls[0]) + 3, len(pls[1])),
             '# a comment line', '',
             'file="%s", path="/Other"' % os.path.join(tmp, "p2.pbz")]
    r, mp = build(tmp, lines)
    check(r.returncode == 0, "build (%s)" % r.stderr[-400:])
    check(b"3 payloads" in r.stderr and b"bytes written in mount map string table" in r.stderr,
          "build statistics")
    size = os.path.getsize(mp)
    hdr = get(mp)[:24]
    P, B, E, S = struct.unpack("<IIII", hdr[8:24])
    check(hdr[:8] == b"PBMMAP10" and size == 24 + 8 * P + 20 * B + 46 * E + S, "map layout adds up")
    # Every file through the view equals the tree it came from, at both cache limits.
    for limit in ("0", str(64 << 20)):
        for root, tree in (("/System/a", trees[0]), ("/System/b", trees[1]), ("/Other", trees[2])):
            for rel, data in tree.items():
                c = run(["mountmap", "cat", "--cache-limit", limit, mp, root + "/" + rel])
                check(c.returncode == 0 and c.stdout == data,
                      "cat %s/%s (limit %s): %d of %d bytes" % (root, rel, limit, len(c.stdout), len(data)))
    # Tree shape: synthetic directories, links, modes and sizes.
    code, rows = listing(mp)
    paths = [row[3] for row in rows]
    check(code == 0 and paths[0] == "/" and "/System" in paths and "/System/b/lib/deep/er/file" in paths,
          "the tree lists the synthetic directories and the payloads")
    check("/Other/conf-link -> etc/conf" in paths, "symbolic links keep their targets")
    r = run(["mountmap", "stat", mp, "/System/a/lib/big.bin"])
    check(r.returncode == 0 and b"size=210000" in r.stdout and b"mode=0100" in r.stdout, "stat of a file")
    check(run(["mountmap", "stat", mp, "relative/path"]).returncode == 1, "a relative path finds nothing")
    check(run(["mountmap", "cat", mp, "/System/a/etc"]).returncode == 1, "a directory cannot be read")
    # A warm index cache gives the same map, but for the synthetic directories' times.
    cache = os.path.join(tmp, "cache")
    os.makedirs(cache)
    r1, m1 = build(tmp, lines, "cold", ["--cache", cache])
    check(r1.returncode == 0 and len([f for f in os.listdir(cache) if f.endswith(".index")]) == 3,
          "cold build writes one index per payload (%s)" % r1.stderr[-300:])
    check(not [f for f in os.listdir(cache) if f.endswith(".tmp")], "no temporary cache file is left")
    r2, m2 = build(tmp, lines, "warm", ["--cache", cache, "-v", "2"])
    check(r2.returncode == 0 and r2.stderr.count(b"In cache:") == 3, "warm build reads the cache")
    synthetic = {"/", "/System", "/System/a", "/System/b", "/Other"}
    check(listing(m1, synthetic) == listing(m2, synthetic) == listing(mp, synthetic),
          "cache and payload builds give the same tree")


def test_list(tmp):
    src = os.path.join(tmp, "src")
    make_tree(src, 9)
    pl = payload(tmp, src, "lzfse")
    f = os.path.join(tmp, "p.pbz")
    put(f, pl)
    put(os.path.join(tmp, "notpbz"), b"definitely not a payload")
    put(os.path.join(tmp, "badkey"), b"pbzQ" + b"\0" * 20)
    rows = [  # (lines, expected text or None for success)
        (['file="%s", path="/x"' % f], None),
        (['file="%s",path="/x",offset=0' % f], None),               # a number ends at the line's end
        (['file="%s", path="/x", size=%d' % (f, len(pl))], None),
        ([], None),                                                  # empty list: no payloads
        (['file="%s", path="/x", colour=3' % f], b"parse failed"),
        (['file=%s, path="/x"' % f], b"parse failed"),               # string key given a number
        (['file="%s", path="/x", offset="3"' % f], b"parse failed"),
        (['file="%s" path="/x"' % f], b"parse failed"),
        (['file="", path="/x"'], b"invalid file"),
        (['file="%s", path="/x"' % tmp], b"invalid file"),
        (['file="%s"' % f], b"missing path"),
        (['file="%s", path="/x", offset=%d' % (f, len(pl))], b"invalid offset"),
        (['file="%s", path="/x", size=11' % f], b"payload is too short"),
        (['file="%s", path="/x"' % os.path.join(tmp, "notpbz")], b"invalid payload format"),
        (['file="%s", path="/x"' % os.path.join(tmp, "badkey")], b"invalid decoder key: Q"),
        (['file="%s", path="/x", size=12' % f], None),              # 12 bytes: no blocks
        (['file="%s", path="/x", size=%d' % (f, len(pl) - 5)], b"reading index from payload"),
        (['file="%s' % f, 'file="%s", path="/x"' % f], b"invalid file"),  # cut inside a quoted value
    ]
    for i, (lines, want) in enumerate(rows):
        r, _ = build(tmp, lines, "row%d" % i)
        if want is None:
            check(r.returncode == 0, "list row %d succeeds (%s)" % (i, r.stderr[-300:]))
        else:
            check(r.returncode == 1 and want in r.stderr, "list row %d: %r (%s)" % (i, want, r.stderr[-300:]))
    # A 4096-character line is refused; trailing slashes; prune.
    r, _ = build(tmp, ['file="%s", path="/x"%s' % (f, " " * 4100)], "long")
    check(r.returncode == 1 and b"parsing line" in r.stderr, "a line over 4095 characters")
    # Entry paths are relative to the archived directory ("lib/deep/er/file").
    for prune, want, gone in ((0, "/top/lib/deep/er/file", None), (1, "/top/deep/er/file", "/top/one"),
                              (4, None, "/top/er")):
        r, mp = build(tmp, ['file="%s", path="/top/", prune=%d' % (f, prune)], "prune%d" % prune)
        paths = [row[3] for row in listing(mp)[1]] if r.returncode == 0 else []
        check(r.returncode == 0 and (want is None or want in paths) and gone not in paths,
              "prune %d installs %s (%s)" % (prune, want, paths[:6]))
    r, mp = build(tmp, ['file="%s", path="/"' % f], "slash")
    check(r.returncode == 0 and "/lib/deep/er/file" in [row[3] for row in listing(mp)[1]],
          "a payload installed at / keeps its single slash")


def test_build(tmp):
    a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
    put(os.path.join(a, "same"), b"from the first payload")
    put(os.path.join(b, "same"), b"second")
    put(os.path.join(b, "only-b"), b"b")
    pa, pb = (os.path.join(tmp, n) for n in ("a.pbz", "b.pbz"))
    put(pa, payload(tmp, a, "zlib5"))
    put(pb, payload(tmp, b, "lzfse"))
    r, mp = build(tmp, ['file="%s", path="/m"' % pa, 'file="%s", path="/m"' % pb],
                  extra=["-v", "2"])
    c = run(["mountmap", "cat", mp, "/m/same"])
    check(r.returncode == 0 and c.stdout == b"from the first payload", "the earlier payload wins")
    check(b"different sizes: /m/same" in r.stderr and b"duplicates removed" in r.stderr,
          "duplicate sizes are reported")
    # GNU cpio archives: one without its parent directories, one with a FIFO, one hard link.
    def cpio(names, cwd):
        r = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input="\n".join(names).encode(),
                           cwd=cwd, stdout=subprocess.PIPE, timeout=TIMEOUT)
        return run(["pbz", "-c", "-a", "zlib5"], stdin=r.stdout).stdout
    c = os.path.join(tmp, "c")
    put(os.path.join(c, "dir/sub/file"), b"payload data")
    os.mkfifo(os.path.join(c, "fifo"))
    for name, names, want in (("orphan", ["dir/sub/file"], b"failed to find parent entry"),
                              ("fifo", ["fifo"], b"invalid entry type: /z/fifo (P)")):
        p = os.path.join(tmp, name + ".pbz")
        put(p, cpio(names, c))
        r, _ = build(tmp, ['file="%s", path="/z"' % p], name)
        check(r.returncode == 1 and want in r.stderr, "%s: %r (%s)" % (name, want, r.stderr[-300:]))
    # A hard link is an entry of mode 0; with -v 3 the same map fails with "invalid mode".
    h = os.path.join(tmp, "h")
    put(os.path.join(h, "f"), b"linked")
    os.link(os.path.join(h, "f"), os.path.join(h, "g"))
    ph = os.path.join(tmp, "h.pbz")
    put(ph, payload(tmp, h, "lzfse"))
    r, mp = build(tmp, ['file="%s", path="/h"' % ph], "hard")
    modes = {row[3]: row[0] for row in listing(mp)[1]} if r.returncode == 0 else {}
    check(sorted(v for k, v in modes.items() if k in ("/h/f", "/h/g")) == ["000000", "100644"],
          "one hard link entry of mode 0: %s" % modes)
    r, _ = build(tmp, ['file="%s", path="/h"' % ph], "hard3", ["-v", "3"])
    check(r.returncode == 1 and b"invalid mode" in r.stderr, "hard link with -v 3: invalid mode")


def test_hostile(tmp):
    src = os.path.join(tmp, "src")
    make_tree(src, 4)
    p = os.path.join(tmp, "p.pbz")
    put(p, payload(tmp, src, "lzfse"))
    r, mp = build(tmp, ['file="%s", path="/x"' % p])
    assert r.returncode == 0, r.stderr
    good = get(mp)
    P, B, E, S = struct.unpack("<IIII", good[8:24])
    etab = 24 + 8 * P + 20 * B

    def patched(off, fmt, value):
        d = bytearray(good)
        struct.pack_into(fmt, d, off, value)
        return bytes(d)

    rows = [
        ("longer", good + b"\0", b"size mismatch in mountMap"),
        ("shorter", good[:-1], b"size mismatch in mountMap"),
        ("short header", good[:10], b"shorter than its header"),
        ("magic", b"X" + good[1:], b"invalid mountMap magic"),
        ("no payloads", patched(8, "<I", 0)[:24] + good[24:], b"size mismatch"),
        ("counts overflow", patched(16, "<I", 0xFFFFFFFF), b"size mismatch"),
        ("payload name", patched(24, "<I", S + 5), b"invalid payload name"),
        ("decoder key", patched(28, "<I", ord("Q")), b"couldn't identify decoder for payload 0"),
        ("block payload", patched(24 + 8 * P, "<I", 7), b"invalid block"),
        ("block raw size", patched(24 + 8 * P + 16, "<I", 0x80000000), b"invalid block"),
        ("block payload size", patched(24 + 8 * P + 12, "<I", 0x7fffffff), b"invalid block"),
        ("entry name", patched(etab + 46, "<I", S), b"invalid entry name"),
        ("entry parent", patched(etab + 46 * 2 + 34, "<I", E + 3), b"invalid parent"),
        ("entry child", patched(etab + 38, "<I", E), b"invalid child"),
        ("entry sibling loop", patched(etab + 46 * 2 + 42, "<I", 1), b"invalid sibling"),
    ]
    # The largest file: its block offset, and its first block beyond the table.
    code, listed = listing(mp)
    big = max(range(len(listed)), key=lambda i: int(listed[i][1]))
    rows += [("first block", patched(etab + 46 * big + 8, "<I", B), b"invalid file data"),
             ("block offset", patched(etab + 46 * big + 12, "<I", 1 << 30), b"invalid file data"),
             ("file size", patched(etab + 46 * big + 16, "<Q", 1 << 40), b"invalid file data")]
    for name, data, want in rows:
        bad = os.path.join(tmp, "bad.pbmmap")
        put(bad, data)
        r = run(["mountmap", "ls", bad])
        check(r.returncode == 1 and want in r.stderr and not r.stdout,
              "hostile map %s: refused with %r (%s)" % (name, want, r.stderr[-200:]))


if __name__ == "__main__":
    suveldrive.main({"view": test_view, "list": test_list, "build": test_build, "hostile": test_hostile}, "mountmap_test.")
