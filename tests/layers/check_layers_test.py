#!/usr/bin/env python3
"""The layer checker finds upward includes, links and symbols, and passes this tree."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SRC = os.environ.get("ORVANE_SOURCE_DIR",
                     os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOL = os.path.join(SRC, "tools", "check_layers.py")

MAP = """\
area low
area high
support devices
module stack low_core low/core
module stack low_top low/top
"""


def run(*args):
    p = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


class Planted(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.write("tools/layers.txt", MAP)
        self.write("low/core/core.h", "#pragma once\nint core_fn();\n")
        self.write("low/core/core.cc", '#include "low/core/core.h"\nint core_fn() { return 1; }\n')
        self.write("high/app/app.cc", '#include "low/core/core.h"\nint app() { return core_fn(); }\n')
        self.write("devices/sim/sim.h", "#pragma once\n")
        self.write("low/core/CMakeLists.txt", "orvane_library(low_core SOURCES core.cc)\n")
        self.write("high/app/CMakeLists.txt",
                   "orvane_library(high_app SOURCES app.cc\n  LIBS low_core)\n")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def check(self, *extra):
        return run("--root", self.root, *extra)

    def test_clean_tree_passes(self):
        rc, out, err = self.check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_include_edges(self):
        rows = [
            # (file, text, fails)
            ("low/core/up.cc", '#include "high/app/app.h"\n', True),
            ("low/core/sim_user.cc", '\n#include "devices/sim/sim.h"\n', True),
            ("low/core/sim_test.cc", '#include "devices/sim/sim.h"\n', False),
            ("low/core/testing/double.cc", '#include "devices/sim/sim.h"\n', False),
            ("low/core/tool.cc", '#include "devices/sim/sim.h"\nint main() {}\n', False),
            ("high/app/ok.cc", '#include "low/core/core.h"\n', False),
        ]
        for rel, text, fails in rows:
            with self.subTest(rel=rel):
                self.write(rel, text)
                rc, out, _ = self.check()
                os.remove(os.path.join(self.root, rel))
                if fails:
                    self.assertEqual(rc, 1)
                    self.assertIn(rel + ":", out)
                    self.assertRegex(out, r"low -> (high|devices)")
                else:
                    self.assertEqual((rc, out), (0, ""))

    def test_upward_include_names_file_and_line(self):
        self.write("low/core/up.cc", '// lower\n\n#include "high/app/app.h"\n')
        rc, out, _ = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("low/core/up.cc:3: include high/app/app.h: low -> high", out)

    def test_listed_edge_is_accepted(self):
        self.write("low/core/up.cc", '#include "high/app/app.h"\n')
        self.write("tools/layers.txt", MAP + "edge low/core/up.cc high\n")
        self.assertEqual(self.check()[0], 0)

    def test_upward_link(self):
        self.write("low/core/CMakeLists.txt",
                   "# the core\norvane_library(low_core SOURCES core.cc\n"
                   "  LIBS platform_base high_app)\n")
        rc, out, _ = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("low/core/CMakeLists.txt:2: low_core links high_app: low -> high", out)

    def test_upward_link_through_objects_and_target_link_libraries(self):
        for text in ("orvane_library(low_core SOURCES core.cc $<TARGET_OBJECTS:high_app>)\n",
                     "orvane_library(low_core SOURCES core.cc)\n"
                     "target_link_libraries(low_core PUBLIC high_app)\n"):
            with self.subTest(text=text):
                self.write("low/core/CMakeLists.txt", text)
                rc, out, _ = self.check()
                self.assertEqual(rc, 1)
                self.assertIn("low_core links high_app", out)

    def test_tests_may_link_simulators_libraries_may_not(self):
        self.write("devices/sim/CMakeLists.txt", "orvane_library(dev_sim SOURCES sim.cc)\n")
        self.write("low/core/CMakeLists.txt",
                   "orvane_library(low_core SOURCES core.cc)\n"
                   "orvane_test(low_core_test SOURCES t.cc LIBS low_core dev_sim)\n")
        self.assertEqual(self.check()[0], 0)
        self.write("low/core/CMakeLists.txt",
                   "orvane_library(low_core SOURCES core.cc LIBS dev_sim)\n")
        rc, out, _ = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("low -> devices", out)

    def test_malformed_map(self):
        self.write("tools/layers.txt", MAP + "sideways a b c d\n")
        rc, _, err = self.check()
        self.assertEqual(rc, 2)
        self.assertIn("layers.txt:6", err)

    def build_archives(self, plant):
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            self.skipTest("no C compiler")
        build = os.path.join(self.root, "build")
        src = {
            ("low/core", "low_core"): "int top_fn(void);\nint core_fn(void) { return %s; }\n"
                                      % ("top_fn()" if plant else "1"),
            ("low/top", "low_top"): "int core_fn(void);\nint top_fn(void) { return core_fn(); }\n",
        }
        for (d, name), text in src.items():
            out = os.path.join(build, d)
            os.makedirs(out, exist_ok=True)
            c = os.path.join(out, name + ".c")
            with open(c, "w") as f:
                f.write(text)
            subprocess.run([cc, "-c", c, "-o", c[:-2] + ".o"], check=True)
            subprocess.run(["ar", "rcs", os.path.join(out, f"lib{name}.a"), c[:-2] + ".o"],
                           check=True)
        return build

    def test_upward_symbol(self):
        build = self.build_archives(plant=False)
        self.assertEqual(self.check("--build", build)[0], 0)
        build = self.build_archives(plant=True)
        rc, out, _ = self.check("--build", build)
        self.assertEqual(rc, 1)
        self.assertIn("stack: low_core needs 1 symbol(s) of low_top above it: top_fn", out)
        self.write("tools/layers.txt", MAP + "upward low_core low_top\n")
        self.assertEqual(self.check("--build", build)[0], 0)


class ThisTree(unittest.TestCase):
    def test_tree_keeps_its_layers(self):
        rc, out, err = run("--root", SRC)
        self.assertEqual(rc, 0, out + err)


if __name__ == "__main__":
    import skipmain
    skipmain.main()