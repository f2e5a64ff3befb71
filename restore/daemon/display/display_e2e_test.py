#!/usr/bin/python3
"""End-to-end tests of the progress display: the program built from the relocatable display
object draws into the simulated device's framebuffer, and every frame it presents is
compared pixel by pixel, read with PIL, against a model of the ring drawn from the ring's
formulas (tick angles, radius, supersampled mask, partial-coverage shading)."""
import glob
import math
import os
import plistxml
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", ""), "tests/support"))
from devdir import DeviceDir  # noqa: E402
from PIL import Image  # noqa: E402
from ring_model import LIT, UNLIT, differing, load, model  # noqa: E402

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
SRC = os.environ.get("ORVANE_SOURCE_DIR", "")
DEMO = os.path.join(BUILD, "restore/daemon/display/tolvarscreen_demo")
ARTWORK = os.path.join(SRC, "tests/support/images/artwork.py")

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
            plistxml.dump({"displays": [{"name": "internal", "type": 0, "width": self.W,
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
        self.run_demo("progress", 37, "blink", 0, "waitframe", 5, time_scale=50)
        frames = self.frames()[:5]
        self.assertEqual(len(frames), 5)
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

    def test_compact_display_takes_its_artwork_position_and_tick_size(self):
        self.dev.capabilities["artwork-traits"] = {"ArtworkDeviceSubType": 320}
        log = self.run_demo("progress", 30)
        self.assertIn("found tavixlogo at /usr/share/progressui/tavixlogo-compact@2x.tga", log)
        logo = load(os.path.join(self.art, "tavixlogo-compact@2x.tga"), "RGBA")
        got = load(self.frames()[-1])
        self.assertEqual(differing(got, model(self.W, self.H, logo, (99, 119), 30, compact=True)), 0)

    def test_auxiliary_image_is_drawn_with_the_next_progress(self):
        aux = Image.new("RGBA", (40, 30), (200, 40, 10, 255))
        for x in range(40):
            aux.putpixel((x, 0), (10, 200, 40, 128))
        aux.save(self.dev.host("/aux.png"))
        log = self.run_demo("progress", 10, "aux", "/aux.png", "progress", 11, "aux",
                            "/missing.png", "noaux", "progress", 12)
        results = [l for l in log.splitlines() if l.startswith(("aux", "noaux"))]
        self.assertEqual(results[0], "aux ok")
        self.assertTrue(results[1].startswith("aux failed 3: "), results[1])
        self.assertIn("tolvar_display_set_aux_image_path: unable to load image file /missing.png",
                      results[1])
        self.assertEqual(results[2], "noaux ok")
        frames = self.frames()
        self.assertEqual(len(frames), 3)  # setting the auxiliary image presents nothing
        self.assertEqual(differing(load(frames[1]),
                                   model(self.W, self.H, self.logo, (113, 137), 11, aux=aux)), 0)
        self.assertEqual(differing(load(frames[2]),
                                   model(self.W, self.H, self.logo, (113, 137), 12)), 0)

    def test_tinted_prompt_on_a_background_colour(self):
        log = self.run_demo("background", 0, 0, 80, "progress", 5, "tinted",
                            "/usr/share/progressui/power-button-prompt.tga")
        self.assertIn("loading image: /usr/share/progressui/power-button-prompt-regular@2x.tga",
                      log)
        got = load(self.frames()[-1])
        prompt = load(os.path.join(self.art, "power-button-prompt-regular@2x.tga"), "RGBA")
        ox, oy = (self.W - prompt.width) // 2, (self.H - prompt.height) // 2
        want = Image.new("RGB", (self.W, self.H), (0, 0, 80))
        for y in range(prompt.height):
            for x in range(prompt.width):
                if prompt.getpixel((x, y))[3] == 255:
                    want.putpixel((ox + x, oy + y), LIT)
        self.assertEqual(differing(got, want), 0)

    def test_without_a_display_progress_is_still_kept(self):
        os.remove(self.dev.host("/framebuffer.plist"))
        log = self.run_demo("progress", 42, "get", "image", "/usr/share/progressui/x.tga")
        self.assertIn("unable to get display list", log)
        self.assertIn("progress 42.0 segments 100", log)
        self.assertEqual(self.frames(), [])


class ExternalDisplayTest(unittest.TestCase):
    """An external display-port output: mode choice, power-on through the registry, and hot
    plug through the control file the framebuffer library watches."""

    def setUp(self):
        from devdir import entry
        self.dev = DeviceDir()
        self.dev.capabilities["main-screen-scale"] = 2.0
        subprocess.run(["/usr/bin/python3", ARTWORK, self.dev.host("/usr/share/progressui")],
                       check=True)
        self.dev.add_entry(entry("RgAVController"))
        self.dev.nvram.update({"tolvar-display-width": "320", "tolvar-display-height": "320",
                               "tolvar-display-rate": "30"})

        def mode(ident, w, h, rate, score):
            return {"ID": ident, "Score": score, "HorizontalAttributes": {"Active": w},
                    "VerticalAttributes": {"Active": h, "SyncRate": rate << 16},
                    "ColorModes": [{"ID": 9, "Space": 1, "Depth": 8},
                                   {"ID": 4, "Space": 0, "Depth": 8}]}
        with open(self.dev.host("/framebuffer.plist"), "wb") as f:
            plistxml.dump({"displays": [{"name": "dp", "type": 1, "color-modes": [
                {"ID": 4, "Space": 0, "Depth": 8}], "timing-modes": [
                mode(1, 300, 300, 60, 5), mode(2, 320, 320, 30, 1), mode(3, 340, 340, 60, 9),
                mode(4, 360, 360, 60, 9)]}]}, f)
        os.makedirs(self.dev.host("/framebuffer/dp"), exist_ok=True)
        self.control = self.dev.host("/framebuffer/dp/hotplug")

    def tearDown(self):
        self.dev.close()

    def frames(self):
        return sorted(glob.glob(self.dev.host("/framebuffer/dp/frame-*.png")))

    def wait_for(self, fn, timeout=30):
        deadline = time.time() + timeout
        while not fn() and time.time() < deadline:
            time.sleep(0.02)
        return fn()

    def test_modes_power_and_hot_plug(self):
        with open(self.control, "w") as f:
            f.write("1\n")
        self.dev.write()
        log_path = self.dev.host("/demo.out")
        with open(log_path, "w") as log:
            proc = subprocess.Popen([DEMO, "progress", "20", "sleep", "600000"],
                                    env=self.dev.env(time_scale=100), stdout=log,
                                    stderr=subprocess.STDOUT)
        try:
            def out():
                with open(log_path) as f:
                    return f.read()
            self.assertTrue(self.wait_for(lambda: len(self.frames()) == 1), out())
            text = out()
            self.assertIn("Found display matching NVRAM preferred settings", text)
            self.assertIn("using 320 x 320 @ 30 (score = 1)", text)
            self.assertIn("display: 320 x 320", text)
            entries = {e["class"]: e for e in self.dev.read_registry()["entries"]}
            self.assertIs(entries["RgAVController"]["properties"]["PowerState"], True)
            with open(self.control, "w") as f:
                f.write("0\n")
            self.assertTrue(self.wait_for(lambda: "display detached" in out()), out())
            with open(self.control, "w") as f:
                f.write("1\n")
            # Attached again: initialised anew and the progress redrawn at once.
            self.assertTrue(self.wait_for(lambda: len(self.frames()) == 2), out())
            self.assertIn("display attached", out())
            with Image.open(self.dev.host("/usr/share/progressui/tavixlogo-regular@2x.tga")) as im:
                logo = im.convert("RGBA")
            self.assertEqual(differing(load(self.frames()[-1]),
                                       model(320, 320, logo, (113, 137), 20)), 0)
        finally:
            with open(self.control, "w") as f:
                f.write("exit\n")
            proc.kill()
            proc.wait()


class RelocatableObjectTest(unittest.TestCase):
    def symbols(self, args):
        out = subprocess.run(["nm", *args], capture_output=True, text=True, check=True).stdout
        return out

    def test_daemon_symbols_left_undefined_are_exactly_the_display_s_services(self):
        obj = os.path.join(BUILD, "restore/daemon/display/tolvarscreen.o")
        undefined = {line.split()[-1] for line in self.symbols(["-u", obj]).splitlines()
                     if line.strip()}
        daemon_libs = [os.path.join(BUILD, "restore/daemon/libtolvar_daemon.a"),
                       os.path.join(BUILD, "restore/daemon/base/libtolvar_base.a"),
                       os.path.join(BUILD, "restore/daemon/storage/libtolvar_storage.a"),
                       os.path.join(BUILD, "restore/daemon/boot/libtolvar_boot.a"),
                       os.path.join(BUILD, "restore/daemon/host/libtolvar_host.a"),
                       os.path.join(BUILD, "restore/daemon/checkpoint/libtolvar_checkpoint.a"),
                       os.path.join(BUILD, "restore/daemon/display/libtolvar_images.a")]
        defined = set()
        for line in self.symbols(["--defined-only", *daemon_libs]).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TDBRVW":
                defined.add(parts[2])
        self.assertEqual(undefined & defined, {
            "tolvar_log_msg", "tolvar_create_error_yk", "kYkErrorDomainTolvar",
            "tolvar_copy_NVRAM_variable", "wait_for_rg_service_matching_class_with_timeout",
            "tolvar_load_png", "tolvar_load_tga"})
        # The object defines the exported display functions itself.
        exported = self.symbols(["--defined-only", obj])
        for name in ("tolvar_display_set_progress", "tolvar_display_get_progress",
                     "tolvar_display_set_aux_image_path", "tolvar_display_show_image_with_alpha"):
            self.assertIn(" T " + name + "\n", exported)


if __name__ == "__main__":
    import skipmain
    skipmain.main()