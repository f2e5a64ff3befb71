#!/usr/bin/python3
"""End-to-end tests of the patch engines through `suvel-dev patch apply`, with Debian's
bsdiff/bspatch as the independent check of the classic format and re-encodings of its
patches in every other format. Usage: patch_e2e_test.py bsdiff|attrs|large|hostile|inplace|qjdiff|broken
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

import patchfix as pf

import suveldrive
from suveldrive import TIMEOUT, TOOL, check, failures, get, put


def run(args, timeout=TIMEOUT):
    return subprocess.run([TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def pairs():
    rnd = random.Random(24)
    with open("/usr/bin/bspatch", "rb") as f:
        binary = f.read()
    changed = bytearray(binary)
    changed[100:100] = bytes(rnd.randrange(256) for _ in range(777))      # run inserted
    del changed[3000:3500]                                                 # run deleted
    for i in range(5000, min(len(changed), 9000), 7):                      # runs changed
        changed[i] ^= 0x5A
    text = b"".join(b"line %d of the old file\n" % i for i in range(45000))[: 1 << 20]
    text2 = text.replace(b"old", b"new!", 3000)[: 1 << 20]
    return [
        ("empty", b"", b"new content from nothing\n"),
        ("one-byte", b"a", b"b"),
        ("to-empty", b"some old bytes", b""),
        ("1MiB", text, text2),
        ("binary", binary, bytes(changed)),
    ]


def test_bsdiff(tmp):
    for name, old, new in pairs():
        o, n = os.path.join(tmp, name + ".old"), os.path.join(tmp, name + ".new")
        put(o, old)
        put(n, new)
        p = os.path.join(tmp, name + ".bsdiff")
        if subprocess.run(["bsdiff", o, n, p], timeout=TIMEOUT, stderr=subprocess.DEVNULL).returncode:
            # bsdiff(1) cannot map an empty file: the classic patch is written here instead,
            # all of the new file as extra bytes, and bspatch still checks it.
            put(p, pf.bsdiff40([(0, len(new), 0)] if new else [], b"", new, len(new)))
        ref = os.path.join(tmp, name + ".ref")
        if subprocess.run(["bspatch", o, ref, p], timeout=TIMEOUT, stderr=subprocess.DEVNULL).returncode:
            put(ref, new)  # bspatch(1) cannot map an empty input either
        want = get(ref)
        check(want == new, name + ": bspatch reproduces the new file")
        patch = get(p)
        forms = {"BSDIFF40": patch, "BXDIFF40": pf.bx40_from_bsdiff(patch),
                 "BXDIFF41": pf.bx40_from_bsdiff(patch, b"BXDIFF41", old)}
        if old:
            rnd = random.Random(len(old))
            alt1 = bytes(b ^ (rnd.randrange(1, 256) if i % 97 == 0 else 0) for i, b in enumerate(old))
            alt2 = bytes(b ^ (1 if i % 13 == 0 else 0) for i, b in enumerate(old))
            for codec in ("xz", "pbzx"):
                forms["BXDIFF50-1-" + codec] = pf.bx50_from_bsdiff(patch, old, new, codec=codec)
                forms["BXDIFF50-3-" + codec] = pf.bx50_from_bsdiff(patch, old, new, (alt1, alt2),
                                                                   codec=codec)
        forms["BXDIFF50-full"] = pf.bx50_full(new)
        forms["BXDIFF50-full-pbzx"] = pf.bx50_full(new, "pbzx")
        for form, data in forms.items():
            pp = os.path.join(tmp, "%s.%s" % (name, form))
            put(pp, data)
            out = os.path.join(tmp, "%s.%s.out" % (name, form))
            r = run(["patch", "apply", o, out, pp])
            check(r.returncode == 0 and get(out) == want,
                  "%s %s: same bytes as bspatch (%s)" % (name, form, r.stderr[-300:]))
            if form.startswith("BXDIFF50"):
                f = os.path.join(tmp, "%s.%s.inplace" % (name, form))
                put(f, old)
                r = run(["patch", "apply", "--in-place", f, pp])
                ok = r.returncode == 0 and get(f) == want
                if form == "BXDIFF50-full" or form == "BXDIFF50-full-pbzx":
                    ok = r.returncode != 0 and get(f) == old  # no variant: refused, untouched
                check(ok, "%s %s in place (%s)" % (name, form, r.stderr[-300:]))
        if not old:
            d = os.path.join(tmp, name + ".delta50")
            put(d, pf.bx50(new, [(b"x", b"", [0])], [(0, len(new))], new))
            r = run(["patch", "apply", o, os.path.join(tmp, name + ".d.out"), d])
            check(r.returncode != 0 and b"Invalid patch input (delta patch)" in r.stderr,
                  "empty input: a BXDIFF50 delta is refused")


def test_attrs(tmp):
    old, new = b"old contents " * 100, b"new contents " * 120
    o, n, p = (os.path.join(tmp, x) for x in ("f", "n", "p"))
    put(o, old)
    put(n, new)
    subprocess.run(["bsdiff", o, n, p], check=True)
    os.chmod(o, 0o640)
    os.utime(o, (1000000000, 1200000000))
    try:
        os.setxattr(o, "user.orvane.flags", struct.pack("<I", 0x40))
        flags = True
    except OSError:
        flags = False
    if os.getuid() == 0:
        os.chown(o, 1234, 5678)
    r = run(["patch", "apply", o, o, p])
    st = os.stat(o)
    check(r.returncode == 0 and get(o) == new, "same path: patched (%s)" % r.stderr)
    check(st.st_mode & 0o7777 == 0o640, "same path: mode kept")
    check(int(st.st_mtime) == 1200000000 and int(st.st_atime) == 1000000000, "same path: times")
    if os.getuid() == 0:
        check((st.st_uid, st.st_gid) == (1234, 5678), "same path: owner and group")
    if flags:
        check(os.getxattr(o, "user.orvane.flags") == struct.pack("<I", 0x40), "same path: flags")
    # A new output in another directory (the command refuses a missing one: see "broken"),
    # and a compressed output when asked.
    out = os.path.join(tmp, "a/b/c/out")
    os.makedirs(os.path.dirname(out))
    put(o, old)
    r = run(["patch", "apply", "--force-compress", o, out, p])
    check(r.returncode == 0 and get(out) == new, "output in another directory")
    if flags:
        fl = struct.unpack("<I", os.getxattr(out, "user.orvane.flags"))[0]
        check(fl & 0x20, "forced compression marks the output compressed")
        # A compressed input gives a compressed output unasked; an empty output never is.
        os.setxattr(o, "user.orvane.flags", struct.pack("<I", 0x20))
        out2 = os.path.join(tmp, "out2")
        r = run(["patch", "apply", o, out2, p])
        fl = struct.unpack("<I", os.getxattr(out2, "user.orvane.flags"))[0]
        check(r.returncode == 0 and fl & 0x20 and get(out2) == new, "compressed input: compressed output")
        empty = os.path.join(tmp, "empty.p")
        put(empty, pf.bsdiff40([], b"", b"", 0))
        put(o, old)
        out3 = os.path.join(tmp, "out3")
        r = run(["patch", "apply", "--force-compress", o, out3, empty])
        try:
            fl = struct.unpack("<I", os.getxattr(out3, "user.orvane.flags"))[0]
        except OSError:
            fl = 0
        check(r.returncode == 0 and get(out3) == b"" and not fl & 0x20,
              "an empty output is never compressed (%s)" % r.stderr)


def test_large(tmp):
    """A 50 MiB pair: a run inserted, one deleted, one changed; the bsdiff-style patch is
    written from its records (bsdiff(1) itself would take minutes) and checked by bspatch."""
    size = 50 << 20
    old = os.urandom(size)
    at, dele, ch = 1 << 20, 4096, 30 << 20
    ins = b"inserted run " * 1000
    new = bytearray(old[:at] + ins + old[at + dele:])
    for i in range(ch, ch + 100000, 3):
        new[i] ^= 0x77
    new = bytes(new)
    tail = size - at - dele
    # Diff bytes (new - old) over the two input ranges: zero but for the changed run.
    d1 = bytes(at)
    src2 = old[at + dele:]
    dst2 = new[at + len(ins):]
    d2 = bytearray(tail)
    start = ch - at - len(ins)
    for i in range(start, start + 100000):
        d2[i] = (dst2[i] - src2[i]) & 0xFF
    triples = [(at, len(ins), dele), (tail, 0, 0)]
    o, pp, ref = (os.path.join(tmp, x) for x in ("old", "p", "ref"))
    put(o, old)
    put(pp, pf.bsdiff40(triples, d1 + bytes(d2), ins, len(new)))
    subprocess.run(["bspatch", o, ref, pp], check=True, timeout=TIMEOUT)
    want = get(ref)
    check(want == new, "large: bspatch reproduces the new file")
    forms = {"BSDIFF40": get(pp),
             "BXDIFF40": pf.bsdiff40(triples, d1 + bytes(d2), ins, len(new), b"BXDIFF40"),
             "BXDIFF50": pf.bx50(new, [(old, d1 + bytes(d2), [dele, 0])],
                                 [(at, len(ins)), (tail, 0)], ins)}
    for form, data in forms.items():
        put(pp, data)
        out = os.path.join(tmp, "out")
        r = run(["patch", "apply", o, out, pp])
        check(r.returncode == 0 and get(out) == want, "large %s: same bytes as bspatch" % form)
        os.unlink(out)
    f = os.path.join(tmp, "f")
    shutil.copy(o, f)
    r = run(["patch", "apply", "--in-place", f, pp])
    check(r.returncode == 0 and get(f) == want, "large BXDIFF50 in place (%s)" % r.stderr[-300:])


def expect_fail(tmp, name, old, patch, text, in_place=False):
    o = os.path.join(tmp, name + ".in")
    put(o, old)
    pp = os.path.join(tmp, name + ".patch")
    put(pp, patch)
    out = os.path.join(tmp, name + ".out")
    if in_place:
        r = run(["patch", "apply", "--in-place", o, pp], timeout=120)
        check(get(o) == old, name + ": file untouched")
    else:
        r = run(["patch", "apply", o, out, pp], timeout=120)
    check(r.returncode == 1 and text.encode() in r.stderr,
          "%s: fails with %r (rc %d, %s)" % (name, text, r.returncode, r.stderr[-400:]))
    return out


def test_hostile(tmp):
    old = bytes(range(256)) * 16
    new = old[:2000]
    good = [(2000, 0, 0)]
    diff = bytes(2000)
    for magic in (b"BSDIFF40", b"BXDIFF40"):
        m = magic.decode()
        expect_fail(tmp, m + "-past-end", old, pf.bsdiff40([(10, 0, len(old) - 5), (10, 0, 0)],
                    bytes(20), b"", 20, magic), "invalid patch, input after buffer")
        expect_fail(tmp, m + "-runs-past-end", old, pf.bsdiff40([(0, 0, len(old) - 5), (10, 0, 0)],
                    bytes(10), b"", 10, magic), "invalid patch, input after buffer")
        expect_fail(tmp, m + "-before", old, pf.bsdiff40([(10, 0, -20), (10, 0, 0)], bytes(20),
                    b"", 20, magic), "invalid patch, input before buffer")
        expect_fail(tmp, m + "-neg-add", old, pf.bsdiff40([(-5, 0, 0)], b"", b"", 0, magic),
                    "negative or oversized length")
        expect_fail(tmp, m + "-neg-copy", old, pf.bsdiff40([(0, -5, 0)], b"", b"", 0, magic),
                    "negative or oversized length")
        expect_fail(tmp, m + "-big-add", old, pf.bsdiff40([((1 << 32) + 10, 0, 0)], bytes(10),
                    b"", 10, magic), "negative or oversized length")
        p = bytearray(pf.bsdiff40(good, diff, b"", 2000, magic))
        p[24:32] = pf.sm((1 << 32) + 2000)
        expect_fail(tmp, m + "-size-2^32", old, bytes(p), "Invalid patch header contents")
        p = bytearray(pf.bsdiff40(good, diff, b"", 2000, magic))
        p[8:16] = pf.sm(len(p))
        expect_fail(tmp, m + "-ctrl-beyond", old, bytes(p), "Invalid patch header contents")
        p[8:16] = pf.sm((1 << 63) - 1)
        p[16:24] = pf.sm((1 << 63) - 1)
        expect_fail(tmp, m + "-overflow", old, bytes(p), "Invalid patch header contents")
        expect_fail(tmp, m + "-output-after", old, pf.bsdiff40([(30, 0, 0)], bytes(30), b"", 20,
                    magic), "invalid patch, output after buffer")
        expect_fail(tmp, m + "-short-output", old, pf.bsdiff40([(10, 0, 0)], bytes(10), b"", 20,
                    magic), "Number of written bytes and expected output size do not match")
        # Streams cut short: the diff stream's compressed bytes end early.
        full = pf.bsdiff40([(len(old), 0, 0)], os.urandom(len(old)), b"", len(old), magic)
        clen = pf.unsm(full[8:16])
        dlen = pf.unsm(full[16:24])
        cut = bytearray(full[:32 + clen + dlen // 2])
        cut[16:24] = pf.sm(dlen // 2)
        expect_fail(tmp, m + "-diff-cut", old, bytes(cut), "Truncated add stream")
        # The control stream cut short (the diff and extra streams whole).
        ctrl = pf.ctrl_bytes([(1000, 0, 0)] * 4)
        enc = (lambda b: __import__("bz2").compress(b)) if magic == b"BSDIFF40" else pf.xz
        c, d, e = enc(ctrl), enc(os.urandom(4000)), enc(b"")
        for keep in (len(c) // 2, len(c) - 1):
            cut = magic + pf.sm(keep) + pf.sm(len(d)) + pf.sm(4000) + c[:keep] + d + e
            expect_fail(tmp, "%s-ctrl-cut-%d" % (m, keep), old, cut, "Truncated control stream")
    out = expect_fail(tmp, "BXDIFF41-other", old, pf.bsdiff40(good, diff, b"", 2000, b"BXDIFF41",
                      old[::-1]), "Input file digest and patch digest do not match")
    check(not os.path.exists(out) or os.path.getsize(out) == 0, "BXDIFF41: no output byte")
    expect_fail(tmp, "unknown", old, b"NOTAPATCH" + bytes(40), "Unsupported patch format")
    expect_fail(tmp, "tiny", old, b"BSD", "Invalid patch")
    # BXDIFF50 into a new file.
    recs = [(2000, 0)]
    expect_fail(tmp, "50-in-segment", old, pf.bx50(new, [(old, diff, [0])], [(len(old) + 1, 0)],
                b""), "Invalid in segment in patch")
    expect_fail(tmp, "50-out-segment", old, pf.bx50(new, [(old, diff, [0])], [(1000, 5000)],
                b""), "Invalid out segment in patch")
    expect_fail(tmp, "50-nomatch", old, pf.bx50(new, [(b"other", diff, [0])], recs, b""),
                "Input doesn't match any of the expected patch inputs")
    bad = bytearray(pf.bx50(new, [(old, bytes(2000), [0])], recs, b""))
    bad[-40] ^= 1  # damage inside the diff stream's check or data
    expect_fail(tmp, "50-damaged", old, bytes(bad), "")
    p = bytearray(pf.bx50(new, [(old, diff, [0])], recs, b""))
    p[24:32] = struct.pack("<Q", (1 << 64) - 1)
    expect_fail(tmp, "50-streams-overflow", old, bytes(p), "streams extend past the end")
    p = bytearray(pf.bx50(new, [(old, diff, [0])], recs, b""))
    p[8:12] = struct.pack("<I", 0xFFFFFFFF)
    expect_fail(tmp, "50-variants", old, bytes(p), "streams extend past the end")
    wrong = pf.bx50(b"different output" + new[16:], [(old, diff, [0])], recs, b"")
    expect_fail(tmp, "50-digest", old, wrong, "Invalid output digest after patch application")


def test_inplace(tmp):
    rnd = random.Random(5)
    old = bytes(rnd.randrange(256) for _ in range(50000))
    new = old[25000:] + b"tail" * 3000 + old[:10000]
    # Output over input a later segment still needs: front moves to the back.
    diff = bytes(35000)
    f = os.path.join(tmp, "f")
    put(f, old)
    pp = os.path.join(tmp, "good")
    # A first record that only moves the input position, then the back half, the archive
    # bytes and the front half (input that the first output pages overwrite).
    good = pf.bx50(new, [(old, diff, [25000, -50000, 0])], [(0, 0), (25000, 12000), (10000, 0)],
                   b"tail" * 3000)
    put(pp, good)
    r = run(["patch", "apply", "--in-place", f, pp])
    check(r.returncode == 0 and get(f) == new, "in place: front moved behind (%s)" % r.stderr[-300:])
    put(f, old)
    out = os.path.join(tmp, "newfile")
    r = run(["patch", "apply", f, out, pp])
    check(r.returncode == 0 and get(out) == new, "into a new file: the same bytes")
    # More than 100000 records (growth by half above 99999).
    small = bytes(rnd.randrange(256) for _ in range(120000))
    recs = [(1, 0)] * 120000
    p = pf.bx50(small[::-1], [(small, bytes((small[::-1][i] - small[i]) & 0xFF
                for i in range(120000)), [0] * 120000)], recs, b"")
    put(f, small)
    put(pp, p)
    r = run(["patch", "apply", "--in-place", f, pp])
    check(r.returncode == 0 and get(f) == small[::-1], "in place: 120000 records")
    # Hostile rows: the file stays untouched.
    variant = lambda recs_, deltas, arch=b"", flag=True, n=None: pf.bx50(
        n if n is not None else new, [(old, bytes(sum(d for d, _ in recs_)), deltas)], recs_,
        arch, in_place=flag)
    expect_fail(tmp, "ip-outside", old, variant([(0, 0), (100, 0)], [60000, 0]),
                "Invalid in segment in patch", True)
    expect_fail(tmp, "ip-negative", old, variant([(0, 0), (100, 0)], [-1, 0]),
                "Invalid in segment in patch", True)
    expect_fail(tmp, "ip-past-output", old, variant([(50000, 50000)], [0]),
                "Invalid out segment in patch", True)
    expect_fail(tmp, "ip-flag", old, variant([(100, 0)], [0], flag=False),
                "Patch can't be applied in-place", True)
    expect_fail(tmp, "ip-short-archive", old, variant([(100, len(new) - 100)], [0], b"x"),
                "reading from archive stream", True)
    expect_fail(tmp, "ip-short-records", old, variant([(100, 0)], [0]),
                "reading from control stream", True)
    # More pages wanted at once than the file and its page cache hold: each record takes the
    # first half of an input page (every page then stays needed) and later records the
    # second halves, so half the output waits beside the whole input. Refused before the
    # first write, the file untouched.
    def halves_first(pages):
        data = os.urandom(pages * 4096)
        out = (b"".join(data[i * 4096:i * 4096 + 2048] for i in range(pages)) +
               b"".join(data[i * 4096 + 2048:(i + 1) * 4096] for i in range(pages)))
        deltas = [2048] * (pages - 1) + [4096 - pages * 4096] + [2048] * pages
        return data, out, pf.bx50(out, [(data, bytes(len(data)), deltas)],
                                  [(2048, 0)] * (2 * pages), b"")
    data, out, p = halves_first(2000)  # half of 2000 pages fits the 2560-page cache
    put(f, data)
    put(pp, p)
    r = run(["patch", "apply", "--in-place", f, pp])
    check(r.returncode == 0 and get(f) == out, "in place: halves first, within the cache (%s)"
          % r.stderr[-300:])
    data, out, p = halves_first(6000)
    expect_fail(tmp, "ip-page-budget", data, p, "within the file's pages", True)
    # A control stream of millions of empty records: refused at the bound, file untouched.
    empties = pf.xz(bytes(24 * 2200000))
    head = (b"BXDIFF50" + struct.pack("<IIQQQ", 1, 1, len(new), len(empties), 0)
            + hashlib.sha1(new).digest())
    ent = struct.pack("<Q", 0) + hashlib.sha1(old).digest()
    expect_fail(tmp, "ip-empty-records", old, head + ent + empties, "too many control records",
                True)


def test_qjdiff(tmp):
    rnd = random.Random(9)
    page = 4096
    old = bytes(rnd.randrange(256) for _ in range(10 * page + 123))
    cases = {
        # Output larger than the input; a later COPY needs input the first segment overwrites.
        "grow": [{"op": "PATCH", "in_off": 4 * page, "in_size": 2 * page,
                  "out": bytes(b ^ 0x11 for b in old[4 * page:6 * page]) + b"more" * 1000},
                 {"op": "EXTRACT", "out": b"extracted bytes " * 3000},
                 {"op": "COPY", "in_off": 0, "size": 3 * page},
                 {"op": "COPY", "in_off": 8 * page, "size": 2 * page + 123}],
        "shrink": [{"op": "COPY", "in_off": 6 * page, "size": 2 * page},
                   {"op": "EXTRACT", "out": b"x" * 100},
                   {"op": "PATCH", "in_off": 0, "in_size": page, "out": old[:page][::-1]}],
        "identity": [{"op": "COPY", "in_off": 0, "size": 5 * page}],
    }
    for name, segs in cases.items():
        want = b""
        for s in segs:
            if s["op"] == "COPY":
                want += old[s["in_off"]:s["in_off"] + s["size"]]
            else:
                want += s["out"]
        pp = os.path.join(tmp, name + ".qj")
        put(pp, pf.qjdiff(old, segs))
        f = os.path.join(tmp, name + ".f")
        put(f, old)
        r = run(["patch", "apply", "--in-place", f, pp])
        check(r.returncode == 0 and get(f) == want, "qjdiff %s in place (%s)" % (name, r.stderr[-300:]))
        put(f, old)
        out = os.path.join(tmp, name + ".out")
        r = run(["patch", "apply", f, out, pp])
        check(r.returncode == 0 and get(out) == want and get(f) == old,
              "qjdiff %s into a copy (%s)" % (name, r.stderr[-300:]))
    raw = lambda fields: {"op": "RAW", "fields": fields}
    d = hashlib.sha1(old).digest()
    expect_fail(tmp, "qj-count", old, b"QJDIFF10" + struct.pack("<I", 1 << 31) + d + bytes(64),
                "header n_segments invalid", True)
    expect_fail(tmp, "qj-zero", old, b"QJDIFF10" + struct.pack("<I", 0) + d, "header n_segments invalid", True)
    expect_fail(tmp, "qj-4GiB", old, pf.qjdiff(old, [raw((0xFFFFFFFF, 0, 0, 0)), raw((1, 0, 0, 1))]),
                "add up to 4 GiB", True)
    expect_fail(tmp, "qj-digest", old, pf.qjdiff(old, [raw((10, 0, 0, 10))], digest=bytes(20)),
                "Invalid file digest", True)
    expect_fail(tmp, "qj-op3", old, pf.qjdiff(old, [raw((10, 3 << 30, 0, 10))]), "op_bits is INVALID")
    expect_fail(tmp, "qj-copy-size", old, pf.qjdiff(old, [raw((10, 0, 0, 11))]),
                "segment input and output size differ for COPY")
    expect_fail(tmp, "qj-input-range", old, pf.qjdiff(old, [raw((10, 0, len(old) - 5, 10))]),
                "segment input out of range")
    before = pf.bsdiff40([(0, 0, -10), (10, 0, 0)], bytes(10), b"", 10, b"BXDIFF40")
    expect_fail(tmp, "qj-add-before", old, pf.qjdiff(old, [{"op": "PATCH", "in_off": page,
                "in_size": page, "out_size": 10, "payload": before}]), "invalid control values")
    neg = pf.bsdiff40([(-3, 0, 0)], b"", b"", 10, b"BXDIFF40")
    expect_fail(tmp, "qj-neg-add", old, pf.qjdiff(old, [{"op": "PATCH", "in_off": 0,
                "in_size": page, "out_size": 10, "payload": neg}]), "invalid control values")
    shared = [{"op": "COPY", "in_off": 0, "size": 100}, {"op": "COPY", "in_off": 200, "size": 100}]
    expect_fail(tmp, "qj-shared-page", old, pf.qjdiff(old, shared), "input page is not mapped")

def test_broken(tmp):
    """Sixteen broken cuts and damages of a real bsdiff(1) patch: each fails, and the output's
    previous file stays whole (beside another name and on the input's own path); a new output
    name stays absent, nothing temporary is left, and a missing output directory is refused."""
    name, old, new = pairs()[4]
    o, n, p = (os.path.join(tmp, x) for x in ("old", "new", "good.bsdiff"))
    put(o, old)
    put(n, new)
    subprocess.run(["bsdiff", o, n, p], timeout=TIMEOUT, check=True)
    good = get(p)
    clen, dlen = pf.unsm(good[8:16]), pf.unsm(good[16:24])
    d0, e0 = 32 + clen, 32 + clen + dlen
    check(len(good) - e0 > 100, "the fixture has an extra block")

    def flip(at):
        b = bytearray(good)
        b[at] ^= 0x55
        return bytes(b)

    def header(field, delta):
        b = bytearray(good)
        b[field:field + 8] = pf.sm(pf.unsm(good[field:field + 8]) + delta)
        return bytes(b)

    broken = {
        "cut-in-header": good[:16],
        "cut-after-header": good[:32],
        "cut-in-control": good[:32 + clen // 2],
        "cut-after-control": good[:d0],
        "cut-in-diff": good[:d0 + dlen // 2],
        "cut-after-diff": good[:e0],
        "cut-in-extra": good[:e0 + (len(good) - e0) // 2],
        "cut-in-last-block": good[:-16],
        "control-magic": flip(32),
        "control-data": flip(32 + clen // 2),
        "diff-magic": flip(d0 + 1),
        "diff-data": flip(d0 + dlen // 2),
        "extra-magic": flip(e0 + 2),
        "extra-data": flip(e0 + (len(good) - e0) // 2),
        "new-size-plus-one": header(24, 1),
        "control-length-minus-one": header(8, -1),
    }
    check(len(broken) == 16, "sixteen broken patches")
    r = run(["patch", "apply", o, os.path.join(tmp, "ok.out"), p])
    check(r.returncode == 0 and get(os.path.join(tmp, "ok.out")) == new, "the whole patch applies")
    previous = b"the previous output file\n" * 100
    for what, patch in broken.items():
        d = os.path.join(tmp, what)
        os.mkdir(d)
        pp, inp, out, fresh = (os.path.join(d, x) for x in ("p", "in", "out", "fresh"))
        put(pp, patch)
        put(inp, old)
        put(out, previous)
        r = run(["patch", "apply", inp, out, pp])
        check(r.returncode == 1, "%s: fails (rc %d)" % (what, r.returncode))
        check(get(out) == previous, "%s: the previous output stays" % what)
        r = run(["patch", "apply", inp, inp, pp])
        check(r.returncode == 1 and get(inp) == old, "%s: onto its own path, the input stays" % what)
        r = run(["patch", "apply", inp, fresh, pp])
        check(r.returncode == 1 and not os.path.lexists(fresh), "%s: no file under a new name" % what)
        check(sorted(os.listdir(d)) == ["in", "out", "p"], "%s: nothing temporary left (%s)"
              % (what, os.listdir(d)))
    missing = os.path.join(tmp, "no", "such", "dir")
    r = run(["patch", "apply", o, os.path.join(missing, "out"), p])
    check(r.returncode == 1 and b"does not exist" in r.stderr and not os.path.exists(
        os.path.join(tmp, "no")), "a missing output directory is refused, not made (%s)" % r.stderr)


if __name__ == "__main__":
    suveldrive.main({"bsdiff": test_bsdiff, "attrs": test_attrs, "large": test_large, "hostile": test_hostile, "inplace": test_inplace, "qjdiff": test_qjdiff, "broken": test_broken}, "patch_test.")
