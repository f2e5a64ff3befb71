"""Fixture writers for the patch engines.

A patch made by Debian's bsdiff(1) ("BSDIFF40", bzip2 streams) is parsed into its control
triples and its diff and extra bytes, and re-encoded as:
  bx40(...)        "BXDIFF40" (xz streams) and, with the input, "BXDIFF41"
  bx50(...)        "BXDIFF50" with one to three input variants, xz or "pbzx" streams,
                   the in-place flag; bx50_full(...) the full replacement form
  qjdiff(...)      "QJDIFF10" shared-cache patches from a list of COPY, PATCH and EXTRACT
                   segments
Everything is built from the formats' tables; no patch is made here from scratch except by
re-encoding a bsdiff patch or by writing the control records explicitly.
"""
import bz2
import hashlib
import lzma
import struct


def sm(v):
    """8-byte little-endian sign-magnitude."""
    if v < 0:
        return struct.pack("<Q", (-v) | (1 << 63))
    return struct.pack("<Q", v)


def unsm(b):
    v = struct.unpack("<Q", b)[0]
    mag = v & ((1 << 63) - 1)
    return -mag if v >> 63 else mag


def parse_bsdiff(patch):
    """Returns (triples [(add, copy, seek)], diff bytes, extra bytes, new size)."""
    assert patch[:8] == b"BSDIFF40"
    clen, dlen, newsize = unsm(patch[8:16]), unsm(patch[16:24]), unsm(patch[24:32])
    ctrl = bz2.decompress(patch[32:32 + clen]) if clen else b""
    diff = bz2.decompress(patch[32 + clen:32 + clen + dlen]) if dlen else b""
    rest = patch[32 + clen + dlen:]
    extra = bz2.decompress(rest) if rest else b""
    triples = [(unsm(ctrl[i:i + 8]), unsm(ctrl[i + 8:i + 16]), unsm(ctrl[i + 16:i + 24]))
               for i in range(0, len(ctrl), 24)]
    return triples, diff, extra, newsize


def xz(data, check=lzma.CHECK_CRC64):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check)


def pbzx(data, block=1 << 16):
    """A "pbzx" container: big-endian, xz blocks of `block` raw bytes."""
    out = bytearray(b"pbzx" + struct.pack(">Q", block))
    for i in range(0, max(len(data), 1), block):
        raw = data[i:i + block]
        comp = xz(raw)
        if len(comp) >= len(raw) and raw:
            out += struct.pack(">QQ", len(raw), len(raw)) + raw
        else:
            out += struct.pack(">QQ", len(raw), len(comp)) + comp
    return bytes(out)


def ctrl_bytes(triples):
    return b"".join(sm(a) + sm(c) + sm(s) for a, c, s in triples)


def bsdiff40(triples, diff, extra, newsize, magic=b"BSDIFF40", old=None):
    """A bsdiff-family patch; "BSDIFF40" in bzip2, "BXDIFF40"/"BXDIFF41" in xz."""
    enc = (lambda d: bz2.compress(d)) if magic == b"BSDIFF40" else xz
    c, d, e = enc(ctrl_bytes(triples)), enc(diff), enc(extra)
    head = magic + sm(len(c)) + sm(len(d)) + sm(newsize)
    if magic == b"BXDIFF41":
        head += hashlib.sha1(old).digest()
    return head + c + d + e


def bx40_from_bsdiff(patch, magic=b"BXDIFF40", old=None):
    t, d, e, n = parse_bsdiff(patch)
    return bsdiff40(t, d, e, n, magic, old)


def bx50(new, variants, records, archive, in_place=True, codec="xz", extra=b""):
    """A "BXDIFF50" patch.

    variants: list of (input bytes, diff bytes, [position change per record]);
    records: list of (diff length, archive length); archive: the archive bytes.
    """
    enc = xz if codec == "xz" else pbzx
    n = len(variants)
    ctrl = b"".join(sm(d) + sm(a) + b"".join(sm(v[2][i]) for v in variants)
                    for i, (d, a) in enumerate(records))
    c = enc(ctrl)
    ds = [enc(v[1]) for v in variants]
    ar = enc(archive)
    head = (b"BXDIFF50" + struct.pack("<IIQQQ", n, 1 if in_place else 0, len(new), len(c), len(ar))
            + hashlib.sha1(new).digest())
    ents = b"".join(struct.pack("<Q", len(d)) + hashlib.sha1(v[0]).digest()
                    for d, v in zip(ds, variants))
    return head + ents + c + b"".join(ds) + ar + extra


def bx50_full(new, codec="xz"):
    enc = xz if codec == "xz" else pbzx
    p = enc(new)
    return (b"BXDIFF50" + struct.pack("<IIQQQ", 0, 0, len(new), 0, len(p))
            + hashlib.sha1(new).digest() + p)


def bx50_from_bsdiff(patch, old, new, extra_inputs=(), **kw):
    """Re-encodes a bsdiff patch as "BXDIFF50". Each extra input (same length as `old`)
    becomes one more variant with its own diff stream over the same input positions."""
    t, diff, extra, _ = parse_bsdiff(patch)
    records = [(a, c) for a, c, _ in t]
    seeks = [s for _, _, s in t]
    variants = [(old, diff, seeks)]
    for other in extra_inputs:
        assert len(other) == len(old)
        nd = bytearray(len(diff))
        ipos = dpos = 0
        for a, c, s in t:
            for k in range(a):
                nd[dpos + k] = (diff[dpos + k] + old[ipos + k] - other[ipos + k]) & 0xFF
            dpos += a
            ipos += a + s
        variants.append((other, bytes(nd), seeks))
    # Variant order: put the extra inputs first so that a later entry matches too.
    variants = variants[1:] + variants[:1] if extra_inputs else variants
    return bx50(new, variants, records, extra, **kw)


def qjdiff(old, segments, digest=None, count=None):
    """A "QJDIFF10" patch. segments: list of dicts with op "COPY" (in_off, size), "PATCH"
    (in_off, in_size, out bytes: embedded "BXDIFF40" payload from bsdiff40 args or a
    one-record whole-range diff), "EXTRACT" (out bytes) or raw fields for hostile rows."""
    table, patches, extracts = b"", b"", b""
    for s in segments:
        op = s["op"]
        if op == "COPY":
            table += struct.pack("<IIII", s["size"], 0, s["in_off"], s["size"])
        elif op == "PATCH":
            pl = s.get("payload")
            if pl is None:
                src = old[s["in_off"]:s["in_off"] + s["in_size"]]
                out = s["out"]
                k = min(len(src), len(out))
                diff = bytes((out[i] - src[i]) & 0xFF for i in range(k))
                triples = [(k, len(out) - k, 0)]
                pl = bsdiff40(triples, diff, out[k:], len(out), b"BXDIFF40")
            table += struct.pack("<IIII", s.get("out_size", len(s.get("out", b""))),
                                 (1 << 30) | len(pl), s["in_off"], s["in_size"])
            patches += pl
        elif op == "EXTRACT":
            pl = xz(s["out"])
            table += struct.pack("<IIII", len(s["out"]), (2 << 30) | len(pl), 0xFFFFFFFF, 0)
            extracts += pl
        elif op == "RAW":
            table += struct.pack("<IIII", *s["fields"])
    d = digest if digest is not None else hashlib.sha1(old).digest()
    return b"QJDIFF10" + struct.pack("<I", len(segments) if count is None else count) + d + table + patches + extracts


def main(argv):
    """patchfix.py FORM OLD NEW BSDIFF-PATCH OUT: writes the bsdiff patch re-encoded as FORM
    (BXDIFF40, BXDIFF41, BXDIFF50, BXDIFF50-pbzx, BXDIFF50-full)."""
    form, old_p, new_p, patch_p, out_p = argv
    old, new, patch = (open(p, "rb").read() for p in (old_p, new_p, patch_p))
    if form in ("BXDIFF40", "BXDIFF41"):
        data = bx40_from_bsdiff(patch, form.encode(), old)
    elif form == "BXDIFF50":
        data = bx50_from_bsdiff(patch, old, new)
    elif form == "BXDIFF50-pbzx":
        data = bx50_from_bsdiff(patch, old, new, codec="pbzx")
    elif form == "BXDIFF50-full":
        data = bx50_full(new)
    else:
        raise SystemExit("unknown form " + form)
    with open(out_p, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    import sys
    main(sys.argv[1:])


# --- Package patches ---------------------------------------------------------------------
# A package is a run of segments, each a "pbz" stream of one block (block size = content
# size). `pbz(data, codec, block)` is the caller's encoder (suvel-dev pbz -c), so the bytes a
# package holds are exactly those the patch engine writes.

PKG_CODECS = {1: "lzfse", 2: "lzma6", 3: "zlib5"}


def pkg_segment_bytes(content, compression, pbz):
    if compression == 0:
        return content
    return pbz(content, PKG_CODECS[compression], max(1, len(content)))


def pkg_full(content, compression, pbz, payload_codec="zlib5", out_size=None, header=None):
    """A full-replacement segment: (segment bytes in the patch, output bytes)."""
    out = pkg_segment_bytes(content, compression, pbz)
    arch = pbz(content, payload_codec, 1 << 20)
    h = header or {}
    head = struct.pack("<IIQQQQQ", h.get("type", 1), h.get("compression", compression),
                       h.get("content", len(content)), h.get("window", 0),
                       out_size if out_size is not None else len(out), 0, len(arch))
    return head + arch, out


def pkg_delta(new, inputs, records, compression, pbz, window, payload_codec="zlib5",
              out_size=None, header=None):
    """A delta segment rebuilding `new` from each input variant.

    inputs: list of (input package bytes, segment offset, segment size, decoded segment);
    records: list of (diff length, archive length, [position change per variant]).
    Returns (segment bytes in the patch, output bytes)."""
    out = pkg_segment_bytes(new, compression, pbz)
    ctrl = b"".join(sm(d) + sm(a) + b"".join(sm(c) for c in ch) for d, a, ch in records)
    diffs = []
    for v, (_pkg, _off, _size, old) in enumerate(inputs):
        pos, opos, diff = 0, 0, bytearray()
        for d, a, ch in records:
            for k in range(d):
                diff.append((new[opos + k] - old[pos + k]) & 0xFF)
            pos += d
            opos += d + a
            pos += ch[v]
        diffs.append(bytes(diff))
    arch, opos = bytearray(), 0
    for d, a, _ in records:
        arch += new[opos + d:opos + d + a]
        opos += d + a
    c = pbz(ctrl, payload_codec, 1 << 20)
    ds = [pbz(d, payload_codec, 1 << 20) for d in diffs]
    ar = pbz(bytes(arch), payload_codec, 1 << 20)
    h = header or {}
    head = struct.pack("<IIQQQQQ", h.get("type", 2), h.get("compression", compression),
                       h.get("content", len(new)), h.get("window", window),
                       out_size if out_size is not None else len(out), len(c), len(ar))
    ents = b"".join(struct.pack("<QQQ", off, size, len(d))
                    for (_p, off, size, _o), d in zip(inputs, ds))
    return head + ents + c + b"".join(ds) + ar, out


def pkg_patch(segments, outputs, input_packages, skip=b"PKGPATCH"):
    """The whole package patch: header, variant digests, segments; returns (patch, output)."""
    output = b"".join(outputs)
    head = (skip + struct.pack("<I", len(input_packages)) + hashlib.sha1(output).digest()
            + b"".join(hashlib.sha1(p).digest() for p in input_packages))
    return head + b"".join(segments), output


# --- Assets directories ------------------------------------------------------------------

def write_assets(root, kind, patches=None, payload=None, pieces=None, removed=None, links=None,
                 prepare_patches=None, prepare_payload=b""):
    """Lays out an assets directory of kind 1 (ordinary), 2 (full replacement) or 3 (payload
    in pieces). patches: {relative path: patch bytes}; pieces: [(archive bytes or None for a
    missing piece, disk usage)]; removed/links: list of lines."""
    import os

    def put(rel, data):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    os.makedirs(root, exist_ok=True)
    if kind in (1, 3):
        os.makedirs(os.path.join(root, "patches"), exist_ok=True)
        os.makedirs(os.path.join(root, "prepare_patches"), exist_ok=True)
        for rel, data in (patches or {}).items():
            put(os.path.join("patches", rel), data)
        for rel, data in (prepare_patches or {}).items():
            put(os.path.join("prepare_patches", rel), data)
        put("removed.txt", "".join(l + "\n" for l in (removed or [])).encode())
    put("links.txt", "".join(l + "\n" for l in (links or [])).encode())
    put("prepare_payload", prepare_payload)
    if kind == 3:
        lines = ""
        for i, (data, usage) in enumerate(pieces or []):
            lines += "%d: %d\n" % (i, usage)
            if data is not None:
                put("payload.%03d" % i, data)
        put("payload_chunks.txt", lines.encode())
    else:
        put("payload", payload or b"")
