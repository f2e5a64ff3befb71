"""A model of the progress display's frames, drawn from the ring's formulas (tick angles,
radius, the 8 x 8 supersampled mask and its partial-coverage shading) and the logo's
blending, for tests that compare presented frames pixel by pixel."""
import math

from PIL import Image

LIT, UNLIT = (0x96, 0x96, 0x96), (0x2D, 0x2D, 0x2D)


def round_away(v):
    return int(v + 0.5) if v >= 0 else int(v - 0.5)


def draw_ring(px, width, height, progress, rotation=0, compact=False):
    """The ring as the display draws it, into px (a dict (x, y) -> rgb)."""
    n = 11 if compact else 12
    side = 16 * n
    c = (side - 1) / 2.0
    R = width / 2.0 - n
    rot = rotation * math.pi / 180.0
    p = math.floor(progress)
    for i in range(100):
        a = rot + i * 2.0 * math.pi / 100
        color = LIT if i < p else UNLIT
        ca, sa = math.cos(a), math.sin(a)
        mask = set()
        for k in range(-8, 8):
            for t in range(8 * n):
                col = round_away(c + ca * (k + 0.5) - sa * (t - c))
                row = round_away(c + sa * (k + 0.5) + ca * (t - c))
                col = min(max(col, 0), side - 1)
                row = min(max(row, 0), side - 1)
                mask.add((row, col))
        counts = {}
        for (row, col) in mask:
            cell = (row // 8, col // 8)
            counts[cell] = counts.get(cell, 0) + 1
        cx = round_away(width / 2.0 + sa * R)
        cy = round_away(height / 2.0 - ca * R)
        for (by, bx), cnt in counts.items():
            s = cnt * 255
            if s <= 63:
                continue
            x, y = cx - n + bx, cy - n + by
            if not (0 <= x < width and 0 <= y < height):
                continue
            f = (s // 64) / 255.0
            px[(x, y)] = color if f >= 1.0 else tuple(int(v * f) for v in color)


def model(width, height, logo, logo_at, progress, rotation=0, background=(0, 0, 0),
          compact=False, aux=None):
    """The expected frame: background, logo blended once with the background, the auxiliary
    image (centred, blended the same way), the ring."""
    px = {}
    if aux is not None:
        ax, ay = (width - aux.width) // 2, (height - aux.height) // 2
    for image, at in ((logo, logo_at), (aux, (ax, ay) if aux is not None else None)):
        if image is None:
            continue
        logo, logo_at = image, at
        im = logo.convert("RGBA")
        if rotation == 180:
            im = im.rotate(180)
        lx, ly = logo_at
        for y in range(im.height):
            for x in range(im.width):
                r, g, b, a = im.getpixel((x, y))
                if a == 0:
                    r = g = b = 0
                if a == 255:
                    px[(lx + x, ly + y)] = (r, g, b)
                else:
                    px[(lx + x, ly + y)] = tuple(v * a // 255 + bg * (255 - a) // 255
                                                 for v, bg in zip((r, g, b), background))
    draw_ring(px, width, height, progress, rotation, compact)
    img = Image.new("RGB", (width, height), background)
    for (x, y), v in px.items():
        img.putpixel((x, y), v)
    return img


def load(path, mode="RGB"):
    with Image.open(path) as im:
        return im.convert(mode)


def differing(a, b):
    return sum(1 for p, q in zip(a.getdata(), b.getdata()) if p != q)
