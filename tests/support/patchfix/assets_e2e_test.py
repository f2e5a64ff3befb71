#!/usr/bin/python3
"""End-to-end tests of the ParallelPatch driver (`suvel-dev assets ...`) and the package patch
(`suvel-dev package-patch`). Patches come from Debian's bsdiff(1) (re-encoded by patchfix),
payloads from the archive writer, package segments from the "pbz" encoder.
Usage: assets_e2e_test.py identify|apply|cuts|payload|lists|package|times
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import patchfix as pf

import suveldrive
from suveldrive import TIMEOUT, TOOL, check, failures, get, put, run


def tree(root):
    """{relative path: bytes or '->target' or 'dir'} of a directory."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "->" + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "dir"
            else:
                out[rel] = get(p)
    return out


def bsdiff(tmp, old, new):
    o, n, p = (os.path.join(tmp, x) for x in ("bd.old", "bd.new", "bd.patch"))
    put(o, old)
    put(n, new)
    subprocess.run(["bsdiff", o, n, p], check=True, timeout=TIMEOUT)
    return get(p)


def pbz(data, codec, block):
    r = run(["pbz", "-c", "-a", codec, "-b", str(block), "-t", "2"], stdin=data)
    assert r.returncode == 0, r.stderr
    return r.stdout


def archive_of(tmp, files):
    src = tempfile.mkdtemp(dir=tmp)
    for rel, data in files.items():
        put(os.path.join(src, rel), data)
    r = run(["archive", "create", src])
    assert r.returncode == 0, r.stderr
    return r.stdout


def status(r):
    for line in r.stdout.decode().splitlines():
        if line.startswith("status "):
            return int(line.split()[1], 16)
    return None


def lines(r, word):
    return [l.split(" ", 1)[1] for l in r.stdout.decode().splitlines() if l.startswith(word + " ")]


def test_identify(tmp):
    rows = [  # (name, kind of layout, files removed afterwards, expected)
        ("ordinary", 1, [], 1),
        ("full", 2, [], 2),
        ("pieces", 3, [], 3),
        ("ordinary-no-links", 1, ["links.txt"], None),
        ("ordinary-no-prepare", 1, ["prepare_patches"], None),
        ("full-with-removed", 2, [], None),
        ("pieces-no-first", 3, ["payload.000"], None),
    ]
    for name, kind, drop, want in rows:
        d = os.path.join(tmp, name)
        pf.write_assets(d, kind, payload=b"x", pieces=[(b"a", 1), (b"b", 2)])
        for f in drop:
            p = os.path.join(d, f)
            shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
        if name == "full-with-removed":
            put(os.path.join(d, "removed.txt"), b"")
        r = run(["assets", "identify", d])
        got = int(r.stdout) if r.returncode == 0 else None
        check(got == want, "identify %s: %s, want %s" % (name, got, want))
        if want is None:
            check(b"Invalid assets: patches=" in r.stderr, "identify %s: the flags are logged" % name)
    # A chunk list beside a single payload is invalid at once.
    d = os.path.join(tmp, "both")
    pf.write_assets(d, 3, pieces=[(b"a", 1)])
    put(os.path.join(d, "payload"), b"x")
    check(run(["assets", "identify", d]).returncode == 1, "chunk list with a single payload")
    # Sizes: patch bytes over the tree, payload with its pieces (not in the preparation pass).
    d = os.path.join(tmp, "sizes")
    pf.write_assets(d, 3, patches={"a/b": b"1" * 10, "c": b"2" * 5}, pieces=[(b"p" * 7, 1), (b"q" * 3, 1)],
                    prepare_payload=b"r" * 11, prepare_patches={"z": b"3" * 4})
    r = run(["assets", "size", d])
    check(r.stdout == b"payload 10\npatches 15\n", "sizes: %r" % r.stdout)
    r = run(["assets", "size", "--prepare", d])
    check(r.stdout == b"payload 11\npatches 4\n", "prepare sizes: %r" % r.stdout)


def test_apply(tmp):
    rnd = random.Random(7)
    orig = os.path.join(tmp, "orig")
    target = os.path.join(tmp, "target")
    assets = os.path.join(tmp, "assets")
    patches, want = {}, {}
    forms = ["BSDIFF40", "BXDIFF40", "BXDIFF41", "BXDIFF50", "QJDIFF10"]
    for i in range(200):
        rel = "d%d/f%03d" % (i % 7, i)
        old = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 600)))
        new = bytearray(old)
        for _ in range(5):
            new[rnd.randrange(len(new))] = rnd.randrange(256)
        new += b"tail %d" % i
        new = bytes(new)
        put(os.path.join(orig, rel), old)
        form = forms[i % len(forms)]
        if form == "QJDIFF10":
            p = pf.qjdiff(old, [{"op": "EXTRACT", "out": new}])
        else:
            b = bsdiff(tmp, old, new)
            p = {"BSDIFF40": b, "BXDIFF40": pf.bx40_from_bsdiff(b),
                 "BXDIFF41": pf.bx40_from_bsdiff(b, b"BXDIFF41", old),
                 "BXDIFF50": pf.bx50_from_bsdiff(b, old, new)}[form]
        patches[rel] = p
        want[rel] = new
    patches["d3/unknown"] = b"NOTAPTCH" + b"\0" * 40
    put(os.path.join(orig, "d3/unknown"), b"old")
    pf.write_assets(assets, 1, patches=patches)
    os.makedirs(target)
    r = run(["assets", "apply", "--orig", orig, target, assets])
    check(status(r) == 0, "200 patches: status 0 (%s)" % r.stderr[-300:])
    check(lines(r, "rejected") == ["d3/unknown"], "only the unknown magic is rejected: %s" % lines(r, "rejected"))
    got = {k: v for k, v in tree(target).items() if v != "dir"}
    check(got == want, "every patched file has the new bytes (%d of %d)"
          % (sum(got.get(k) == v for k, v in want.items()), len(want)))
    check(not os.path.exists(os.path.join(assets, "patches")), "the patch directory is removed")
    prog = [int(x) for x in lines(r, "progress")]
    check(prog == sorted(prog) and prog[-1] == 100 and max(prog[:-1]) <= 99,
          "progress rises to 100 only at the end")

    # Three 100-byte patches: 33, 66, 100 (they are rejected, the progress still counts).
    a3 = os.path.join(tmp, "a3")
    pf.write_assets(a3, 1, patches={"p%d" % i: b"X" * 100 for i in range(3)})
    t3 = os.path.join(tmp, "t3")
    os.makedirs(t3)
    r = run(["assets", "apply", t3, a3])
    check(lines(r, "progress") == ["33", "66", "100"], "progress 33 66 100: %s" % lines(r, "progress"))
    check(status(r) == 0 and len(lines(r, "rejected")) == 3, "unknown magics never fail the run")

    # keepAssets and the preparation pass keep the patch files.
    for name, args, sub, kept in [("keep", ["--keep"], "patches", True),
                                  ("prepare", ["--prepare"], "prepare_patches", True),
                                  ("plain", [], "patches", False)]:
        a = os.path.join(tmp, "k-" + name)
        pf.write_assets(a, 1, patches={"x": b"Y" * 10}, prepare_patches={"x": b"Y" * 10})
        t = os.path.join(tmp, "kt-" + name)
        os.makedirs(t)
        r = run(["assets", "apply"] + args + [t, a])
        check(os.path.exists(os.path.join(a, sub, "x")) == kept, "%s: patch file kept=%s" % (name, kept))

    # No patch directory: 0, nothing called. No worker: 0x84000101 before anything.
    a = os.path.join(tmp, "nopatch")
    pf.write_assets(a, 2, payload=b"x")
    r = run(["assets", "apply", t3, a])
    check(status(r) == 0 and not lines(r, "progress"), "missing patch directory is fine")
    r = run(["assets", "apply", "-j", "0", os.path.join(tmp, "does-not-exist"), a])
    check(status(r) == 0x84000101, "no worker thread: 0x84000101 (%s)" % status(r))
    r = run(["assets", "apply", os.path.join(tmp, "does-not-exist"), a])
    check(status(r) == 0x84000110, "unresolvable directory: 0x84000110 (%s)" % status(r))

    # In place: a BXDIFF50 with the in-place flag and origDir == targetDir; the same patch
    # into another directory makes a new file.
    old = bytes(rnd.randrange(256) for _ in range(5000))
    new = old[:1000] + b"inserted" + old[1000:4000]
    b = bsdiff(tmp, old, new)
    for name, same in (("inplace", True), ("newfile", False)):
        o = os.path.join(tmp, name + "-o")
        put(os.path.join(o, "lib/file"), old)
        t = o if same else os.path.join(tmp, name + "-t")
        os.makedirs(t, exist_ok=True)
        a = os.path.join(tmp, name + "-a")
        pf.write_assets(a, 1, patches={"lib/file": pf.bx50_from_bsdiff(b, old, new)})
        r = run(["assets", "apply", "--orig", o, t, a])
        check(status(r) == 0 and not lines(r, "rejected") and get(os.path.join(t, "lib/file")) == new,
              "%s: applied (%s)" % (name, r.stderr[-200:]))

    # A patch path whose parent in the target is a link out of it: not written through.
    outside = os.path.join(tmp, "outside")
    put(os.path.join(outside, "victim"), b"keep me")
    t = os.path.join(tmp, "linked")
    os.makedirs(t)
    os.symlink(outside, os.path.join(t, "sub"))
    a = os.path.join(tmp, "linked-a")
    pf.write_assets(a, 1, patches={"sub/victim": pf.bx50_full(b"overwritten")})
    r = run(["assets", "apply", t, a])
    check(lines(r, "rejected") == ["sub/victim"] and get(os.path.join(outside, "victim")) == b"keep me",
          "symlinked parent: rejected, the outside file untouched")


OLD_TIME = 1000000000


def test_cuts(tmp):
    """SIGKILL of `suvel-dev assets apply` patching a directory onto itself, at each progress
    line and at seeded random moments: every file is its old bytes or its new ones after the
    cut, and no partial file is left under a target's name. For "BXDIFF50" (in place and
    into a new file), whose patches tell an output from an input, the run after the cut
    ends with the new tree, the temporary files of the cut gone. An uncut run gives every
    patched file the input's times, whatever the engine. ASSETS_ALL_CUTS=1 takes more random
    moments."""
    rnd = random.Random(11)
    old_files, new_files = {}, {}
    for i in range(6):
        rel = "d%d/lib%d.dylib" % (i % 2, i)
        old = bytes(rnd.getrandbits(8) for _ in range(160 * 1024))
        new = bytearray(old)
        for k in range(4096, len(new), 2048):
            new[k:k + 8] = b"chg%05d" % (k // 2048)
        old_files[rel], new_files[rel] = old, bytes(new) + b"grown %d" % i
    # One file larger than the in-place engine's 10 MiB page cache, so that its pages are
    # rewritten while the patch runs; its patch is made here (the same length, a few bytes
    # changed in every page, a tail added).
    block = bytes(rnd.getrandbits(8) for _ in range(4096))
    big_old = b"".join(b"%08d" % k + block[8:] for k in range(4096))
    diff = bytearray(len(big_old))
    for k in range(100, len(diff), 4096):
        diff[k:k + 4] = b"\x01\x02\x03\x04"
    big_new = bytearray(big_old)
    for k in range(100, len(big_new), 4096):
        big_new[k:k + 4] = bytes((big_old[k + j] + 1 + j) & 0xFF for j in range(4))
    big_new = bytes(big_new) + b"big tail"
    big_rel = "d1/big.cache"
    old_files[big_rel], new_files[big_rel] = big_old, big_new
    digest = {rel: hashlib.sha1(d).hexdigest() for rel, d in old_files.items()}
    new_digest = {rel: hashlib.sha1(d).hexdigest() for rel, d in new_files.items()}
    raw = {rel: bsdiff(tmp, old_files[rel], new_files[rel]) for rel in old_files
           if rel != big_rel}

    def bx50(rel, in_place=True):
        if rel != big_rel:
            return pf.bx50_from_bsdiff(raw[rel], old_files[rel], new_files[rel],
                                       in_place=in_place)
        return pf.bx50(big_new, [(big_old, bytes(diff), [0])], [(len(big_old), 8)],
                       b"big tail", in_place=in_place)

    forms = {
        "BXDIFF50 in place": bx50,
        "BXDIFF50 new file": lambda rel: bx50(rel, in_place=False),
        "QJDIFF10": lambda rel: pf.qjdiff(old_files[rel], [{"op": "EXTRACT",
                                                             "out": new_files[rel]}]),
        "BSDIFF40": lambda rel: raw.get(rel) or pf.bsdiff40(
            [(len(big_old), 8, 0)], bytes(diff), b"big tail", len(big_new)),
    }
    extra = 12 if os.environ.get("ASSETS_ALL_CUTS") == "1" else 3

    def lay(name, form):
        t, a = os.path.join(tmp, name, "target"), os.path.join(tmp, name, "assets")
        shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
        for rel, data in old_files.items():
            put(os.path.join(t, rel), data)
            os.utime(os.path.join(t, rel), (OLD_TIME, OLD_TIME))
        pf.write_assets(a, 1, patches={rel: forms[form](rel) for rel in old_files})
        return t, a

    def contents(t):
        out = {}
        for rel, data in tree(t).items():
            if isinstance(data, bytes):
                out[rel] = hashlib.sha1(data).hexdigest()
        return out

    for form in forms:
        # An uncut run gives the time span the random moments fall in.
        t, a = lay("uncut", form)
        start = time.time()
        r = run(["assets", "apply", t, a])
        span = time.time() - start
        check(status(r) == 0 and lines(r, "rejected") == [] and contents(t) == new_digest,
              "%s: an uncut run gives the new tree (%s)" % (form, r.stderr[-300:]))
        # Every engine gives the patched file the input's times (in whole seconds).
        times = {rel: os.stat(os.path.join(t, rel)).st_mtime for rel in old_files}
        check(set(times.values()) == {OLD_TIME}, "%s: patched files keep the input's times (%s)"
              % (form, sorted(set(times.values()))))
        cuts = [("progress", k) for k in range(1, len(old_files))]
        cuts += [("moment", round(rnd.uniform(0, span), 3)) for _ in range(extra)]
        for kind, at in cuts:
            t, a = lay("cut", form)
            p = subprocess.Popen([TOOL, "assets", "apply", t, a], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            if kind == "progress":
                seen = 0
                while seen < at:
                    line = p.stdout.readline()
                    if not line:
                        break
                    seen += line.startswith(b"progress ")
            else:
                time.sleep(at)
            p.kill()
            p.communicate(timeout=TIMEOUT)
            got = contents(t)
            for rel in old_files:
                check(got.get(rel) in (digest[rel], new_digest[rel]),
                      "%s, cut at %s %s: %s is its old or its new bytes" % (form, kind, at, rel))
            if not form.startswith("BXDIFF50"):
                continue
            r = run(["assets", "apply", t, a])
            check(status(r) == 0 and lines(r, "rejected") == [],
                  "%s, cut at %s %s: the run after the cut applies every patch (%s)" % (
                      form, kind, at, r.stderr[-300:]))
            check(contents(t) == new_digest and sorted(tree(t)) == sorted(["d0", "d1"] + list(old_files)),
                  "%s, cut at %s %s: the new tree and nothing else" % (form, kind, at))


def test_payload(tmp):
    files = [{"a/one": b"1" * 100}, {"b/two": b"2" * 200}, {"c/three": b"3" * 300}]
    archives = [archive_of(tmp, f) for f in files]
    # Single payload.
    a, t = os.path.join(tmp, "single"), os.path.join(tmp, "single-t")
    pf.write_assets(a, 2, payload=archives[0])
    r = run(["assets", "extract", t, a])
    check(status(r) == 0 and get(os.path.join(t, "a/one")) == b"1" * 100, "single payload extracted")
    check(not os.path.exists(os.path.join(a, "payload")), "single payload removed after success")
    check(lines(r, "progress")[-1:] == ["100"] and not lines(r, "space"), "progress, no space call")
    # A payload entry without a file type (a 'newc' mode without type bits) is refused and
    # the extraction ends with a failure: it never waits for a worker that left.
    notype = b"070701" + b"".join(b"%08X" % v for v in (1, 0o644, 0, 0, 1, 1000, 0, 0, 0, 0, 0, 7, 0))
    notype += b"notype\0" + b"\0" * (-(110 + 7) % 4)
    trailer = b"070701" + b"".join(b"%08X" % v for v in (0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11, 0))
    trailer += b"TRAILER!!!\0" + b"\0" * (-(110 + 11) % 4)
    a, t = os.path.join(tmp, "notype"), os.path.join(tmp, "notype-t")
    pf.write_assets(a, 2, payload=notype + trailer)
    try:
        r = subprocess.run([TOOL, "assets", "extract", t, a], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        check(status(r) != 0 and b"Entry type" in r.stderr,
              "typeless payload entry refused (%s, %s)" % (status(r), r.stderr[-200:]))
    except subprocess.TimeoutExpired:
        check(False, "typeless payload entry: extraction hangs")
    # Pieces, the second missing: pieces 0 and 2, result 0, space asked per piece present.
    a, t = os.path.join(tmp, "pieces"), os.path.join(tmp, "pieces-t")
    pf.write_assets(a, 3, pieces=[(archives[0], 1000), (None, 2000), (archives[2], 3000)])
    r = run(["assets", "extract", t, a])
    check(status(r) == 0, "pieces with one missing: 0 (%s)" % r.stderr[-200:])
    check(os.path.exists(os.path.join(t, "a/one")) and os.path.exists(os.path.join(t, "c/three")),
          "pieces 0 and 2 extracted")
    sp = [l.split()[-1] for l in lines(r, "space")]
    check(sp == ["1000", "3000"], "space asked with each present piece's usage: %s" % sp)
    check(not os.path.exists(os.path.join(a, "payload.000")), "extracted pieces removed")
    # A malformed third line: the first two are extracted, 0x840001cf with index 2, kept.
    a, t = os.path.join(tmp, "bad"), os.path.join(tmp, "bad-t")
    pf.write_assets(a, 3, pieces=[(archives[0], 1), (archives[1], 2)])
    with open(os.path.join(a, "payload_chunks.txt"), "ab") as f:
        f.write(b"two: lots\n")
    put(os.path.join(a, "payload.002"), archives[2])
    r = run(["assets", "extract", t, a])
    check(status(r) == 0x840001cf | 2 << 11, "malformed line: 0x840011cf (%s)" % status(r))
    check(os.path.exists(os.path.join(t, "b/two")) and not os.path.exists(os.path.join(t, "c/three")),
          "the lines before the bad one are used")
    check(os.path.exists(os.path.join(a, "payload.000")), "pieces kept after a failure")
    # keepAssets keeps the payload.
    a, t = os.path.join(tmp, "keep"), os.path.join(tmp, "keep-t")
    pf.write_assets(a, 2, payload=archives[1])
    r = run(["assets", "extract", "--keep", t, a])
    check(status(r) == 0 and os.path.exists(os.path.join(a, "payload")), "keepAssets keeps the payload")
    # Nothing at all: 0 and the target untouched.
    a, t = os.path.join(tmp, "empty"), os.path.join(tmp, "empty-t")
    os.makedirs(a)
    os.makedirs(t)
    for verb in ("extract", "remove", "link"):
        r = run(["assets", verb, t, a])
        check(r.returncode == 0 and os.listdir(t) == [], "%s without assets: 0, nothing touched" % verb)


def test_lists(tmp):
    def setup(name, removed=None, links=None):
        t, a = os.path.join(tmp, name + "-t"), os.path.join(tmp, name + "-a")
        put(os.path.join(t, "keep"), b"k")
        put(os.path.join(t, "gone"), b"g")
        put(os.path.join(t, "dir/sub/deep"), b"d")
        os.symlink("/etc/passwd", os.path.join(t, "link"))
        os.makedirs(a)
        if removed is not None:
            put(os.path.join(a, "removed.txt"), "".join(l + "\n" for l in removed).encode())
        if links is not None:
            put(os.path.join(a, "links.txt"), "".join(l + "\n" for l in links).encode())
        return t, a

    outside = os.path.join(tmp, "outside")
    put(os.path.join(outside, "precious"), b"p")
    # (name, removal lines, exit, paths that must be gone, paths that must stay)
    rows = [
        ("files", ["gone", "dir", "link"], 0, ["gone", "dir", "link"], ["keep"]),
        ("missing-entry", ["nothere", "gone"], 0, ["gone"], ["keep"]),
        ("empty-line", ["", "gone"], 0, ["gone"], ["keep"]),
        ("dotdot", ["../outside/precious", "gone"], 1, ["gone"], ["keep"]),
        ("linked-parent", ["out/precious"], 1, [], ["keep", "out"]),
    ]
    for name, removed, code, gone, stay in rows:
        t, a = setup(name, removed=removed)
        if name == "linked-parent":
            os.symlink(outside, os.path.join(t, "out"))
        r = run(["assets", "remove", t, a])
        check(r.returncode == code, "remove %s: exit %d (%s)" % (name, r.returncode, r.stderr[-200:]))
        for g in gone:
            check(not os.path.lexists(os.path.join(t, g)), "remove %s: %s gone" % (name, g))
        for s in stay:
            check(os.path.lexists(os.path.join(t, s)), "remove %s: %s stays" % (name, s))
        check(os.path.exists(os.path.join(outside, "precious")), "remove %s: nothing outside" % name)
        check(os.path.exists("/etc/passwd") and os.path.isdir(t), "remove %s: target and link target stay" % name)
        check(os.path.exists(os.path.join(a, "removed.txt")) == (code != 0),
              "remove %s: the list is kept only after a failure" % name)

    rows = [  # (name, link lines, exit, {new path: path it must share an inode with})
        ("links", ["=keep", "+new/one", "+two", "=gone", "+three"], 0,
         {"new/one": "keep", "two": "keep", "three": "gone"}),
        ("plus-first", ["+orphan", "=keep", "+ok"], 1, {"ok": "keep"}),
        ("invalid", ["=keep", "xbad", "+ok"], 1, {"ok": "keep"}),
        ("dotdot", ["=keep", "+../outside/evil"], 1, {}),
        ("linked-parent", ["=keep", "+out/evil"], 1, {}),
    ]
    for name, links, code, made in rows:
        t, a = setup("l-" + name, links=links)
        if name == "linked-parent":
            os.symlink(outside, os.path.join(t, "out"))
        r = run(["assets", "link", "-v", "2", t, a])
        check(r.returncode == code, "link %s: exit %d (%s)" % (name, r.returncode, r.stderr[-200:]))
        for new, src in made.items():
            p, s = os.path.join(t, new), os.path.join(t, src)
            check(os.path.exists(p) and os.stat(p).st_ino == os.stat(s).st_ino,
                  "link %s: %s is a hard link of %s" % (name, new, src))
        check(sorted(os.listdir(outside)) == ["precious"], "link %s: nothing made outside" % name)
        if name == "invalid":
            check(b"Invalid entry in links file: xbad" in r.stderr, "invalid link line reported")


def test_package(tmp):
    rnd = random.Random(3)

    def blob(n):
        return bytes(rnd.randrange(256) for _ in range(n // 4)) * 4

    # Input packages: segments of compressed content; variants differ in one segment.
    contents = [blob(40000), blob(10000), b"text " * 3000]
    alt = bytearray(contents[1])
    alt[5:50] = b"\x01" * 45
    variants_content = [contents, [contents[0], bytes(alt), contents[2]]]

    def package(segs, codecs):
        data, places = b"", []
        for c, codec in zip(segs, codecs):
            s = pf.pkg_segment_bytes(c, codec, pbz)
            places.append((len(data), len(s)))
            data += s
        return data, places

    codecs = [1, 2, 3]
    inputs = [package(v, codecs) for v in variants_content]
    new_contents = [contents[0][:30000] + b"NEW" * 100 + contents[0][30000:],
                    contents[1][100:] + b"end", b"fresh segment " * 500]

    def make_patch(out_codecs, headers=None, nvariants=2, delta=True):
        segs, outs = [], []
        for i, (new, oc) in enumerate(zip(new_contents, out_codecs)):
            h = (headers or {}).get(i)
            if delta and i < 2:
                ins = [(inputs[v][0], inputs[v][1][i][0], inputs[v][1][i][1], variants_content[v][i])
                       for v in range(nvariants)]
                if i == 0:
                    recs = [(30000, 300, [0] * nvariants), (len(new) - 30300, 0, [0] * nvariants)]
                else:  # 100 input bytes skipped, the rest patched, 3 new bytes at the end
                    recs = [(0, 0, [100] * nvariants), (len(new) - 3, 3, [0] * nvariants)]
                s, o = pf.pkg_delta(new, ins, recs, oc, pbz, window=1 << 20, header=h)
            else:
                s, o = pf.pkg_full(new, oc, pbz, header=h)
            segs.append(s)
            outs.append(o)
        return pf.pkg_patch(segs, outs, [inputs[v][0] for v in range(nvariants)] if delta else [])

    inp = [os.path.join(tmp, "in%d.pkg" % v) for v in range(2)]
    for v in range(2):
        put(inp[v], inputs[v][0])
    # Output compression 0 to 3, each variant as input.
    for oc in range(4):
        patch, want = make_patch([oc, (oc + 1) % 4, (oc + 2) % 4])
        pp = os.path.join(tmp, "p%d.patch" % oc)
        put(pp, patch)
        for v in range(2):
            out = os.path.join(tmp, "out%d-%d.pkg" % (oc, v))
            r = run(["package-patch", "-v", "2", inp[v], out, pp])
            check(r.returncode == 0 and get(out) == want,
                  "package compression %d variant %d (%s)" % (oc, v, r.stderr[-300:]))
            check(b"Input identified as variant %d" % v in r.stderr, "variant %d identified" % v)
    # N = 0, full replacement only, without an input.
    patch, want = make_patch([1, 0, 3], delta=False)
    pp, out = os.path.join(tmp, "full.patch"), os.path.join(tmp, "full.pkg")
    put(pp, patch)
    r = run(["package-patch", "-", out, pp])
    check(r.returncode == 0 and get(out) == want, "N = 0 expands without input (%s)" % r.stderr[-300:])

    good, _ = make_patch([1, 2, 3])

    def expect(name, patch, text, inp_path=inp[0]):
        pp, out = os.path.join(tmp, name + ".patch"), os.path.join(tmp, name + ".out")
        put(pp, patch)
        r = run(["package-patch", inp_path, out, pp])
        check(r.returncode == 1 and text in r.stderr and not os.path.exists(out),
              "%s: fails with %r, no output (%s)" % (name, text, r.stderr[-300:]))

    other = os.path.join(tmp, "other.pkg")
    put(other, b"not an accepted input")
    expect("foreign-input", good, b"input package is not a valid input for the patch", other)
    # A damaged segment that still decodes (its payload stored by the "copy" codec): the
    # output digest no longer matches.
    seg_ok, out_ok = pf.pkg_full(b"stored content " * 100, 0, pbz, payload_codec="copy")
    dam = bytearray(pf.pkg_patch([seg_ok], [out_ok], [])[0])
    dam[-10] ^= 1
    expect("digest", bytes(dam), b"SHA1 digest mismatch in output", "-")
    full, full_out = pf.pkg_full(new_contents[2], 3, pbz)
    expect("size-mismatch", pf.pkg_patch([pf.pkg_full(new_contents[2], 3, pbz, out_size=len(full_out) + 5)[0]],
                                         [full_out + b"x" * 5], [])[0],
           b"segment size mismatch, expected %d, got %d" % (len(full_out) + 5, len(full_out)), "-")
    expect("codec-4", pf.pkg_patch([pf.pkg_full(b"abc", 0, pbz, header={"compression": 4})[0]],
                                   [b"abc"], [])[0], b"out_compressor not supported", "-")
    expect("type-7", pf.pkg_patch([pf.pkg_full(b"abc", 0, pbz, header={"type": 7})[0]], [b"abc"], [])[0],
           b"invalid segment type", "-")
    # A history window of 2^62: nothing is allocated from the claim; the patch still works.
    ins = [(inputs[0][0], inputs[0][1][1][0], inputs[0][1][1][1], contents[1])]
    seg, o = pf.pkg_delta(new_contents[1], ins, [(len(new_contents[1]) - 3, 3, [0])], 0, pbz,
                          window=1 << 62)
    patch, want = pf.pkg_patch([seg], [o], [inputs[0][0]])
    pp, out = os.path.join(tmp, "window.patch"), os.path.join(tmp, "window.out")
    put(pp, patch)
    r = run(["package-patch", inp[0], out, pp])
    check(r.returncode == 0 and get(out) == want, "2^62 window: nothing allocated from the claim (%s)"
          % r.stderr[-300:])
    # Payload sizes beyond the patch, a truncated patch, a segment producing more than its size.
    expect("payload-past-end", pf.pkg_patch([seg[:40] + b"\xff" * 8 + seg[48:]], [o], [inputs[0][0]])[0],
           b"extend past the end of the patch")
    expect("truncated", good[:len(good) - 40], b"")
    big = pf.pkg_delta(new_contents[1], ins, [(len(new_contents[1]) - 3, 3, [0])], 0, pbz, window=1 << 20,
                       header={"content": 10})[0]
    expect("over-content", pf.pkg_patch([big], [o], [inputs[0][0]])[0], b"more than the segment")


def test_times(tmp):
    """A file patched onto its own path keeps its modification time (whole seconds), whichever
    engine patches it: into a new file, in place, or the shared-cache engine. (Its access
    time is not compared: reading the input may move it first, by the mount's rules.)"""
    target = os.path.join(tmp, "target")
    assets = os.path.join(tmp, "assets")
    old = b"old contents of the file " * 200
    new = old[:3000] + b"changed" + old[3007:] + b"tail"
    b = bsdiff(tmp, old, new)
    forms = {"BSDIFF40": b, "BXDIFF50 in place": pf.bx50_from_bsdiff(b, old, new),
             "BXDIFF50 new file": pf.bx50_from_bsdiff(b, old, new, in_place=False),
             "QJDIFF10": pf.qjdiff(old, [{"op": "EXTRACT", "out": new}])}
    patches, stamps = {}, {}
    for i, (form, p) in enumerate(forms.items()):
        rel = "f%d" % i
        put(os.path.join(target, rel), old)
        stamps[rel] = 1100000000 + 1000 * i
        os.utime(os.path.join(target, rel), (stamps[rel] + 10.25, stamps[rel] + 0.75))
        patches[rel] = p
    pf.write_assets(assets, 1, patches=patches)
    r = run(["assets", "apply", target, assets])
    check(status(r) == 0, "times: status 0 (%s)" % r.stderr[-300:])
    for i, form in enumerate(forms):
        rel = "f%d" % i
        st = os.stat(os.path.join(target, rel))
        check(get(os.path.join(target, rel)) == new, "%s: new contents" % form)
        check(st.st_mtime == stamps[rel],
              "%s: modification time %s, want %s" % (form, st.st_mtime, stamps[rel]))


if __name__ == "__main__":
    suveldrive.main({"identify": test_identify, "apply": test_apply, "cuts": test_cuts, "payload": test_payload, "lists": test_lists, "package": test_package, "times": test_times}, "assets_test.")
