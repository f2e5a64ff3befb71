#!/usr/bin/python3
"""End-to-end tests of suvel-dev: digests against cksum/sha1sum/sha256sum, "pbz" streams
checked block by block with independent decoders (xz, Python's zlib, lz4), decode-any over
the output of standard tools, random reads of "pbz" files, and bad input that must fail
clearly in bounded time. Usage: suveldev_e2e_test.py digests|codecs [CODEC...]|decode_any|pbzfile|flips|bad_input
"""
import gzip
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

import pbzx
from suveldrive import check, failures

BUILD = os.environ["ORVANE_BUILD_DIR"]
SOURCE = os.environ["ORVANE_SOURCE_DIR"]
TOOL = os.path.join(BUILD, "tests/support/suveldev/suvel-dev")
TIMEOUT = 120
CODECS = ["zlib5", "lzma6", "lzvn", "lz4", "lzfse", "copy"]


def run(args, data=b"", timeout=TIMEOUT):
    return subprocess.run([TOOL] + args, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def corpus(size):
    """The system's own binaries and documents, then text, to `size` bytes."""
    parts, total = [], 0
    for d in (os.path.join(BUILD, "update/archive"), os.path.join(SOURCE, "update/archive")):
        for root, _, files in sorted(os.walk(d)):
            for f in sorted(files):
                p = os.path.join(root, f)
                if total >= size or not os.path.isfile(p) or os.path.islink(p):
                    continue
                with open(p, "rb") as fh:
                    b = fh.read(2 << 20)
                parts.append(b)
                total += len(b)
    rng = random.Random(5)
    parts.append(bytes(rng.getrandbits(8) for _ in range(100000)))
    data = b"".join(parts)
    while len(data) < size:
        data += data[: size - len(data)]
    return data[:size]


# --- digests --------------------------------------------------------------------------------

def digests(tmp):
    files = {"empty": 0, "small": 1000}
    for name, n in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(bytes((i * 7) & 255 for i in range(n)))
    sparse = os.path.join(tmp, "sparse")
    with open(sparse, "wb") as f:  # 3 GiB and 5 bytes, mostly holes, a few bytes written
        f.truncate(3 * (1 << 30) + 5)
        for off in (0, 1 << 30, (3 << 30) + 1):
            f.seek(off)
            f.write(b"data")
    for name in ["empty", "small", "sparse"]:
        p = os.path.join(tmp, name)
        for verb, ref in (("cksum", "cksum"), ("sha1", "sha1sum"), ("sha256", "sha256sum")):
            ours = run([verb, p], timeout=600)
            theirs = subprocess.run([ref, p], stdout=subprocess.PIPE, check=True).stdout
            check(ours.returncode == 0 and ours.stdout == theirs,
                  "%s %s: %r vs %r" % (verb, name, ours.stdout, theirs))
    # rmtree of a tree with a link to a directory outside it.
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "a/b"))
    os.makedirs(os.path.join(tmp, "outside"))
    open(os.path.join(tree, "a/f"), "w").close()
    os.symlink(os.path.join(tmp, "outside"), os.path.join(tree, "link"))
    r = run(["rmtree", tree])
    check(r.returncode == 0 and not os.path.exists(tree) and os.path.isdir(
        os.path.join(tmp, "outside")), "rmtree")


# --- pbz streams, block by block --------------------------------------------------------------

def lz4_frame(bv4):
    """Rewraps the codec library's "bv4" framing as an LZ4 frame for `lz4 -d`."""
    out = [struct.pack("<I", 0x184D2204), bytes([0x40, 0x70])]  # linked blocks, 4 MiB max
    out.append(bytes([xxh_header_checksum(out[1])]))
    pos = 0
    while pos + 4 <= len(bv4):
        magic = bv4[pos:pos + 4]
        if magic == b"bv41":
            raw, size = struct.unpack("<II", bv4[pos + 4:pos + 12])
            out.append(struct.pack("<I", size) + bv4[pos + 12:pos + 12 + size])
            pos += 12 + size
        elif magic == b"bv4-":
            (size,) = struct.unpack("<I", bv4[pos + 4:pos + 8])
            out.append(struct.pack("<I", size | 0x80000000) + bv4[pos + 8:pos + 8 + size])
            pos += 8 + size
        elif magic == b"bv4$":
            break
        else:
            raise ValueError("bad bv4 block")
    out.append(struct.pack("<I", 0))
    return b"".join(out)


def xxh_header_checksum(descriptor):
    """Second byte of XXH32(descriptor, 0), the LZ4 frame header checksum."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    m = 0xFFFFFFFF
    h = (p5 + len(descriptor)) & m
    for b in descriptor:
        h = (h + b * p5) & m
        h = (((h << 11) | (h >> 21)) & m) * p1 & m
    h ^= h >> 15
    h = h * p2 & m
    h ^= h >> 13
    h = h * p3 & m
    h ^= h >> 16
    return (h >> 8) & 0xFF


def independent_decode(codec, payload, raw_size):
    if codec == "lzma6":
        return subprocess.run(["xz", "-d", "-c"], input=payload, stdout=subprocess.PIPE,
                              check=True).stdout
    if codec == "zlib5":
        assert payload[:2] == b"\x78\x5e"
        return zlib.decompress(payload[2:], -15)
    if codec == "lz4":
        return subprocess.run(["lz4", "-d", "-c"], input=lz4_frame(payload),
                              stdout=subprocess.PIPE, check=True).stdout
    return None  # lzvn, lzfse: no independent decoder; the round trip covers them


def check_blocks(codec, stream, data, block):
    letters = dict(zip(CODECS, "zxf4e-"))
    check(stream[:4] == b"pbz" + letters[codec].encode(), "%s header" % codec)
    (bs,) = struct.unpack(">Q", stream[4:12])
    check(bs == block, "%s block size" % codec)
    pos, raw_pos = 12, 0
    while pos < len(stream):
        r, p = struct.unpack(">QQ", stream[pos:pos + 16])
        payload = stream[pos + 16:pos + 16 + p]
        expect = data[raw_pos:raw_pos + r]
        check(r == min(block, len(data) - raw_pos) and p <= r, "%s sizes %d %d" % (codec, r, p))
        if p == r:
            check(payload == expect, "%s stored block at %d" % (codec, raw_pos))
        else:
            got = independent_decode(codec, payload, r)
            if got is not None:
                check(got == expect, "%s block at %d" % (codec, raw_pos))
        pos += 16 + p
        raw_pos += r
    check(raw_pos == len(data), "%s covers the input" % codec)


def codecs(tmp):
    data = corpus(9 << 20)
    for codec in sys.argv[2:] or CODECS:
        for block in (64 << 10, 1 << 20, 8 << 20):
            first = None
            for threads in (1, 2, 4, 8, 15):
                r = run(["pbz", "-c", "-a", codec, "-b", str(block), "-t", str(threads)], data,
                        timeout=600)
                check(r.returncode == 0, "%s %d %d exit" % (codec, block, threads))
                if first is None:
                    first = r.stdout
                    check_blocks(codec, first, data, block)
                    d = run(["pbz", "-d", "-t", "4"], first, timeout=600)
                    check(d.returncode == 0 and d.stdout == data, "%s %d round trip" % (codec, block))
                else:
                    check(r.stdout == first, "%s %d: %d threads differ" % (codec, block, threads))
    empty = run(["pbz", "-c", "-a", "lz4", "-b", "4096", "-t", "2"], b"")
    check(empty.returncode == 0 and len(empty.stdout) == 12, "empty input")


# --- decode-any -----------------------------------------------------------------------------

def gzip_member(data, name=None, comment=None, extra=None, hcrc=False):
    flags, head = 0, b""
    if extra is not None:
        flags |= 4
        head += struct.pack("<H", len(extra)) + extra
    if name is not None:
        flags |= 8
        head += name + b"\0"
    if comment is not None:
        flags |= 16
        head += comment + b"\0"
    fixed = bytes([0x1F, 0x8B, 8, flags | (2 if hcrc else 0)]) + b"\0\0\0\0\0\3"
    member = fixed + head
    if hcrc:
        member += struct.pack("<H", zlib.crc32(member) & 0xFFFF)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return member + c.compress(data) + c.flush() + struct.pack("<II", zlib.crc32(data),
                                                                 len(data) & 0xFFFFFFFF)


def tool(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def decode_any(tmp):
    data = corpus(3 << 20)
    cases = {"xz": tool(["xz", "-c"], data), "xz -T4": tool(["xz", "-c", "-T4",
                                                               "--block-size=500000"], data),
             "gzip": tool(["gzip", "-c"], data), "pigz": tool(["pigz", "-c", "-p", "4"], data),
             "zlib": zlib.compress(data, 6), "zlib 9": zlib.compress(data, 9),
             "gzip FNAME": gzip_member(data, name=b"data.bin"),
             "gzip empty FNAME, FCOMMENT": gzip_member(data, name=b"", comment=b"a comment"),
             "gzip FEXTRA": gzip_member(data, extra=b"AB\x02\x00hi"),
             "gzip all, FHCRC": gzip_member(data, name=b"n", comment=b"c", extra=b"xy",
                                            hcrc=True),
             "python gzip": gzip.compress(data),
             "pbz": run(["pbz", "-c", "-a", "zlib5", "-b", "262144", "-t", "3"], data).stdout,
             "pbzx mixed": pbzx.container([(data[:400000], False), (data[400000:500000], True),
                                           (data[500000:2000000], False),
                                           (data[2000000:], True)])}
    for level in range(1, 10):
        cases["bzip2 -%d" % level] = tool(["bzip2", "-c", "-%d" % level], data[:1 << 20])
    for name, blob in cases.items():
        r = run(["decode-any"], blob)
        want = data[:1 << 20] if name.startswith("bzip2") else data
        check(r.returncode == 0 and r.stdout == want, "decode-any %s (%d)" % (name, r.returncode))


# --- pbzfile --------------------------------------------------------------------------------

def pbzfile(tmp):
    data = corpus(5 << 20)
    path = os.path.join(tmp, "f.pbz")
    for wmode in ("w,a=lzfse,b=256k,t=4", "w,a=zlib,b=1m", "w,a=lzma,b=512k,t=2",
                  "w,a=lz4,b=100000"):
        r = run(["pbzfile", wmode, path], data, timeout=600)
        check(r.returncode == 0, "write %s" % wmode)
        d = run(["pbz", "-d", "-t", "2"], open(path, "rb").read())
        check(d.stdout == data, "write %s decodes" % wmode)
        rng = random.Random(wmode)
        for rmode in ("r,c=1", "r,c=4"):
            for _ in range(12):
                off = rng.randrange(len(data) + 100)
                n = rng.randrange(1, 1 << 20)
                r = run(["pbzfile", rmode, path, "--seek", str(min(off, len(data))), "--len",
                         str(n)])
                check(r.returncode == 0 and r.stdout == data[off:off + n],
                      "%s %s at %d+%d" % (wmode, rmode, off, n))
    run(["pbzfile", "w,a=lz4,b=64k", path], data)
    r = run(["pbzfile", "r,c=1", path, "--seek", str(65536 + 10), "--len", str(2 * 65536)])
    check(r.stdout == data[65546:65546 + 131072] and b"blocks decoded: 3" in r.stderr,
          "three blocks decoded once: %r" % r.stderr)
    r = run(["pbzfile", "r,b=1m", path])
    check(r.returncode == 1 and b"a,b,t options are invalid in read mode" in r.stderr, "r,b")


# --- bad input ------------------------------------------------------------------------------

def pbz_header(letter, block):
    return b"pbz" + letter + struct.pack(">Q", block)


def set_block_field(stream, at, value):
    return stream[:at] + struct.pack(">Q", value) + stream[at + 8:]


def damaged_blocks(data):
    """Streams of 300,000 bytes in 131,072-byte blocks whose second block does not decode to
    exactly its raw size, or whose header is cut or holds raw bytes without a payload: each
    must fail, not end with success on short or wrong bytes."""
    text = data[:300000]
    rows = []
    for codec in ("lz4", "zlib5"):
        s = run(["pbz", "-c", "-a", codec, "-b", "131072", "-t", "1"], text).stdout
        second = 12 + 16 + struct.unpack(">Q", s[20:28])[0]
        rows.append(("%s raw size 4096 short" % codec,
                     set_block_field(s, second, 131072 - 4096), b"invalid output size"))
        if codec == "lz4":
            rows.append(("payload size 0", set_block_field(s, second + 8, 0),
                         b"invalid block header"))
            rows.append(("header cut after 8 bytes", s[:second + 8],
                         b"failed to read the entire block to decode"))
    return rows


def pbz_blocks(stream):
    """(offset of the payload, raw size, payload) of every block of a "pbz" stream."""
    out, off = [], 12
    while off + 16 <= len(stream):
        raw, size = struct.unpack(">QQ", stream[off:off + 16])
        out.append((off + 16, raw, stream[off + 16:off + 16 + size]))
        off += 16 + size
    return out


def zlib_verdict(stream):
    """Python's zlib on every block: a zlib5 payload (two header bytes, then raw deflate) must
    end its data exactly at the block's raw size with nothing after it."""
    for _, raw, payload in pbz_blocks(stream):
        if len(payload) == raw:
            continue
        d = zlib.decompressobj(-15)
        try:
            out = d.decompress(payload[2:], raw + 1)
        except zlib.error:
            return False
        if len(out) != raw or not d.eof or d.unused_data or d.unconsumed_tail:
            return False
    return True


def flips(tmp):
    """Single-bit flips of zlib5 payloads: pbz -d succeeds exactly when Python's zlib decodes
    every block to its raw size, and then gives the bytes zlib gives."""
    data = corpus(1 << 20)[:300000]
    s = run(["pbz", "-c", "-a", "zlib5", "-b", "131072", "-t", "1"], data).stdout
    blocks = pbz_blocks(s)
    rnd = random.Random(56)
    failed = 0
    for i in range(150):
        at, _, payload = blocks[rnd.randrange(len(blocks))]
        pos = at + 2 + rnd.randrange(len(payload) - 2)
        b = bytearray(s)
        b[pos] ^= 1 << rnd.randrange(8)
        b = bytes(b)
        r = run(["pbz", "-d", "-t", "2"], b, timeout=60)
        good = zlib_verdict(b)
        check((r.returncode == 0) == good, "flip %d at %d: exit %d, zlib %s" % (
            i, pos, r.returncode, "decodes" if good else "fails"))
        if good:
            want = b"".join(p if len(p) == raw else zlib.decompress(p[2:], -15)
                            for _, raw, p in pbz_blocks(b))
            check(r.stdout == want, "flip %d at %d: the bytes zlib gives" % (i, pos))
        failed += not good
    check(failed > 0, "some flips must fail")


def bad_input(tmp):
    data = corpus(1 << 20)
    good = run(["pbz", "-c", "-a", "lz4", "-b", "65536", "-t", "2"], data).stdout
    huge = pbz_header(b"-", 1 << 40) + struct.pack(">QQ", 10, 10) + b"x" * 10
    raw_above = pbz_header(b"4", 4096) + struct.pack(">QQ", 4097, 10) + b"\0" * 10
    pay_above = pbz_header(b"4", 4096) + struct.pack(">QQ", 4096, 4097) + b"\0" * 4097
    rows = [("block size 0", pbz_header(b"z", 0), b"ERROR: invalid blockSize in input stream"),
            ("unknown codec letter", pbz_header(b"q", 4096),
             b"ERROR: invalid header in input stream"),
            ("header block size 2^40", huge, b"above the limit"),
            ("raw size above the block size", raw_above, b"invalid block header"),
            ("payload size above the block size", pay_above, b"invalid block header"),
            ("last block cut short", good[:-7],
             b"failed to read the entire block to decode")]
    rows += damaged_blocks(data)
    for name, blob, msg in rows:
        r = run(["pbz", "-d", "-v", "-t", "3"], blob, timeout=60)
        check(r.returncode == 1 and msg in r.stderr, "pbz -d %s: %r" % (name, r.stderr[-300:]))
    # A header whose block size needs more than the decoding memory budget for one worker.
    r = subprocess.run([TOOL, "pbz", "-d", "-t", "3"], input=pbz_header(b"4", 1 << 30) +
                       struct.pack(">QQ", 1 << 30, 10) + b"\0" * 10, capture_output=True,
                       timeout=60, env=dict(os.environ, ORVANE_PBZ_DECODE_MEMORY=str(64 << 20)))
    check(r.returncode == 1 and b"above the decoding memory budget" in r.stderr,
          "pbz -d above the memory budget: %r" % r.stderr[-300:])
    r = run(["pbz", "-d", "-v", "-t", "3"], good[:-7], timeout=60)
    check(r.stdout == data[:len(data) - len(data) % 65536 or len(data) - 65536][:len(r.stdout)]
          and len(r.stdout) == (len(data) // 65536 - (0 if len(data) % 65536 else 1)) * 65536,
          "cut stream: earlier blocks written (%d bytes)" % len(r.stdout))
    r = run(["pbz", "-c", "-b", "0"], b"abc")
    check(r.returncode == 1, "pbz -c -b 0 fails")
    # Cut xz and bzip2, as such and inside pbzx; 1..15 bytes where a pbzx block header belongs.
    xzd, bzd = tool(["xz", "-c"], data), tool(["bzip2", "-c"], data)
    cut = {"xz": xzd[:len(xzd) // 2], "xz tail": xzd[:-3], "bzip2": bzd[:len(bzd) // 2],
           "bzip2 tail": bzd[:-3],
           "pbzx cut xz": pbzx.container([(data[:100000], True)]) + struct.pack(
               ">QQ", 200000, len(xzd) // 3) + xzd[:len(xzd) // 3]}
    for k in range(1, 16):
        cut["pbzx %d header bytes" % k] = pbzx.container([(data[:5000], False)]) + b"\0" * k
    for name, blob in cut.items():
        r = run(["decode-any"], blob, timeout=60)
        check(r.returncode == 1, "decode-any %s must fail" % name)
    fextra = bytes([0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3]) + struct.pack("<H", 60000) + b"abc"
    r = run(["decode-any"], fextra)
    check(r.returncode == 1 and b"parsing gzip header" in r.stderr, "gzip FEXTRA too long")


def main():
    what = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="suveldev.") as tmp:
        {"digests": digests, "codecs": codecs, "decode_any": decode_any, "pbzfile": pbzfile,
         "flips": flips,
         "bad_input": bad_input}[what](tmp)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
