#!/usr/bin/env python3
"""Checks the tree against its layer map (tools/layers.txt).

Three checks, each printing one line per offending edge with the file and line:

  includes  every #include "area/..." of a C or C++ file names an area the file's own
            area may reach;
  links     every library a CMake target links (LIBS of the orvane_* helpers,
            target_link_libraries, $<TARGET_OBJECTS:...>) is defined in an area the
            target's own area may reach;
  symbols   (with --build DIR) no module archive of the stacks listed in the map needs a
            symbol that only a module above it defines (nm -u against nm --defined-only).

An area may reach itself and the areas listed before it. The support areas (simulators,
test support, benchmarks, tools) reach everything, and are reached only from tests, fuzz
targets, benchmarks, test doubles and programs (a program's main, a test-only helper).
Edges the map lists under "edge" are accepted as they stand; upward module edges listed
under "upward" likewise. Exit status 0 when nothing is out of place, 1 otherwise, 2 on a
usage error or a malformed map.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

SOURCE_ENDINGS = (".cc", ".cpp", ".c", ".h", ".hpp", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY_CALLS = {"orvane_library", "add_library"}
LEAF_CALLS = {"orvane_test", "orvane_fuzz", "orvane_bench", "orvane_program",
              "orvane_plugin", "orvane_flasher", "add_executable"}
KEYWORDS = {"SOURCES", "LIBS", "CORPUS", "RUNS", "SUFFIX", "HOST", "EXPORTS", "STATIC",
            "OBJECT", "MODULE", "SHARED", "INTERFACE", "PUBLIC", "PRIVATE"}


class MapError(Exception):
    pass


@dataclass
class LayerMap:
    areas: list[str] = field(default_factory=list)          # lowest first
    support: list[str] = field(default_factory=list)
    edges: set[tuple[str, str]] = field(default_factory=set)  # (path or target, area)
    stacks: dict[str, list[tuple[str, str]]] = field(default_factory=dict)  # name -> [(module, dir)]
    upward: set[tuple[str, str]] = field(default_factory=set)  # (module, module above)

    def rank(self, area: str) -> int | None:
        return self.areas.index(area) if area in self.areas else None

    def known(self, area: str) -> bool:
        return area in self.areas or area in self.support


def read_map(path: str) -> LayerMap:
    m = LayerMap()
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            kind, args = line[0], line[1:]
            if kind == "area" and len(args) == 1:
                m.areas.append(args[0])
            elif kind == "support" and len(args) == 1:
                m.support.append(args[0])
            elif kind == "edge" and len(args) == 2:
                m.edges.add((args[0], args[1]))
            elif kind == "module" and len(args) == 3:
                m.stacks.setdefault(args[0], []).append((args[1], args[2]))
            elif kind == "upward" and len(args) == 2:
                m.upward.add((args[0], args[1]))
            else:
                raise MapError(f"{path}:{n}: cannot read '{raw.strip()}'")
    if not m.areas:
        raise MapError(f"{path}: no areas")
    for a, b in m.edges:
        if not m.known(b):
            raise MapError(f"{path}: edge to unknown area {b}")
    return m


def area_of(rel: str) -> str:
    return rel.split("/", 1)[0]


MAIN_RE = re.compile(r"^\s*int\s+main\s*\(", re.M)


def is_test_side(rel: str, text: str = "") -> bool:
    """Files that may reach simulators and test support: tests, fuzz targets, benchmarks,
    test doubles and helpers, and a program's own main (the file that defines main)."""
    if MAIN_RE.search(text):
        return True
    base = os.path.basename(rel)
    stem = base.rsplit(".", 1)[0]
    parts = rel.split("/")[:-1]
    if any(p in ("testing", "fuzz", "test", "tests") for p in parts[1:]):
        return True
    if stem.startswith("testing_") or stem.startswith("test_"):
        return True
    return bool(re.search(r"_(test|tests|fuzz|bench|main|testing)$", stem))


def allowed(m: LayerMap, src_area: str, dst_area: str, test_side: bool) -> bool:
    if src_area == dst_area or src_area in m.support:
        return True
    if dst_area in m.support:
        return test_side
    rs, rd = m.rank(src_area), m.rank(dst_area)
    if rs is None or rd is None:
        return True  # outside the map (generated or third-party folders)
    return rd < rs


def tracked_files(root: str) -> list[str]:
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                              "--exclude-standard"], check=True, capture_output=True,
                             text=True).stdout
        files = [f for f in out.splitlines() if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d, dirs, names in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and x != "build"]
            for name in names:
                files.append(os.path.relpath(os.path.join(d, name), root))
    return sorted(f for f in files if os.path.isfile(os.path.join(root, f)))


def check_includes(root: str, m: LayerMap, files: list[str]) -> list[str]:
    problems = []
    for rel in files:
        if not rel.endswith(SOURCE_ENDINGS):
            continue
        src = area_of(rel)
        if not m.known(src):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        test_side = is_test_side(rel, text)
        for n, line in enumerate(text.splitlines(), 1):
            mt = INCLUDE_RE.match(line)
            if not mt:
                continue
            dst = area_of(mt.group(1))
            if not m.known(dst) or "/" not in mt.group(1):
                continue
            if (rel, dst) in m.edges or allowed(m, src, dst, test_side):
                continue
            problems.append(f"{rel}:{n}: include {mt.group(1)}: {src} -> {dst}")
    return problems


@dataclass
class Target:
    name: str
    area: str
    leaf: bool
    where: str  # file:line
    libs: list[tuple[str, str]] = field(default_factory=list)  # (lib, file:line)


def cmake_calls(text: str):
    """Yields (command, [words], line) for every command call, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for mt in re.finditer(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", text):
        depth, i = 1, mt.end()
        while i < len(text) and depth:
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
            i += 1
        body = text[mt.end():i - 1]
        line = text.count("\n", 0, mt.start()) + 1
        yield mt.group(1), body.split(), line


def read_targets(root: str, files: list[str], m: LayerMap) -> dict[str, Target]:
    targets: dict[str, Target] = {}
    link_calls = []
    for rel in files:
        if os.path.basename(rel) != "CMakeLists.txt" or not m.known(area_of(rel)):
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        for cmd, words, line in cmake_calls(text):
            where = f"{rel}:{line}"
            if (cmd in LIBRARY_CALLS or cmd in LEAF_CALLS) and words:
                name = words[0]
                if "$" in name or cmd == "add_library" and "IMPORTED" in words:
                    continue
                t = targets.setdefault(name, Target(name, area_of(rel), cmd in LEAF_CALLS,
                                                    where))
                in_libs = False
                for w in words[1:]:
                    for obj in re.findall(r"\$<TARGET_OBJECTS:([A-Za-z0-9_\-]+)>", w):
                        t.libs.append((obj, where))
                    if w == "LIBS":
                        in_libs = True
                    elif w in KEYWORDS:
                        in_libs = False
                    elif in_libs:
                        t.libs.append((w, where))
            elif cmd in ("target_link_libraries", "target_sources") and words:
                link_calls.append((cmd, words, where))
    for cmd, words, where in link_calls:
        t = targets.get(words[0])
        if t is None:
            continue
        for w in words[1:]:
            for obj in re.findall(r"\$<TARGET_OBJECTS:([A-Za-z0-9_\-]+)>", w):
                t.libs.append((obj, where))
            if cmd == "target_link_libraries" and w not in KEYWORDS:
                t.libs.append((w, where))
    return targets


def check_links(m: LayerMap, targets: dict[str, Target]) -> list[str]:
    problems = []
    for t in targets.values():
        for lib, where in t.libs:
            dep = targets.get(lib)
            if dep is None:
                continue  # an outside package (GTest::gtest, ZLIB::ZLIB, ...)
            if (t.name, dep.area) in m.edges or allowed(m, t.area, dep.area, t.leaf):
                continue
            problems.append(f"{where}: {t.name} links {lib}: {t.area} -> {dep.area}")
    return problems


def module_objects(build: str, module: str, directory: str) -> list[str]:
    archive = os.path.join(build, directory, f"lib{module}.a")
    if os.path.isfile(archive):
        return [archive]
    objdir = os.path.join(build, directory, "CMakeFiles", f"{module}.dir")
    objs = []
    for d, _, names in os.walk(objdir):
        objs += [os.path.join(d, n) for n in names if n.endswith(".o")]
    return sorted(objs)


def nm_symbols(paths: list[str], undefined: bool) -> set[str]:
    if not paths:
        return set()
    args = ["nm", "-g", "-u" if undefined else "--defined-only", "--format=posix"]
    out = subprocess.run(args + paths, check=True, capture_output=True, text=True).stdout
    syms = set()
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 2 and not line.endswith(":") and f[1] not in ("w", "v", "V", "W"):
            syms.add(f[0])
    return syms


def check_symbols(build: str, m: LayerMap) -> tuple[list[str], list[str]]:
    problems, missing = [], []
    for stack, modules in m.stacks.items():
        defined: dict[str, set[str]] = {}
        needed: dict[str, set[str]] = {}
        for module, directory in modules:
            paths = module_objects(build, module, directory)
            if not paths:
                missing.append(f"{stack}: {module} is not built under {build}/{directory}")
                continue
            defined[module] = nm_symbols(paths, False)
            needed[module] = nm_symbols(paths, True)
        order = [mod for mod, _ in modules]
        for i, module in enumerate(order):
            if module not in needed:
                continue
            below = set().union(*(defined.get(x, set()) for x in order[:i + 1]))
            for higher in order[i + 1:]:
                hits = sorted((needed[module] - below) & defined.get(higher, set()))
                if hits and (module, higher) not in m.upward:
                    shown = ", ".join(hits[:4]) + (" ..." if len(hits) > 4 else "")
                    problems.append(f"{stack}: {module} needs {len(hits)} symbol(s) of "
                                    f"{higher} above it: {shown}")
    return problems, missing


def main(argv: list[str]) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Check includes, links and module symbols "
                                             "against the layer map.")
    ap.add_argument("--root", default=os.path.dirname(here), help="the source tree")
    ap.add_argument("--map", help="the layer map (default ROOT/tools/layers.txt)")
    ap.add_argument("--build", help="a build tree whose module archives are checked with nm")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    try:
        m = read_map(args.map or os.path.join(root, "tools", "layers.txt"))
    except (OSError, MapError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    files = tracked_files(root)
    problems = check_includes(root, m, files)
    problems += check_links(m, read_targets(root, files, m))
    if args.build:
        sym_problems, missing = check_symbols(args.build, m)
        problems += sym_problems
        for line in missing:
            print(f"check_layers: note: {line}", file=sys.stderr)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} edge(s) outside the layer map", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
