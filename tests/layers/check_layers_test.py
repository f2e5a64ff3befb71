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


FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture")


class ModuleMap(unittest.TestCase):
    """The module-level map on the fixture tree (tests/layers/fixture): every include and
    symbol of a library against the libraries it declares, inside one area as across areas."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="layers-fixture-")
        self.root = os.path.join(self.tmp, "tree")
        shutil.copytree(FIXTURE, self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def plant(self, rel, line):
        """Adds an include line after the first line of rel."""
        path = os.path.join(self.root, rel)
        with open(path) as f:
            lines = f.read().split("\n")
        lines.insert(1, line)
        with open(path, "w") as f:
            f.write("\n".join(lines))

    def check(self, *extra):
        return run("--root", self.root, *extra)

    def test_fixture_passes(self):
        rc, out, err = self.check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_upward_include_inside_an_area_fails(self):
        rows = [
            # (file, include, the line expected)
            ("box/core/core.cc", "box/volume/velk.h",
             "box/core/core.cc:2: include box/volume/velk.h: box_core does not reach box_volume"),
            ("box/core/core.h", "box/volume/velk.h",
             "box/core/core.h:2: include box/volume/velk.h: box_core does not reach box_volume"),
            ("box/layout/disk_phys.h", "box/core/core.h",
             "box/layout/disk_phys.h:2: include box/core/core.h: box_layout does not reach "
             "box_core"),
        ]
        for rel, header, expected in rows:
            with self.subTest(rel=rel):
                self.tearDown()
                self.setUp()
                self.plant(rel, f'#include "{header}"')
                rc, out, _ = self.check()
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)
                # the area map alone sees nothing: both ends stand in one area
                self.assertNotIn("box -> box", out)

    def test_tests_and_declared_edges_pass(self):
        # a test of the module reaches any header; a declared edge makes the include good
        self.write("box/volume/velk_more_test.cc", '#include "box/core/core.h"\n')
        self.plant("box/volume/velk.cc", '#include "base/log/log.h"')
        self.assertEqual(self.check()[:2], (0, ""))

    def test_undeclared_library_of_a_lower_area_fails(self):
        self.write("base/log/CMakeLists.txt",
                   "orvane_library(base_log SOURCES log.cc)\n"
                   "orvane_library(base_clock SOURCES clock.cc)\n")
        self.write("base/log/clock.h", "#pragma once\nint base_clock();\n")
        self.write("base/log/clock.cc", '#include "base/log/clock.h"\nint base_clock() { return 0; }\n')
        self.plant("box/core/core.cc", '#include "base/log/clock.h"')
        rc, out, _ = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("include base/log/clock.h: box_core does not reach base_clock", out)

    def test_declared_cycle_is_reported(self):
        self.write("box/core/CMakeLists.txt",
                   "orvane_library(box_core SOURCES core.cc LIBS box_layout base_log box_volume)\n")
        rc, out, _ = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("cycle between libraries (declared): box_core box_volume", out)

    def test_plugin_includes_only_the_host_header(self):
        rows = [
            # (file, include, the line expected, or None when it passes)
            ("plug/ext/ext.cc", "box/core/core.h",
             "plug/ext/ext.cc:2: include box/core/core.h: plug/ext may include only "
             "box/box_host.h of box"),
            ("plug/ext/ext.cc", "box/volume/velk.h",
             "plug/ext/ext.cc:2: include box/volume/velk.h: plug/ext may include only "
             "box/box_host.h of box"),
            # another area's headers are not the host's
            ("plug/ext/ext.cc", "base/log/log.h", None),
            # tests and test doubles may drive the host's internals
            ("plug/ext/ext_more_test.cc", "box/core/core.h", None),
            ("plug/ext/testing/double.cc", "box/core/core.h", None),
        ]
        for rel, header, expected in rows:
            with self.subTest(rel=rel, header=header):
                self.tearDown()
                self.setUp()
                if not os.path.exists(os.path.join(self.root, rel)):
                    self.write(rel, "// planted\n")
                self.plant(rel, f'#include "{header}"')
                rc, out, _ = self.check()
                if expected is None:
                    self.assertEqual((rc, out), (0, ""))
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertIn(expected, out)

    def build(self, core_calls_volume=False, weak_in_core=False, plugin_calls=None):
        cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
        if cxx is None:
            self.skipTest("no C++ compiler")
        if core_calls_volume:
            # a call by name, declared by hand: no include shows it
            with open(os.path.join(self.root, "box/core/core.cc"), "a") as f:
                f.write('extern "C" int velk_open(void);\n'
                        'extern "C" int core_open_volume(void) { return velk_open(); }\n')
        if weak_in_core:
            with open(os.path.join(self.root, "box/core/core.cc"), "a") as f:
                f.write('extern "C" __attribute__((weak)) int core_standin(void) { return 0; }\n')
        if plugin_calls:
            # a call of the host program by name, declared by hand: no include shows it
            with open(os.path.join(self.root, "plug/ext/ext.cc"), "a") as f:
                f.write(f'extern "C" int {plugin_calls}(void*);\n'
                        f'extern "C" int ext_more(void) {{ return {plugin_calls}(nullptr); }}\n')
        build = os.path.join(self.tmp, "build")
        for folder, name, sources in (("base/log", "base_log", ["log.cc"]),
                                      ("box/core", "box_core", ["core.cc"]),
                                      ("box/volume", "box_volume", ["velk.cc"])):
            out = os.path.join(build, folder)
            os.makedirs(out, exist_ok=True)
            objs = []
            for src in sources:
                obj = os.path.join(out, src + ".o")
                subprocess.run([cxx, "-c", "-I", self.root, os.path.join(self.root, folder, src),
                                "-o", obj], check=True)
                objs.append(obj)
            subprocess.run(["ar", "rcs", os.path.join(out, f"lib{name}.a"), *objs], check=True)
        out = os.path.join(build, "box/volume")
        subprocess.run([cxx, "-I", self.root, os.path.join(self.root, "box/volume/tool.cc"),
                        os.path.join(out, "libbox_volume.a"),
                        os.path.join(build, "box/core/libbox_core.a"),
                        os.path.join(build, "base/log/libbase_log.a"),
                        "-o", os.path.join(out, "box_tool")], check=True)
        out = os.path.join(build, "plug/ext")
        os.makedirs(out, exist_ok=True)
        subprocess.run([cxx, "-shared", "-fPIC", "-I", self.root,
                        os.path.join(self.root, "plug/ext/ext.cc"),
                        "-o", os.path.join(out, "box_ext.so")], check=True)
        return build

    def test_plugin_binds_only_what_the_host_header_declares(self):
        build = self.build()
        rc, out, err = self.check("--build", build)
        self.assertEqual((rc, out), (0, ""), err)
        # a function of another area the program links is not the host's to declare
        self.tearDown()
        self.setUp()
        build = self.build(plugin_calls="base_log")
        rc, out, err = self.check("--build", build)
        self.assertEqual((rc, out), (0, ""), err)
        self.tearDown()
        self.setUp()
        build = self.build(plugin_calls="core_read")
        rc, out, _ = self.check("--build", build)
        self.assertEqual(rc, 1, out)
        self.assertIn("box_ext binds 1 symbol(s) of box_tool that box/box_host.h does not "
                      "declare: core_read", out)

    def test_undeclared_symbol_is_reported(self):
        build = self.build(core_calls_volume=False)
        rc, out, err = self.check("--build", build)
        self.assertEqual((rc, out), (0, ""), err)
        build = self.build(core_calls_volume=True)
        rc, out, _ = self.check("--build", build)
        self.assertEqual(rc, 1)
        self.assertIn("box_core needs 1 symbol(s) of box_volume, which it does not declare: "
                      "velk_open", out)
        self.assertIn("cycle between libraries (includes and symbols): box_core box_volume", out)

    def test_weak_stand_in_in_a_shipped_program_is_reported(self):
        build = self.build(weak_in_core=True)
        rc, out, _ = self.check("--build", build)
        self.assertEqual(rc, 1)
        self.assertIn("box/volume/box_tool: weak stand-in core_standin", out)
        self.assertIn("(defined weak at box/core/core.cc:", out)

    def test_supplied_symbols_are_the_programs(self):
        build = self.build(core_calls_volume=True)
        with open(os.path.join(self.root, "tools/layers.txt"), "a") as f:
            f.write("supplied velk_*\n")
        rc, out, err = self.check("--build", build)
        self.assertEqual((rc, out), (0, ""), err)


class ThisTree(unittest.TestCase):
    def test_tree_keeps_its_layers(self):
        rc, out, err = run("--root", SRC)
        self.assertEqual(rc, 0, out + err)


if __name__ == "__main__":
    import skipmain
    skipmain.main()