#!/usr/bin/python3
"""End-to-end tests of the archive library through suvel-dev.

peers:   a test tree archived by cpio(1) and bsdtar(1) in 'odc' and 'newc', raw and through
         gzip, bzip2, xz and "pbz": our extraction equals `cpio -idm` of the same archive.
kez:     directory -> KEZ archive -> "pbz" -> extraction reproduces the tree (times to the
         microsecond, hard links, extended attributes), the archive is byte-identical for 1 to
         15 threads, and CKS, SH1, SH2 equal cksum(1), sha1sum(1), sha256sum(1); the older
         writer's output reads back.
hostile: archives that try to escape the destination or claim huge sizes fail clearly, in
         bounded time, and write nothing outside the destination.
index:   the index of GNU cpio 'newc' archives (raw and gzip) and of a KEZ archive with an
         archive UUID, read by a parser of this script: YEO + YES = next YEO, and the bytes at
         YDO of the decoded stream are the file's data.
search:  suvel-dev search over GNU cpio 'newc' and KEZ archives reports exactly what a scan
         of this script for overlapping matches over the raw entries finds (header at -1).
qit:     archive -> `qit gen` -> `qit ls`/`qit check` through the Qit reader: every entry of
         find(1) but FIFOs and sockets, with mode, owner, size and the cksum(1) CRC; 600
         files give two leaf pages and one inner page; a sparse 4 GiB file is in "Size64"; a
         triple is one cluster.
sort:    `cpio-sort` of GNU cpio 'odc' and 'newc' archives in walk order: listed in byte order
         by `cpio -t` and `bsdtar -tvf`, extracts (cpio -idm) to the same tree, keeps the
         input's length and renumbers inodes densely, names of one file sharing one.
Usage: archive_e2e_test.py peers|kez|hostile|index|search|qit|sort
"""
import hashlib
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

import suveldrive
from suveldrive import TIMEOUT, TOOL, check, failures

ROOT = os.geteuid() == 0


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT, **kw)


def tool(args, data=None, stdin=None, timeout=TIMEOUT):
    return subprocess.run([TOOL] + args, input=data, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def make_tree(top, big=50 << 20, xattrs=True, deep=1000, wide_dev=False):
    os.makedirs(top)
    rng = random.Random(23)
    with open(os.path.join(top, "empty"), "wb"):
        pass
    with open(os.path.join(top, "small.txt"), "wb") as f:
        f.write(b"hello archive\n")
    with open(os.path.join(top, "random.bin"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(300000)))
    block = bytes(rng.getrandbits(8) for _ in range(4096)) + b"pattern" * 1000
    with open(os.path.join(top, "big.bin"), "wb") as f:
        left = big
        while left > 0:
            f.write(block[:left])
            left -= len(block[:left])
    # A path of `deep` bytes.
    d = top
    rel = ""
    while len(rel) < deep - 100:
        part = "d" * 98
        rel = os.path.join(rel, part) if rel else part
    os.makedirs(os.path.join(top, rel))
    name = "f" * (deep - len(rel) - 1)
    with open(os.path.join(top, rel, name), "wb") as f:
        f.write(b"deep\n")
    os.makedirs(os.path.join(top, "sub/inner"))
    with open(os.path.join(top, "sub/inner/data"), "wb") as f:
        f.write(b"x" * 5000)
    os.symlink("../small.txt", os.path.join(top, "sub/rel-link"))
    os.symlink("/nonexistent/target", os.path.join(top, "sub/abs-link"))
    os.makedirs(os.path.join(top, "links"))
    with open(os.path.join(top, "links/one"), "wb") as f:
        f.write(b"linked data " * 100)
    os.link(os.path.join(top, "links/one"), os.path.join(top, "links/two"))
    os.link(os.path.join(top, "links/one"), os.path.join(top, "links/three"))
    os.mkfifo(os.path.join(top, "sub/fifo"), 0o640)
    if xattrs:
        os.setxattr(os.path.join(top, "small.txt"), "user.test.tag", b"value-1")
        os.setxattr(os.path.join(top, "sub"), "user.dir.tag", b"d" * 300)
        # A listing of names longer than the writer's first, small listing call takes.
        many = os.path.join(top, "many-attrs")
        with open(many, "wb") as f:
            f.write(b"attributes")
        for i in range(40):
            os.setxattr(many, "user.an-attribute-with-a-long-name-%03d" % i, b"%d" % i)
    os.chmod(os.path.join(top, "random.bin"), 0o600)
    if ROOT:
        os.makedirs(os.path.join(top, "dev"))
        os.mknod(os.path.join(top, "dev/null2"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(os.path.join(top, "dev/loop200"), 0o660 | stat.S_IFBLK, os.makedev(7, 200))
        if wide_dev:
            # A major above 255 (as NVMe disks have): 'newc' stores it apart, 'odc' in one
            # number; KEZ's 32-bit DEV field holds 8 bits of major, so only cpio gets it.
            os.mknod(os.path.join(top, "dev/wide"), 0o660 | stat.S_IFBLK, os.makedev(259, 5))
        with open(os.path.join(top, "suid"), "wb") as f:
            f.write(b"#!/bin/sh\n")
        os.chmod(os.path.join(top, "suid"), 0o4755)
        os.chown(os.path.join(top, "suid"), 1234, 5678)
        os.lchown(os.path.join(top, "sub/rel-link"), 4321, 8765)
        os.chown(os.path.join(top, "sub/inner"), 99, 98)
    t = 1600000000
    for dirpath, dirs, files in os.walk(top, topdown=False):
        for n in files + dirs:
            p = os.path.join(dirpath, n)
            t += 7
            os.utime(p, ns=(t * 10**9 + 123456789, t * 10**9 + 123456789),
                     follow_symlinks=False)
    os.utime(top, ns=(t * 10**9, t * 10**9))


def listing(top, skip=(), dir_times=True):
    out = sh("cd '%s' && find . -printf '%%p %%y %%m %%u %%g %%T@\\n' | LC_ALL=C sort" % top)
    lines = out.stdout.decode().splitlines()
    if not dir_times:
        # cpio -idm leaves a directory with the time of the last entry made inside it and
        # a symbolic link with the time it was made; those times are checked against the
        # source instead.
        lines = [l.rsplit(" ", 1)[0] if l.rsplit(" ", 5)[1] in "dl" else l for l in lines]
    return [l for l in lines if not any(l.startswith(s) for s in skip)]


def diff_r(a, b, excl):
    """diff -r, where two special files of the same kind count as equal (diff cannot look
    inside them; their kind, mode and owner are in the find listing)."""
    d = sh("diff -r --no-dereference %s '%s' '%s'" % (excl, a, b))
    bad = []
    for line in d.stdout.decode().splitlines() + d.stderr.decode().splitlines():
        words = line.split(" while file ")
        if len(words) == 2 and line.startswith("File "):
            k1 = words[0].split(" is a ", 1)[-1]
            k2 = words[1].split(" is a ", 1)[-1]
            if k1 == k2:
                continue
        if line.strip():
            bad.append(line)
    return bad


def same_trees(a, b, what, skip_links=True):
    skip = ("./links/",) if skip_links else ()
    excl = "-x links" if skip_links else ""
    bad = diff_r(a, b, excl)
    check(not bad, "%s: diff -r: %s" % (what, bad[:5]))
    la, lb = listing(a, skip, False), listing(b, skip, False)
    if la != lb:
        short = lambda x: x if len(x) < 120 else "..." + x[-100:]
        diff = ([short(x) for x in la if x not in lb][:6] + ["--"] +
                [short(x) for x in lb if x not in la][:6])
        check(False, "%s: find listing differs: %s" % (what, diff))


def check_links(top, what):
    """The three names of the tree's hard-link group are one file holding the data."""
    data = b"linked data " * 100
    seen, inodes = [], set()
    for n in ("one", "two", "three"):
        p = os.path.join(top, "links", n)
        with open(p, "rb") as f:
            seen.append(f.read())
        inodes.add(os.lstat(p).st_ino)
    check(all(s == data for s in seen) and len(inodes) == 1,
          "%s: hard-link names are one file with the data: %s bytes, %d inodes"
          % (what, [len(s) for s in seen], len(inodes)))


def device_numbers(top):
    out = {}
    for dirpath, dirs, files in os.walk(top):
        for n in files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                out[os.path.relpath(p, top)] = (stat.S_IFMT(st.st_mode), os.major(st.st_rdev),
                                                os.minor(st.st_rdev))
    return out


# --- peers -----------------------------------------------------------------------------------

def peers(tmp):
    src = os.path.join(tmp, "src")
    make_tree(src, xattrs=False, wide_dev=True)
    writers = {
        "cpio-odc": "cd '%s' && find . | LC_ALL=C sort | cpio -o -H odc --quiet" % src,
        "cpio-newc": "cd '%s' && find . | LC_ALL=C sort | cpio -o -H newc --quiet" % src,
        "bsdtar-odc": "cd '%s' && bsdtar -cf - --format cpio ." % src,
        "bsdtar-newc": "cd '%s' && bsdtar -cf - --format newc ." % src,
    }
    compressors = {"raw": "cat", "gzip": "gzip -1", "bzip2": "bzip2 -1", "xz": "xz -0 -T1",
                   "pbz": TOOL + " pbz -c -t 4"}
    for wname, wcmd in writers.items():
        arc = os.path.join(tmp, wname + ".cpio")
        r = sh(wcmd + " > '%s'" % arc)
        check(r.returncode == 0, "%s: writer failed: %s" % (wname, r.stderr[:300]))
        ref = os.path.join(tmp, wname + ".ref")
        os.makedirs(ref)
        r = sh("cd '%s' && cpio -idm --quiet < '%s'" % (ref, arc))
        check(r.returncode == 0, "%s: cpio -idm failed: %s" % (wname, r.stderr[:300]))
        # Both peers read the archive's links and devices alike: the oracles of ours.
        ref2 = os.path.join(tmp, wname + ".bsdtar")
        os.makedirs(ref2)
        r = sh("cd '%s' && bsdtar -xpf '%s'" % (ref2, arc))
        check(r.returncode == 0, "%s: bsdtar -x failed: %s" % (wname, r.stderr[:300]))
        check_links(ref, wname + " by cpio -idm")
        check_links(ref2, wname + " by bsdtar -x")
        devices = device_numbers(ref)
        check(device_numbers(ref2) == devices, "%s: the peers disagree on devices" % wname)
        if ROOT:
            check(devices == device_numbers(src), "%s: the peers' devices %s" % (wname, devices))
        shutil.rmtree(ref2)
        comps = compressors if wname == "cpio-newc" else {"raw": "cat", "pbz": compressors["pbz"]}
        for cname, ccmd in comps.items():
            what = "%s/%s" % (wname, cname)
            packed = arc + "." + cname
            r = sh("%s < '%s' > '%s'" % (ccmd, arc, packed))
            check(r.returncode == 0, "%s: compressor failed" % what)
            out = os.path.join(tmp, "%s.%s.out" % (wname, cname))
            os.makedirs(out)
            r = tool(["archive", "extract", "-t", "3", out, packed])
            check(r.returncode == 0, "%s: extraction failed: %s" % (what, r.stderr.decode()[-500:]))
            same_trees(ref, out, what)
            for rel in ("sub", "sub/inner", "links", "sub/rel-link", "sub/abs-link"):
                check(os.lstat(os.path.join(out, rel)).st_mtime_ns // 10**9 ==
                      os.lstat(os.path.join(src, rel)).st_mtime_ns // 10**9,
                      "%s: time of %s" % (what, rel))
            check_links(out, what)
            if ROOT:
                got = device_numbers(out)
                check(got == devices, "%s: devices %s, the peers %s" % (what, got, devices))
            shutil.rmtree(out)
        shutil.rmtree(ref)


# --- kez ---------------------------------------------------------------------------------------

def tree_state(top):
    """Everything extraction must reproduce, per relative path."""
    state = {}
    inodes = {}
    for dirpath, dirs, files in os.walk(top):
        for n in sorted(dirs + files):
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, top)
            st = os.lstat(p)
            entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                     st.st_mtime_ns // 1000]
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    entry.append(hashlib.sha256(f.read()).hexdigest())
                inodes.setdefault(st.st_ino, []).append(rel)
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(p))
            if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                entry.append(st.st_rdev)
            if stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
                entry.append(sorted((a, os.getxattr(p, a)) for a in os.listxattr(p)))
            state[rel] = entry
    groups = sorted(sorted(v) for v in inodes.values() if len(v) > 1)
    return state, groups


def kez(tmp):
    src = os.path.join(tmp, "src")
    # The writer's paths include the directory archived: at most 1023 bytes in all.
    make_tree(src, big=8 << 20, deep=1000 - len(src) - 2)
    first = None
    for t in range(1, 16):
        r = tool(["archive", "create", "-t", str(t), src])
        check(r.returncode == 0, "create -t %d failed: %s" % (t, r.stderr[-300:]))
        if first is None:
            first = r.stdout
        else:
            check(r.stdout == first, "archive with %d threads differs" % t)
    # Inside a device directory the tree is named as the device sees it, absolute or
    # relative, and archives to the same bytes; a link out of the directory is refused.
    dev = dict(os.environ, ORVANE_ROOT=tmp)
    for args, cwd in ((["/src"], None), (["src"], tmp), (["/./src/"], None)):
        r = subprocess.run([TOOL, "archive", "create"] + args, env=dev, cwd=cwd,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        check(r.returncode == 0 and r.stdout == first,
              "create %s in a device directory: %d %s" % (args, r.returncode, r.stderr[-300:]))
    os.symlink(os.path.dirname(tmp), os.path.join(tmp, "outside"))
    r = subprocess.run([TOOL, "archive", "create", "/outside"], env=dev, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=TIMEOUT)
    check(r.returncode != 0 and b"outside the device directory" in r.stderr,
          "a root outside the device directory: %d %s" % (r.returncode, r.stderr[-300:]))
    os.unlink(os.path.join(tmp, "outside"))
    raw = os.path.join(tmp, "tree.kez")
    with open(raw, "wb") as f:
        f.write(first)
    pbz = raw + ".pbz"
    r = sh("%s pbz -c -t 4 < '%s' > '%s'" % (TOOL, raw, pbz))
    check(r.returncode == 0, "pbz -c failed")
    want = tree_state(src)
    for t in (1, 4, 15):
        out = os.path.join(tmp, "out%d" % t)
        os.makedirs(out)
        os.utime(out, ns=(os.stat(src).st_mtime_ns,) * 2)
        r = tool(["archive", "extract", "-t", str(t), out, pbz])
        check(r.returncode == 0, "extract -t %d failed: %s" % (t, r.stderr[-500:]))
        got = tree_state(out)
        if got != want:
            diff = [(k, want[0].get(k), got[0].get(k)) for k in sorted(set(want[0]) | set(got[0]))
                    if want[0].get(k) != got[0].get(k)]
            check(got[1] == want[1] and not diff, "kez round trip (%d threads): %s %s"
                  % (t, diff[:4], (want[1], got[1])))
        shutil.rmtree(out)
    # Digests in the headers against the standard tools.
    r = tool(["archive", "list", pbz])
    check(r.returncode == 0, "list failed")
    digests = 0
    for line in r.stdout.decode().splitlines():
        parts = line.split(" ")
        if parts[0] != "F":
            continue
        path = os.path.join(src, parts[6])
        cks = sh("cksum '%s'" % path).stdout.split()[0].decode()
        sha1 = sh("sha1sum '%s'" % path).stdout.split()[0].decode()
        sha2 = sh("sha256sum '%s'" % path).stdout.split()[0].decode()
        fields = dict(p.split("=", 1) for p in parts[7:] if "=" in p)
        check(fields.get("cks") == cks and fields.get("sh1") == sha1 and fields.get("sh2") == sha2,
              "digests of %s: %s vs %s %s %s" % (parts[6], fields, cks, sha1, sha2))
        digests += 1
    check(digests >= 8, "digests listed for %d files" % digests)
    # The older writer's output reads back through the reader.
    old = os.path.join(tmp, "tree.old")
    r = sh("%s archive create --old -a lzfse -t 3 '%s' > '%s'" % (TOOL, src, old))
    check(r.returncode == 0, "old writer failed: %s" % r.stderr[-300:])
    out = os.path.join(tmp, "old-out")
    os.makedirs(out)
    r = tool(["archive", "extract", out, old])
    check(r.returncode == 0, "old archive extraction failed: %s" % r.stderr[-300:])
    for rel in ("big.bin", "small.txt", "links/two", "sub/inner/data"):
        with open(os.path.join(src, rel), "rb") as a, open(os.path.join(out, rel), "rb") as b:
            check(a.read() == b.read(), "old writer: %s differs" % rel)
    check(os.readlink(os.path.join(out, "sub/rel-link")) == "../small.txt", "old writer: link")
    check(os.stat(os.path.join(out, "links/one")).st_ino ==
          os.stat(os.path.join(out, "links/three")).st_ino, "old writer: hard links")


# --- hostile -----------------------------------------------------------------------------------

def newc(name, mode, data=b"", namesize=None, filesize=None):
    nb = name.encode() if isinstance(name, str) else name
    ns = len(nb) + 1 if namesize is None else namesize
    fs = len(data) if filesize is None else filesize
    h = b"070701" + b"".join(b"%08X" % v for v in (1, mode, 0, 0, 1, 1000, fs, 0, 0, 0, 0, ns, 0))
    s = h + nb + b"\0"
    s += b"\0" * (-len(s) % 4)
    s += data
    s += b"\0" * (-len(s) % 4)
    return s


TRAILER = newc("TRAILER!!!", 0)


def kez_entry(typ, path, link=None, dat=None, xat=None):
    def pfield(key, v):
        v = v.encode()
        return key + b"P" + struct.pack("<H", len(v)) + v
    f = b"TYP1" + typ
    f += pfield(b"PAT", path)
    if link is not None:
        f += pfield(b"LNK", link)
    payload = b""
    if dat is not None:
        f += b"DATB" + struct.pack("<I", len(dat))
        payload += dat
    if xat is not None:
        f += b"XATB" + struct.pack("<I", len(xat))
        payload += xat
    return b"KEZ1" + struct.pack("<H", 6 + len(f)) + f + payload


def hostile(tmp):
    def run_case(name, data, expect_files=(), absent=(), timeout=TIMEOUT):
        outer = os.path.join(tmp, name)
        dst = os.path.join(outer, "target")
        os.makedirs(dst)
        arc = os.path.join(outer, "a.bin")
        with open(arc, "wb") as f:
            f.write(data)
        r = tool(["archive", "extract", dst, arc], timeout=timeout)
        check(r.returncode != 0, "%s: reported success" % name)
        check(b"status 0x" in r.stderr, "%s: no status: %s" % (name, r.stderr[-300:]))
        for rel, content in expect_files:
            p = os.path.join(dst, rel)
            ok = os.path.isfile(p) and not os.path.islink(p) and open(p, "rb").read() == content
            check(ok, "%s: %s not extracted" % (name, rel))
        for p in absent:
            check(not os.path.lexists(os.path.join(outer, p)), "%s: %s written" % (name, p))
        outside = sorted(os.listdir(outer))
        check(outside == ["a.bin", "target"], "%s: written outside: %s" % (name, outside))
        return r

    # Entries without a file type (KEZ headers of 6 bytes with no fields, a 'newc' mode
    # without type bits) are refused, and the extraction ends: no worker is left waiting.
    for name, data in (("kez-no-type", (b"KEZ1" + struct.pack("<H", 6)) * 4),
                       ("newc-no-type", newc("notype", 0o644) + TRAILER),
                       ("newc-no-type-then-file", newc("notype", 0o644) + newc("after", 0o100644, b"ok")
                        + TRAILER)):
        try:
            run_case(name, data, [("after", b"ok")] if "then" in name else (), timeout=60)
        except subprocess.TimeoutExpired:
            check(False, "%s: extraction hangs" % name)
    run_case("dotdot", newc("../x", 0o100644, b"evil") + newc("a/../../x", 0o100644, b"evil") +
             newc("ok", 0o100644, b"fine") + TRAILER, [("ok", b"fine")], ["x"])
    r = run_case("hardlink", kez_entry(b"F", "keep", dat=b"kept") +
                 kez_entry(b"H", "hl", link="../../x"), [("keep", b"kept")])
    check(b"../../x" in r.stderr, "hardlink: status does not name the entry")
    abs_dir = os.path.join(tmp, "abs")
    dst = os.path.join(abs_dir, "target")
    os.makedirs(dst)
    r = tool(["archive", "extract", dst], data=newc("/etc/x", 0o100644, b"abs") + TRAILER)
    check(r.returncode == 0 and open(os.path.join(dst, "etc/x"), "rb").read() == b"abs",
          "absolute path not placed below the target")
    for tgt in ("/", "../.."):
        run_case("symlink-" + tgt.replace("/", "s").replace(".", "d"),
                 newc("d", 0o120777, tgt.encode()) + newc("d/x", 0o100644, b"through") +
                 newc("after", 0o100644, b"ok") + TRAILER, [("after", b"ok")])
    run_case("namesize", newc("n", 0o100644, b"", namesize=0xFFFFFFFF) + TRAILER)
    run_case("filesize", newc("f", 0o100644, b"0123456789", filesize=0xFFFFFFFF)[:140])
    run_case("longname", newc("n" * 1100, 0o100644, b"x") + TRAILER)
    run_case("longlink", newc("l", 0o120777, b"t" * 1100) + TRAILER)
    r = run_case("cut", newc("whole", 0o100644, b"w") + newc("cutfile", 0o100644, b"c" * 5000)[:3000])
    check(b"cutfile" in r.stderr, "cut: failure does not name the entry")
    big = struct.pack("<I", (1 << 20) + 64) + b"user.big\0" + b"v" * ((1 << 20) + 64 - 13)
    novalue = struct.pack("<I", 4 + 5) + b"name\0"
    good = struct.pack("<I", 4 + 5 + 2) + b"good\0ok"
    for name, xat in (("xat-big", big), ("xat-novalue", novalue)):
        run_case(name, kez_entry(b"F", "f", dat=b"data", xat=xat + good) +
                 kez_entry(b"F", "next", dat=b"next"), [("f", b"data"), ("next", b"next")])


# --- index -----------------------------------------------------------------------------------

WIDTHS = {"*": 0, "1": 1, "2": 2, "4": 4, "8": 8, "A": 2, "B": 4, "C": 8, "F": 4, "G": 20,
          "H": 32, "S": 8, "T": 12}


def parse_kez(data):
    """Entries of a KEZ archive: a list of (fields dict, payload bytes)."""
    out, pos = [], 0
    while pos < len(data):
        assert data[pos:pos + 4] == b"KEZ1", "bad magic at %d" % pos
        size = struct.unpack_from("<H", data, pos + 4)[0]
        end, q, fields, blobs = pos + size, pos + 6, {}, 0
        while q < end:
            key, st = data[q:q + 3].decode(), chr(data[q + 3])
            q += 4
            if st == "P":
                n = struct.unpack_from("<H", data, q)[0]
                fields[key] = data[q + 2:q + 2 + n].decode()
                q += 2 + n
                continue
            w = WIDTHS[st]
            raw = data[q:q + w]
            q += w
            if st in "1248ABC":
                v = int.from_bytes(raw, "little")
                fields[key] = v
                if st in "ABC":
                    blobs += v
            elif st == "T":
                fields[key] = struct.unpack("<QI", raw)
            else:
                fields[key] = raw
        out.append((fields, data[end:end + blobs]))
        pos = end + blobs
    return out


def index(tmp):
    src = os.path.join(tmp, "src")
    make_tree(src, big=3 << 20, xattrs=False)
    arc = os.path.join(tmp, "a.cpio")
    r = sh("cd '%s' && find . | LC_ALL=C sort | cpio -o -H newc --quiet > '%s'" % (src, arc))
    check(r.returncode == 0, "cpio failed")
    raw = open(arc, "rb").read()
    sh("gzip -1 -k '%s'" % arc)
    for name in (arc, arc + ".gz"):
        r = tool(["index", name])
        check(r.returncode == 0, "index of %s failed: %s" % (name, r.stderr[-300:]))
        entries = parse_kez(r.stdout)
        check(entries[0][0].get("TYP") == ord("M") and entries[0][1] == b" TYP PAT UID GID MOD MTM SIZ YEO YES YDO",
              "index metadata entry: %s" % (entries[0],))
        rest = [e[0] for e in entries[1:]]
        check(len(rest) > 20 and rest[0]["YEO"] == 0, "index entries: %d" % len(rest))
        for a, b in zip(rest, rest[1:]):
            check(a["YEO"] + a["YES"] == b["YEO"], "YEO + YES of %s" % a.get("PAT"))
        last = rest[-1]
        # The trailer follows the last entry.
        check(raw[last["YEO"] + last["YES"]:].startswith(b"070701"), "trailer after the last entry")
        files = 0
        for f in rest:
            if f.get("TYP") != ord("F"):
                check("YDO" not in f, "YDO on %s" % f.get("PAT"))
                continue
            data = open(os.path.join(src, f["PAT"]), "rb").read()
            if f["SIZ"] == 0:
                continue
            files += 1
            check(raw[f["YDO"]:f["YDO"] + f["SIZ"]] == data, "bytes at YDO of %s" % f["PAT"])
        check(files >= 5, "files with data: %d" % files)
    # A KEZ archive that starts with a metadata entry holding its UUID.
    uuid = bytes(range(16))
    meta = b"KEZ1" + struct.pack("<H", 6 + 5 + 6) + b"TYP1M" + b"YUUA" + struct.pack("<H", 16) + uuid
    body = kez_entry(b"F", "file", dat=b"0123456789")
    r = tool(["index"], data=meta + body)
    check(r.returncode == 0, "index of KEZ input failed")
    entries = parse_kez(r.stdout)
    check(len(entries) == 2 and entries[0][1] == b" TYP PAT UID GID MOD MTM SIZ YEO YES YDO" + uuid,
          "metadata entry with YUU: %s" % (entries[:1],))
    f = entries[1][0]
    check((f["YEO"], f["YES"], f["YDO"]) == (len(meta), len(body), len(meta) + len(body) - 10),
          "KEZ offsets: %s" % (f,))
    bad = b"KEZ1" + struct.pack("<H", 6 + 5 + 6) + b"TYP1M" + b"YUUA" + struct.pack("<H", 17) + uuid + b"x"
    r = tool(["index"], data=bad + body)
    check(r.returncode != 0 and b"Indexing reported errors" in r.stderr, "YUU of 17 bytes accepted")


# --- search ----------------------------------------------------------------------------------

def newc_entries(raw):
    """(path, header bytes, data bytes) of each entry of a 'newc' archive, as the reader
    assembles them: the fixed header and name (and a link's target) as header, the file data
    as payload."""
    out, pos = [], 0
    while True:
        h = raw[pos:pos + 110]
        mode, fs, ns = int(h[14:22], 16), int(h[54:62], 16), int(h[94:102], 16)
        name = raw[pos + 110:pos + 110 + ns - 1].decode()
        if name == "TRAILER!!!":
            return out
        name_end = pos + 110 + ns
        data_at = name_end + (-(name_end - pos) % 4)
        kind = mode & 0o170000
        if kind == 0o120000:
            out.append((name, raw[pos:data_at + fs], b""))
        else:
            out.append((name, raw[pos:name_end], raw[data_at:data_at + fs] if kind == 0o100000 else b""))
        end = data_at + fs
        pos = end + (-(end - pos) % 4)


def scan(entries, patterns, ignore_case):
    found = []
    for name, head, data in entries:
        buf = head + data
        if ignore_case:
            buf = buf.lower()
        for p in patterns:
            p = p.lower() if ignore_case else p
            if len(p) < 2:
                continue
            i = buf.find(p)
            while i >= 0:
                found.append((i - len(head) if i >= len(head) else -1, name))
                i = buf.find(p, i + 1)
    return sorted(found)


def search(tmp):
    src = os.path.join(tmp, "src")
    os.makedirs(os.path.join(src, "needle-dir"))
    rng = random.Random(7)
    for i in range(40):
        body = bytearray(rng.getrandbits(8) for _ in range(rng.randrange(0, 20000)))
        for _ in range(rng.randrange(0, 4)):
            at = rng.randrange(0, len(body) + 1)
            body[at:at] = rng.choice([b"needle", b"NeEdLe", b"aaaa", b"needleneedle"])
        with open(os.path.join(src, "needle-dir" if i % 3 else "", "f%02d" % i), "wb") as f:
            f.write(body)
    os.symlink("needle-target", os.path.join(src, "ln"))
    arc = os.path.join(tmp, "a.cpio")
    sh("cd '%s' && find . | LC_ALL=C sort | cpio -o -H newc --quiet > '%s'" % (src, arc))
    raw = open(arc, "rb").read()
    entries = newc_entries(raw)
    patterns = [b"needle", b"aaa", b"070701", b"x"]
    for ic in (False, True):
        args = ["search", "-c", "8", "-j", "3"] + (["-i"] if ic else []) + [p.decode() for p in patterns]
        r = tool(args, data=raw)
        check(r.returncode == 0, "search failed: %s" % r.stderr[-300:])
        got = sorted((int(l.split(" ")[0]), l.split(" ")[1]) for l in r.stdout.decode().splitlines())
        want = scan(entries, patterns, ic)
        check(got == want and len(want) > 50, "search (ignore case %s): %d vs %d matches, e.g. %s"
              % (ic, len(got), len(want), sorted(set(got) ^ set(want))[:5]))
    # The same tree as KEZ entries, searched through "pbz".
    r = sh("%s archive create -f 0x18301 '%s' | %s pbz -c -t 2 > '%s'" % (TOOL, src, TOOL, arc + ".pbz"))
    r = tool(["search", "needle"], stdin=open(arc + ".pbz", "rb"))
    check(r.returncode == 0 and r.stdout.count(b"\n") >= len([w for w in want if w[1]]) // 4,
          "search through pbz: %s" % r.stderr[-200:])


# --- qit -------------------------------------------------------------------------------------

def qit_tree_pages(path, name):
    """(leaf pages, inner pages, entries) of a named tree of a Qit file, by this script."""
    d = open(path, "rb").read()
    nb, toff = struct.unpack_from(">II", d, 12)
    blocks = [struct.unpack_from(">II", d, toff + 4 + 8 * i) for i in range(nb)]
    blk = lambda b: d[blocks[b][0]:blocks[b][0] + blocks[b][1]]
    noff = struct.unpack_from(">I", d, 24)[0]
    count, pos, named = struct.unpack_from(">I", d, noff)[0], noff + 4, {}
    for _ in range(count):
        b, n = struct.unpack_from(">IB", d, pos)
        named[d[pos + 5:pos + 4 + n].decode()] = b
        pos += 5 + n
    base = blk(named[name])
    assert base[:4] == b"tree"
    root, psize, entries = struct.unpack_from(">III", base, 8)
    leaves = inner = 0
    todo = [root]
    while todo:
        page = blk(todo.pop())
        kind, n = struct.unpack_from(">HH", page, 0)
        if kind == 1:
            leaves += 1
        else:
            inner += 1
            todo.append(struct.unpack_from(">I", page, 12)[0])
            todo += [struct.unpack_from(">I", page, 20 + 8 * i)[0] for i in range(n)]
    return leaves, inner, entries


def qit(tmp):
    src = os.path.join(tmp, "src")
    make_tree(src, big=1 << 20, xattrs=False, deep=1000 - len(src) - 2)
    many = os.path.join(src, "many")
    os.makedirs(many)
    for i in range(600):
        with open(os.path.join(many, "f%03d" % i), "wb") as f:
            f.write(b"%d\n" % i)
    with open(os.path.join(src, "sparse"), "wb") as f:
        f.truncate(4 << 30)
    out = os.path.join(tmp, "tree.qit")
    # CKS without the SHA digests keeps the 4 GiB file quick.
    fields = 0x1FFFF & ~0x800 & ~0x2000 & ~0x4000
    r = sh("%s archive create -f %d '%s' | %s qit gen '%s'" % (TOOL, fields, src, TOOL, out))
    check(r.returncode == 0, "qit gen failed: %s" % r.stderr[-300:])
    r = tool(["qit", "ls", out])
    check(r.returncode == 0, "qit ls failed")
    listed = {}
    for line in r.stdout.decode().splitlines():
        head, _, target = line.partition(" -> ")
        parts = head.split(" ")
        listed[parts[0]] = [int(parts[1]), int(parts[2], 8)] + [int(x) for x in parts[3:]] + [target]
    want = set()
    for dirpath, dirs, files in os.walk(src):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            if stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode):
                continue
            rel = "./" + os.path.relpath(p, src)
            want.add(rel)
            got = listed.get(rel)
            if got is None:
                check(False, "qit: %s missing" % rel)
                continue
            check(got[1] == st.st_mode and got[2:4] == [st.st_uid, st.st_gid],
                  "qit: mode/owner of %s: %s" % (rel, got))
            if stat.S_ISREG(st.st_mode):
                check(got[4] == st.st_size, "qit: size of %s" % rel)
                if st.st_size < (1 << 30) or rel == "./sparse":
                    ck = int(sh("cksum '%s'" % p).stdout.split()[0])
                    check(got[5] == ck, "qit: checksum of %s: %d vs %d" % (rel, got[5], ck))
            if stat.S_ISLNK(st.st_mode):
                check(got[7] == os.readlink(p), "qit: target of %s" % rel)
    check(set(listed) - {"."} == want, "qit: extra objects %s" % sorted(set(listed) - want - {"."})[:5])
    for n in ("one", "two", "three"):
        check(listed.get("./links/" + n, [0] * 7)[6] == 3, "qit: links/%s not in a cluster of 3" % n)
    check(qit_tree_pages(out, "Paths")[:2] == (2, 1), "qit: Paths pages %s" % (qit_tree_pages(out, "Paths"),))
    check(qit_tree_pages(out, "Size64")[2] == 1, "qit: Size64 %s" % (qit_tree_pages(out, "Size64"),))
    check(qit_tree_pages(out, "HLIndex")[2] == 1, "qit: HLIndex %s" % (qit_tree_pages(out, "HLIndex"),))
    r = tool(["qit", "check", out, src])
    check(r.returncode == 0, "qit check: %s" % r.stdout[-300:])
    os.chmod(os.path.join(many, "f007"), 0o600)
    with open(os.path.join(many, "f008"), "ab") as f:
        f.write(b"x")
    r = tool(["qit", "check", out, src])
    check(r.returncode == 1 and b"./many/f007 mode" in r.stdout and b"./many/f008 size" in r.stdout,
          "qit check finds changes: %s" % r.stdout[-300:])
    # A hard link whose target comes later is refused.
    bad = kez_entry(b"H", "early", link="late") + kez_entry(b"F", "late", dat=b"")
    r = tool(["qit", "gen", os.path.join(tmp, "bad.qit")], data=bad)
    check(r.returncode != 0 and b"missing hard link target entry: late" in r.stderr,
          "qit gen accepted a forward hard link: %s" % r.stderr[-200:])


# --- sort ------------------------------------------------------------------------------------

def cpio_inodes(raw, newc):
    out, pos = [], 0
    while True:
        if newc:
            h = raw[pos:pos + 110]
            ino, mode, fs, ns = int(h[6:14], 16), int(h[14:22], 16), int(h[54:62], 16), int(h[94:102], 16)
            name = raw[pos + 110:pos + 110 + ns - 1].decode()
            end = pos + 110 + ns
            end += -(end - pos) % 4
            end += fs
            end += -(end - pos) % 4
        else:
            h = raw[pos:pos + 76]
            ino, mode, ns, fs = int(h[12:18], 8), int(h[18:24], 8), int(h[59:65], 8), int(h[65:76], 8)
            name = raw[pos + 76:pos + 76 + ns - 1].decode()
            end = pos + 76 + ns + fs
        if name == "TRAILER!!!":
            return out
        out.append((name, ino))
        pos = end


def sort(tmp):
    src = os.path.join(tmp, "src")
    make_tree(src, big=1 << 20, xattrs=False)
    for n in ("zeta", "Alpha", "beta", "a-b", "a.b", "a_b"):
        with open(os.path.join(src, n), "wb") as f:
            f.write(n.encode() * 10)
    for form in ("newc", "odc"):
        arc = os.path.join(tmp, form + ".cpio")
        r = sh("cd '%s' && find . -depth | cpio -o -H %s --quiet > '%s'" % (src, form, arc))
        check(r.returncode == 0, "cpio -o %s" % form)
        out = arc + ".sorted"
        r = sh("%s cpio-sort -v '%s' > '%s'" % (TOOL, arc, out))
        check(r.returncode == 0, "%s: cpio-sort failed: %s" % (form, r.stderr[-300:]))
        check(os.path.getsize(out) == os.path.getsize(arc), "%s: length changed" % form)
        names = sh("cpio -t --quiet < '%s'" % out).stdout.decode().splitlines()
        check(len(names) > 20 and names == sorted(names, key=lambda n: n.encode()),
              "%s: cpio -t order: %s" % (form, names[:6]))
        r = sh("bsdtar -tvf '%s'" % out)
        check(r.returncode == 0 and len(r.stdout.decode().splitlines()) == len(names),
              "%s: bsdtar -tvf: %s" % (form, r.stderr[-200:]))
        inos = cpio_inodes(open(out, "rb").read(), form == "newc")
        seen, nxt, ok = {}, 0, True
        orig = dict(cpio_inodes(open(arc, "rb").read(), form == "newc"))
        for name, ino in inos:
            if ino not in seen.values():
                ok = ok and ino == nxt
                nxt += 1
            key = orig[name]
            if key in seen:
                ok = ok and seen[key] == ino
            seen[key] = ino
        check(ok, "%s: inodes not dense or links split: %s" % (form, inos[:8]))
        a, b = os.path.join(tmp, form + ".a"), os.path.join(tmp, form + ".b")
        os.makedirs(a)
        os.makedirs(b)
        sh("cd '%s' && cpio -idm --quiet < '%s'" % (a, arc))
        sh("cd '%s' && cpio -idm --quiet < '%s'" % (b, out))
        bad = diff_r(a, b, "")
        check(not bad, "%s: sorted archive extracts differently: %s" % (form, bad[:4]))
        la, lb = listing(a, (), False), listing(b, (), False)
        check(la == lb, "%s: listing differs after sort" % form)
    r = tool(["cpio-sort", os.path.join(tmp, "kez")], data=b"")
    check(r.returncode != 0, "cpio-sort of a missing file succeeded")
    kez_path = os.path.join(tmp, "a.kez")
    with open(kez_path, "wb") as f:
        f.write(kez_entry(b"F", "x", dat=b"abc"))
    r = tool(["cpio-sort", kez_path])
    check(r.returncode != 0 and b"raw cpio archive expected" in r.stderr, "cpio-sort of KEZ input")


if __name__ == "__main__":
    suveldrive.main({"peers": peers, "kez": kez, "hostile": hostile, "index": index, "search": search, "qit": qit, "sort": sort}, "archive-e2e-")
