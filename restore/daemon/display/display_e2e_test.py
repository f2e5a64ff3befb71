#!/usr/bin/python3
"""End-to-end tests of the progress display: the program built from the relocatable display
object draws into the simulated device's framebuffer, and every frame it presents is
compared pixel by pixel, read with PIL, against a model of the ring drawn from the ring's
formulas (tick angles, radius, supersampled mask, partial-coverage shading)."""
import glob
import math
import os
import plistlib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", ""), "tests/support"))
from devdir import DeviceDir  # noqa: E402
from PIL import Image  # noqa: E402

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
DEMO = os.path.join(BUILD, "restore/daemon/display/tolvarscreen_demo")
ARTWORK = os.path.join(SRC, "tests/support/images/artwork.py")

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


def model(width, height, logo, logo_at, progress, rotation=0, background=(0, 0, 0)):
    """The expected frame: background, logo blended once with the background, the ring."""
    px = {}
    if logo is not None:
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
    draw_ring(px, width, height, progress, rotation)
    img = Image.new("RGB", (width, height), background)
    for (x, y), v in px.items():
        img.putpixel((x, y), v)
    return img


def load(path, mode="RGB"):
    with Image.open(path) as im:
        return im.convert(mode)


def differing(a, b):
    return sum(1 for p, q in zip(a.getdata(), b.getdata()) if p != q)


class DisplayTest(unittest.TestCase):
    W, H = 300, 300

    def setUp(self):
        self.dev = DeviceDir()
        self.dev.capabilities["main-screen-scale"] = 2.0
        self.art = self.dev.host("/usr/share/progressui")
        subprocess.run(["/usr/bin/python3", ARTWORK, self.art], check=True)
        with Image.open(os.path.join(self.art, "tavixlogo-regular@2x.tga")) as im:
            self.logo = im.convert("RGBA")
        with open(self.dev.host("/framebuffer.plist"), "wb") as f:
            plistlib.dump({"displays": [{"name": "internal", "type": 0, "width": self.W,
                                         "height": self.H}]}, f)

    def tearDown(self):
        self.dev.close()

    def run_demo(self, *ops, time_scale=100):
        self.dev.write()
        out = subprocess.run([DEMO, *map(str, ops)], env=self.dev.env(time_scale=time_scale),
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def frames(self):
        return sorted(glob.glob(self.dev.host("/framebuffer/internal/frame-*.png")))

    def test_first_frame_shows_the_logo_and_100_unlit_ticks(self):
        log = self.run_demo("progress", 0, "get")
        self.assertIn("display: 300 x 300", log)
        self.assertIn("progress 0.0 segments 100", log)
        frames = self.frames()
        self.assertEqual(len(frames), 1)
        got = load(frames[0])
        want = model(self.W, self.H, self.logo, (113, 137), 0)
        self.assertEqual(differing(got, want), 0)
        # Tick 0 sits at twelve o'clock, R = 138: its block is centred at (150, 12).
        self.assertEqual(got.getpixel((150, 2)), UNLIT)
        self.assertEqual(got.getpixel((150, 30)), (0, 0, 0))  # inside the ring, above the logo
        # Tick 25 is at three o'clock, bar pointing right from radius 138 to 150.
        self.assertNotEqual(got.getpixel((294, 150)), (0, 0, 0))

    def test_progress_37_blinks_tick_37(self):
        self.run_demo("progress", 37, "blink", 0, "sleep", 6500, time_scale=50)
        frames = self.frames()
        self.assertGreaterEqual(len(frames), 5)
        at37 = model(self.W, self.H, self.logo, (113, 137), 37)
        at38 = model(self.W, self.H, self.logo, (113, 137), 38)
        seen = []
        for f in frames:
            got = load(f)
            if differing(got, at37) == 0:
                seen.append(37)
            elif differing(got, at38) == 0:
                seen.append(38)
            else:
                self.fail("frame %s is neither progress 37 nor 37 with tick 37 lit" % f)
        self.assertEqual(seen[0], 37)
        # The blink alternates, one redraw per second: unlit, lit, unlit, ...
        for a, b in zip(seen[1:], seen[2:]):
            self.assertNotEqual(a, b, seen)

    def test_rotation_180_from_nvram_puts_tick_0_at_six(self):
        self.dev.nvram["display-rotation"] = "1"
        log = self.run_demo("progress", 50)
        self.assertIn("display-rotation specified in NVRAM as 1", log)
        got = load(self.frames()[-1])
        want = model(self.W, self.H, self.logo, (120, 156), 50, rotation=180)
        self.assertEqual(differing(got, want), 0)
        self.assertEqual(got.getpixel((150, 297)), LIT)  # tick 0, lit, at the bottom

    def test_orientation_pi_is_refused_and_clamps_progress(self):
        self.dev.capabilities["main-screen-orientation"] = math.pi
        log = self.run_demo("progress", -5, "get", "progress", 250, "get", "progress", 250)
        self.assertIn("display-rotation value (180) unsupported, not rotating images", log)
        self.assertIn("progress 0.0 segments 100", log)
        self.assertIn("progress 100.0 segments 100", log)
        self.assertEqual(len(self.frames()), 2)  # the same value twice draws once
        got = load(self.frames()[-1])
        self.assertEqual(differing(got, model(self.W, self.H, self.logo, (113, 137), 100)), 0)

    def test_prompt_is_resolved_for_the_device_and_centred(self):
        log = self.run_demo("progress", 10, "image", "/usr/share/progressui/disconnect-prompt.tga",
                            "image", "noslash", "image", "/usr/share/progressui/none",
                            "image", "/usr/share/progressui/none.tga")
        self.assertIn("loading image: /usr/share/progressui/disconnect-prompt-regular@2x.tga", log)
        self.assertIn("'noslash' is not an absolute path", log)
        self.assertIn("'none' does not have an extension", log)
        self.assertIn("could not find suitable image for /usr/share/progressui/none", log)
        frames = self.frames()
        self.assertEqual(len(frames), 2)
        got = load(frames[-1])
        prompt = load(os.path.join(self.art, "disconnect-prompt-regular@2x.tga"), "RGBA")
        want = Image.new("RGB", (self.W, self.H))
        ox, oy = (self.W - prompt.width) // 2, (self.H - prompt.height) // 2
        for y in range(prompt.height):
            for x in range(prompt.width):
                r, g, b, a = prompt.getpixel((x, y))
                want.putpixel((ox + x, oy + y), (r * a // 255, g * a // 255, b * a // 255))
        self.assertEqual(differing(got, want), 0)

    def test_without_a_display_progress_is_still_kept(self):
        os.remove(self.dev.host("/framebuffer.plist"))
        log = self.run_demo("progress", 42, "get", "image", "/usr/share/progressui/x.tga")
        self.assertIn("unable to get display list", log)
        self.assertIn("progress 42.0 segments 100", log)
        self.assertEqual(self.frames(), [])


if __name__ == "__main__":
    unittest.main()
