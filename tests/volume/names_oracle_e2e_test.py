"""Directory-name hashes and name equality against an independent oracle: ICU (python3-icu,
Unicode 15.0) does the full case folding and the canonical decomposition of each code point,
python3-crcmod computes the Castagnoli CRC started at 0xFFFFFFFF without a final XOR over the
UTF-32LE of the result (combining sequences in canonical order, U+03B9 inside a mapping of
several code points taking class 240), AND 0x3FFFFF. velkdev's "hash" command answers for the
volume library. Names that may not be stored are refused with 22 (7 for more than 766 bytes)."""
import os
import subprocess
import sys

import crcmod
import icu

BUILD = os.environ["ORVANE_BUILD_DIR"]
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")

NFD = icu.Normalizer2.getNFDInstance()
CRC = crcmod.mkCrcFun(0x11EDC6F41, initCrc=0xFFFFFFFF, rev=True, xorOut=0)


def fold_map(ch):
    """The code points and classes one character maps to."""
    cps = [ord(c) for c in NFD.normalize(str(icu.UnicodeString(ch).foldCase()))]
    out = []
    for i, cp in enumerate(cps):
        cls = icu.Char.getCombiningClass(cp)
        if len(cps) > 1 and i > 0 and cp == 0x3B9:
            cls = 240
        out.append((cp, cls))
    return out


def oracle_sequences(name):
    seqs = []
    for ch in name:
        for cp, cls in fold_map(ch):
            if cls == 0 or not seqs:
                seqs.append([])
            seqs[-1].append((cp, cls))
    return [[cp for cp, _ in sorted(s, key=lambda x: x[1])] for s in seqs]


def oracle_hash(name):
    data = b"".join(cp.to_bytes(4, "little") for s in oracle_sequences(name) for cp in s)
    return CRC(data) & 0x3FFFFF


CORPUS = [
    "Readme", "README", "a", "Z9_-.txt", "caf\u00e9", "cafe\u0301", "\u00c9COLE", "E\u0301cole",
    "stra\u00dfe", "STRASSE", "\u0130stanbul", "i\u0307stanbul", "\ufb01le", "\ufb03x", "file",
    "\u1f80", "\u1f88\u0301", "\u03b1\u0345", "\u0345", "\uac00", "\ud55c\uad6d\uc5b4",
    "\u1100\u1161", "a\u0301\u0323", "a\u0323\u0301", "o\u0308\u0304\u0323\u0328",
    "\u00c5ngstr\u00f6m", "\u212bngstr\u00f6m", "\u2126hm", "\u03a9hm", "\U0001F600smile",
    "\u0410\u0411\u0412", "\u0430\u0431\u0432", "\u05d0\u05b8", "x\u0315\u0300\u05ae\u0301",
    "\u1e9e", "ss", "\u0149", "\u01f0", "\u0390", "\u1fd3", "\ufb2c",
    "\U000F0000private",
]
EQUAL = [("Readme", "README"), ("caf\u00e9", "CAFE\u0301"), ("stra\u00dfe", "STRASSE"),
         ("\u0130", "i\u0307"), ("\ufb01", "FI"), ("\uac00", "\u1100\u1161"),
         ("a\u0301\u0323", "a\u0323\u0301"), ("\u1e9e", "ss"), ("\u2126", "\u03c9")]
UNEQUAL = [("abc", "abd"), ("abc", "abcd"), ("\u0130", "i"), ("a\u0301", "a\u0300")]
REFUSED = [
    (b"a\x00b", 22), (b"a/b", 22), (b"\xc0\x80", 22), (b"\xed\xa0\x80", 22),
    ("\u0378".encode(), 22), (("a" + "\u0301" * 33).encode(), 22), (b"x" * 766, 7),
    (b"\xff\xfe", 22), (b"\xe2\x82", 22), ("\U000FFFFE".encode(), 22),
]


def run(lines):
    r = subprocess.run([VELKDEV, "hash"], input="\n".join(lines) + "\n", text=True,
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def main():
    assert icu.UNICODE_VERSION.startswith("15.0"), icu.UNICODE_VERSION
    names = CORPUS + ["n%03d\u0301" % i for i in range(50)]
    got = run([n.encode().hex() for n in names])
    for name, line in zip(names, got):
        want = "%06x" % oracle_hash(name)
        assert line == want, (name, line, want)
    pairs = EQUAL + UNEQUAL
    got = run(["%s %s" % (a.encode().hex(), b.encode().hex()) for a, b in pairs])
    for (a, b), line in zip(pairs, got):
        want = "eq %d" % (1 if oracle_sequences(a) == oracle_sequences(b) else 0)
        assert line == want, (a, b, line, want)
        assert (line == "eq 1") == ((a, b) in EQUAL), (a, b, line)
    got = run([b.hex() for b, _ in REFUSED])
    for (b, err), line in zip(REFUSED, got):
        assert line == "err %d" % err, (b[:20], line)
    # 765 bytes plus the NUL are accepted.
    assert run([(b"x" * 765).hex()])[0] != "err 7"
    print("%d names, %d pairs, %d refusals agree with the oracle" % (len(names), len(pairs), len(REFUSED)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
