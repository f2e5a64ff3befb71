"""Round trip of generated property lists between Python's plistlib and plist_tool.

For every value of a generated corpus (nested dictionaries and arrays, integers over the
whole signed and unsigned 64-bit range, reals, booleans, data, dates, non-ASCII strings,
UIDs for the binary format, lists large enough for 2- and 4-byte references), plistlib
writes it in XML and in binary; plist_tool reads each file and writes it in both formats;
plistlib must read all of them back to a value equal to the original (types included).
"""
import datetime
import os
import plistlib
import plistxml
import random
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.environ["ORVANE_BUILD_DIR"], "platform", "plist", "plist_tool")

CHARS = "aZ09 _-.<>&\"'\t\n" "\u00e9\u00fc\u4e2d\u6587\u0416" "\U0001F600\U00010348"


def rand_str(rng, binary):
    s = "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 12)))
    if binary and rng.random() < 0.2:
        s += "\r\x01\x1f"
    return s


def rand_int(rng):
    edges = [0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
             2**63 - 1, 2**63, 2**64 - 1, -2**63, -2**31]
    if rng.random() < 0.5:
        return rng.choice(edges)
    return rng.randint(-2**63, 2**64 - 1)


def rand_scalar(rng, binary):
    k = rng.randrange(8 if binary else 7)
    if k == 0:
        return rand_int(rng)
    if k == 1:
        return rng.choice([0.0, -0.0, 0.1, 1e300, -2.5e-300, float("inf"), float("-inf"),
                           rng.uniform(-1e6, 1e6)])
    if k == 2:
        return rng.random() < 0.5
    if k == 3:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    if k == 4:
        return datetime.datetime(2001, 1, 1) + datetime.timedelta(
            seconds=rng.randint(-3 * 10**9, 3 * 10**9))
    if k == 7:
        return plistlib.UID(rng.choice([0, 5, 300, 70000, 2**40]))
    return rand_str(rng, binary)


def rand_value(rng, depth, binary):
    if depth > 5 or rng.random() < 0.3:
        return rand_scalar(rng, binary)
    if rng.random() < 0.5:
        return [rand_value(rng, depth + 1, binary) for _ in range(rng.randint(0, 6))]
    return {rand_str(rng, binary): rand_value(rng, depth + 1, binary)
            for _ in range(rng.randint(0, 6))}


def same(a, b):
    """Equality that also compares types (True is not 1, 1.0 is not 1)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    # plistlib's binary writer stores equal scalars once, so 0.0 and -0.0 share one
    # object in its files: signed zeros compare equal here.
    return a == b


def first_difference(a, b, path="$"):
    if type(a) is not type(b):
        return "%s: %r (%s) vs %r (%s)" % (path, a, type(a).__name__, b, type(b).__name__)
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return "%s: keys %r vs %r" % (path, sorted(a)[:5], sorted(b)[:5])
        for k in a:
            d = first_difference(a[k], b[k], "%s[%r]" % (path, k))
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: length %d vs %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    return None if a == b else "%s: %r vs %r" % (path, a, b)


def corpus():
    rng = random.Random(20261221)
    values = []
    for i in range(120):
        binary = i % 2 == 1
        values.append((binary, {"root": rand_value(rng, 0, binary)}))
    # Enough distinct objects for 2-byte and 4-byte references and offsets.
    values.append((False, {"many": ["s%d" % i for i in range(300)]}))
    values.append((False, list(range(70000))))
    values.append((False, {"big": [b"\xab" * 70000, "x" * 40000, "\u00e9" * 20]}))
    values.append((False, "top-level string"))
    values.append((False, 2**64 - 1))
    return values


def shared_chain(k):
    """A binary list of k arrays, each holding the next one twice: 2^(k+1) - 1 nodes."""
    objs = [bytes([0xA2, i + 1, i + 1]) for i in range(k)] + [b"\x09"]
    body = b"bplist00"
    offsets = []
    for o in objs:
        offsets.append(len(body))
        body += o
    table = len(body)
    body += bytes(offsets)
    return body + bytes(6) + bytes([1, 1]) + len(objs).to_bytes(8, "big") + bytes(8) + \
        table.to_bytes(8, "big")


def run_tool(src, dst, fmt):
    r = subprocess.run([TOOL, src, dst, fmt], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("plist_tool failed on %s: %s" % (src, r.stderr))


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, (binary_only, value) in enumerate(corpus()):
            formats = [plistlib.FMT_BINARY] if binary_only else [plistlib.FMT_XML,
                                                                 plistlib.FMT_BINARY]
            for fmt in formats:
                src = os.path.join(tmp, "in%d" % n)
                with open(src, "wb") as f:
                    f.write(plistxml.dumps(value, fmt=fmt, sort_keys=(n % 3 != 0)))
                outs = ["binary"] if binary_only else ["xml", "binary"]
                for out_fmt in outs:
                    dst = os.path.join(tmp, "out%d.%s" % (n, out_fmt))
                    try:
                        run_tool(src, dst, out_fmt)
                        with open(dst, "rb") as f:
                            back = plistlib.loads(f.read())
                    except Exception as e:  # noqa: BLE001 - reported below
                        print("value %d fmt %s -> %s: %s" % (n, fmt, out_fmt, e))
                        failures += 1
                        continue
                    if not same(value, back):
                        print("value %d fmt %s -> %s differs at %s"
                              % (n, fmt, out_fmt, first_difference(value, back)))
                        failures += 1
        # Shared references that would expand to a huge tree are refused quickly (the
        # time-out only keeps a regression from hanging the suite).
        for k in (16, 40, 60):
            src = os.path.join(tmp, "chain%d" % k)
            with open(src, "wb") as f:
                f.write(shared_chain(k))
            for out_fmt in ("xml", "binary"):
                r = subprocess.run([TOOL, src, src + ".out", out_fmt], capture_output=True,
                                   text=True, timeout=60)
                if r.returncode == 0 or "too many objects" not in r.stderr:
                    print("chain of %d accepted or wrong message: %r" % (k, r.stderr))
                    failures += 1
        # A plain list of more than a megabyte reads, writes and round-trips.
        rng = random.Random(7)
        big = {"k%d" % i: [rng.randint(0, 2**40), "v%d" % i, b"\x01" * (i % 50), i % 3 == 0]
               for i in range(14000)}
        for fmt in (plistlib.FMT_XML, plistlib.FMT_BINARY):
            src = os.path.join(tmp, "big")
            data = plistxml.dumps(big, fmt=fmt)
            if fmt == plistlib.FMT_XML and len(data) < 1 << 20:
                print("big list is only", len(data), "bytes")
                failures += 1
            with open(src, "wb") as f:
                f.write(data)
            for out_fmt in ("xml", "binary"):
                dst = os.path.join(tmp, "big." + out_fmt)
                run_tool(src, dst, out_fmt)
                with open(dst, "rb") as f:
                    if not same(big, plistlib.loads(f.read())):
                        print("big list differs after", out_fmt)
                        failures += 1
        # What we write must also be read by us (a second generation is identical).
        v = {"k\u00e9": [1, 2.5, b"\x00", True, datetime.datetime(2020, 2, 29, 12, 0, 0)]}
        for out_fmt in ("xml", "binary"):
            a = os.path.join(tmp, "gen1." + out_fmt)
            b = os.path.join(tmp, "gen2." + out_fmt)
            src = os.path.join(tmp, "gen0")
            with open(src, "wb") as f:
                f.write(plistxml.dumps(v))
            run_tool(src, a, out_fmt)
            run_tool(a, b, out_fmt)
            if open(a, "rb").read() != open(b, "rb").read():
                print("second generation differs for", out_fmt)
                failures += 1
    print("failures:", failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
