#!/usr/bin/python3
"""Draws the display's artwork as run-length TGA files (image type 10, 32-bit BGRA).

    artwork.py OUTDIR

writes, for compact and regular displays at @1x and @2x, "tavixlogo-<form>@<n>x.tga" (a
ring with a bar through it on a transparent background, soft edges), and the prompts
"power-button-prompt-..." and "disconnect-prompt-..." (an outlined panel with a symbol).
The regular logo at @2x is 86 x 116 pixels, so that at (113, 137) it sits in the middle of a
312 x 390 display; the compact one is 74 x 102 for (99, 119) on 272 x 340.
"""
import math
import os
import struct
import sys

SIZES = {"regular": (86, 116), "compact": (74, 102)}


def rle_tga(w, h, pixels, top_first=True):
    """pixels[y][x] = (r, g, b, a); rows are stored top first (descriptor bit 5)."""
    out = bytearray(struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, w, h, 32,
                                0x28 if top_first else 0x08))
    rows = pixels if top_first else list(reversed(pixels))
    for row in rows:
        x = 0
        while x < w:
            run = 1
            while x + run < w and run < 128 and row[x + run] == row[x]:
                run += 1
            if run > 1:
                r, g, b, a = row[x]
                out += bytes([0x80 | (run - 1), b, g, r, a])
                x += run
                continue
            n = 1
            while x + n < w and n < 128 and (x + n + 1 >= w or row[x + n] != row[x + n + 1]):
                n += 1
            out.append(n - 1)
            for r, g, b, a in row[x:x + n]:
                out += bytes([b, g, r, a])
            x += n
    return bytes(out)


def coverage(fn, x, y, s=4):
    n = 0
    for i in range(s):
        for j in range(s):
            if fn(x + (i + 0.5) / s, y + (j + 0.5) / s):
                n += 1
    return n * 255 // (s * s)


def logo(w, h):
    cx, cy = w / 2, h / 2
    r_out, r_in = min(w, h) * 0.45, min(w, h) * 0.32

    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        return (r_in <= d <= r_out) or (abs(x - cx) < w * 0.06 and abs(y - cy) < h * 0.42)

    return [[(235, 235, 240, coverage(inside, x, y)) if coverage(inside, x, y) else (0, 0, 0, 0)
             for x in range(w)] for y in range(h)]


def prompt(w, h, kind):
    def inside(x, y):
        edge = min(x, y, w - x, h - y) < 3
        if kind == "power":
            sym = abs(x - w * 0.8) < w * 0.05 and abs(y - h * 0.5) < h * 0.15
        else:
            sym = abs((x - w / 2) - (y - h / 2)) < 3 or abs((x - w / 2) + (y - h / 2)) < 3
        return edge or sym

    return [[(255, 255, 255, 255) if inside(x + 0.5, y + 0.5) else (0, 0, 0, 0)
             for x in range(w)] for y in range(h)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for form, (w2, h2) in SIZES.items():
        for scale in (1, 2):
            w, h = (w2 * scale // 2, h2 * scale // 2)
            with open(os.path.join(out, "tavixlogo-%s@%dx.tga" % (form, scale)), "wb") as f:
                f.write(rle_tga(w, h, logo(w, h), top_first=(scale == 2)))
            pw, ph = 120 * scale // 2 + 60, 80 * scale // 2 + 40
            for kind, name in (("power", "power-button-prompt"), ("disconnect", "disconnect-prompt")):
                with open(os.path.join(out, "%s-%s@%dx.tga" % (name, form, scale)), "wb") as f:
                    f.write(rle_tga(pw, ph, prompt(pw, ph, kind)))


if __name__ == "__main__":
    main()
