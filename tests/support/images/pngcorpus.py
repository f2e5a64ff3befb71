#!/usr/bin/python3
"""A small PNG writer and the corpus the image-loader tests decode.

    pngcorpus.py OUTDIR

For every case it writes NAME.png and NAME.rgba, the expected decoded pixels (8-bit red,
green, blue, alpha, rows top to bottom) computed from the writer's own model of the image
(16-bit samples keep their high byte, low-depth grey is scaled by 255 / (2^depth - 1), a
transparency key gives alpha 0). Where PIL reads the same meaning (every case without a
16-bit sample or a low-depth grey key), the expected pixels are checked against PIL's
decode here, so PIL stands as an independent decoder. Damaged twins get "-badcrc" (every
chunk checksum and the zlib checksum wrong): they must decode equal to the intact file.
"""
import io
import os
import struct
import sys
import zlib

from PIL import Image

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data, bad_crc=False):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    if bad_crc:
        crc ^= 0xDEADBEEF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def pack_line(samples, depth):
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def filtered(lines, bpp, filt):
    """Applies filter `filt` (0-4, or 'mix' cycling through all) to each line."""
    out, prev = bytearray(), None
    for y, line in enumerate(lines):
        f = (y % 5) if filt == "mix" else filt
        cur = bytearray()
        for i, x in enumerate(line):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i] if prev is not None else 0
            c = prev[i - bpp] if prev is not None and i >= bpp else 0
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur.append((x - p) & 0xFF)
        out.append(f)
        out += cur
        prev = line
    return bytes(out)


def encode(w, h, color, depth, pixels, palette=None, trns=None, interlace=False, filt="mix",
           bad_crc=False, extra_chunks=(), level=9, split_idat=False):
    """pixels[y][x] is a tuple of samples (one per channel)."""
    ch = CHANNELS[color]
    bpp = max(1, depth * ch // 8)
    raw = bytearray()
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for (x0, y0, dx, dy) in passes:
        xs, ys = list(range(x0, w, dx)), list(range(y0, h, dy))
        if not xs or not ys:
            continue
        lines = [pack_line([s for x in xs for s in pixels[y][x]], depth) for y in ys]
        raw += filtered(lines, bpp, filt)
    z = bytearray(zlib.compress(bytes(raw), level))
    if bad_crc:
        z[-1] ^= 0xFF
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color, 0, 0, 1 if interlace else 0),
                 bad_crc)
    for kind, data in extra_chunks:
        out += chunk(kind, data, bad_crc)
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(p[:3]) for p in palette), bad_crc)
    if trns is not None:
        out += chunk(b"tRNS", trns, bad_crc)
    if split_idat:
        half = len(z) // 2
        out += chunk(b"IDAT", bytes(z[:half]), bad_crc) + chunk(b"IDAT", bytes(z[half:]), bad_crc)
    else:
        out += chunk(b"IDAT", bytes(z), bad_crc)
    out += chunk(b"IEND", b"", bad_crc)
    return out


def expected(w, h, color, depth, pixels, palette=None, key=None, alphas=None):
    out = bytearray()
    to8 = (lambda s: s >> 8) if depth == 16 else (lambda s: s) if depth == 8 else (
        lambda s: s * 255 // ((1 << depth) - 1))
    for y in range(h):
        for x in range(w):
            p = pixels[y][x]
            if color == 0:
                g = to8(p[0])
                out += bytes([g, g, g, 0 if key is not None and p[0] == key else 255])
            elif color == 2:
                a = 0 if key is not None and tuple(p) == tuple(key) else 255
                out += bytes([to8(p[0]), to8(p[1]), to8(p[2]), a])
            elif color == 3:
                e = palette[p[0]]
                a = alphas[p[0]] if alphas is not None and p[0] < len(alphas) else 255
                out += bytes([e[0], e[1], e[2], a])
            elif color == 4:
                g = to8(p[0])
                out += bytes([g, g, g, to8(p[1])])
            else:
                out += bytes([to8(p[0]), to8(p[1]), to8(p[2]), to8(p[3])])
    return bytes(out)


def pattern(w, h, color, depth, seed):
    m = (1 << depth) - 1
    ch = CHANNELS[color]
    return [[tuple(((x * 7 + y * 13 + c * 29 + seed) * 2654435761 >> 7) & m for c in range(ch))
             for x in range(w)] for y in range(h)]


def cases():
    out = []
    for color, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)),
                          (6, (8, 16))):
        for depth in depths:
            for interlace in (False, True):
                w, h = (13, 11)
                px = pattern(w, h, color, depth, color * 100 + depth)
                palette = alphas = None
                kw = {}
                if color == 3:
                    n = 1 << depth
                    palette = [((i * 37) & 255, (i * 91) & 255, (i * 53) & 255) for i in range(n)]
                    alphas = [(i * 17) & 255 for i in range(n // 2 + 1)]
                    kw = dict(palette=palette, trns=bytes(alphas))
                name = "c%d-d%d%s" % (color, depth, "-adam7" if interlace else "")
                oracle = depth != 16
                out.append((name, w, h, color, depth, px, kw, dict(palette=palette, alphas=alphas),
                            interlace, oracle))
    # Transparency keys: grey 8-bit, true colour 8 and 16-bit, 2-bit grey keys 3 and 1.
    px = pattern(9, 5, 0, 8, 3)
    out.append(("c0-d8-key", 9, 5, 0, 8, px, dict(trns=struct.pack(">H", px[1][1][0])),
                dict(key=px[1][1][0]), False, True))
    px = pattern(9, 5, 2, 8, 4)
    out.append(("c2-d8-key", 9, 5, 2, 8, px, dict(trns=struct.pack(">HHH", *px[2][3])),
                dict(key=px[2][3]), False, True))
    px = pattern(9, 5, 2, 16, 5)
    out.append(("c2-d16-key", 9, 5, 2, 16, px, dict(trns=struct.pack(">HHH", *px[0][4])),
                dict(key=px[0][4]), False, False))
    px = [[((x + y) % 4,) for x in range(6)] for y in range(3)]
    for key in (3, 1):
        out.append(("c0-d2-key%d" % key, 6, 3, 0, 2, px, dict(trns=struct.pack(">H", key)),
                    dict(key=key), False, False))
    # An 8-bit true-colour image whose key is above 255 never matches.
    px = [[(1, 2, 3)] * 4] * 2
    out.append(("c2-d8-key-high", 4, 2, 2, 8, px, dict(trns=struct.pack(">HHH", 257, 2, 3)),
                dict(key=(257, 2, 3)), False, False))
    # Stored blocks (level 0), split data chunks, an ancillary chunk of our own.
    px = pattern(20, 7, 6, 8, 9)
    out.append(("c6-stored", 20, 7, 6, 8, px, dict(level=0, split_idat=True,
                                                    extra_chunks=[(b"orVn", b"x" * 5)]),
                {}, False, True))
    # A single pixel: red 255, green 0, blue 0, alpha 128.
    out.append(("c6-one", 1, 1, 6, 8, [[(255, 0, 0, 128)]], {}, {}, False, True))
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    names = []
    for (name, w, h, color, depth, px, kw, ekw, interlace, oracle) in cases():
        data = encode(w, h, color, depth, px, interlace=interlace, **kw)
        bad = encode(w, h, color, depth, px, interlace=interlace, bad_crc=True, **kw)
        want = expected(w, h, color, depth, px, **ekw)
        if oracle:
            im = Image.open(io.BytesIO(data))
            im.load()
            got = im.convert("RGBA").tobytes()
            if got != want:
                sys.exit("PIL disagrees with the model on " + name)
        for suffix, content in ((".png", data), ("-badcrc.png", bad), (".rgba", want)):
            with open(os.path.join(outdir, name + suffix), "wb") as f:
                f.write(content)
        names.append("%s %d %d" % (name, w, h))
    with open(os.path.join(outdir, "index.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()
