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

And the module-level map: every library's LIBS (orvane_library, add_library with
target_link_libraries) is its declared set, and CMake carries it on, so a library reaches
the libraries of its declared set and theirs. Each file belongs to the library that lists
it among its SOURCES; a header to every library with a source of the header's own name,
and else to the library of its folder (the nearest folder above it that defines one; where
one folder defines several, any of them).

  targets   every #include of a library's own files names a header of that library or of
            one it reaches;
  needs     (with --build DIR) every symbol a library's objects leave undefined that
            another library of the tree defines is defined by one it reaches;
  cycles    no cycle runs between libraries, through their declared sets or through the
            includes and symbols found above;
  weak      (with --build DIR) no program or plug-in the tree ships (orvane_program,
            orvane_plugin, add_executable outside the support areas) carries, as a weak symbol, a function
            that one of our sources defines with __attribute__((weak)) or #pragma weak: seams
            are registered tables, not link-time stand-ins.

And for each plug-in folder the map names with its host header ("host FOLDER HEADER"):

  host      every production source of the folder (not a test, test double or fuzz target)
            includes, of the header's area, that header only; with --build DIR, every symbol
            a plug-in defined in the folder leaves undefined that its host program's code of
            that area defines (the program's own objects and the libraries of that area it
            reaches) is a name the header declares (demangled, matched by its last name).

An area may reach itself and the areas listed before it. The support areas (simulators,
test support, benchmarks, tools) reach everything, and are reached only from tests, fuzz
targets, benchmarks, test doubles and programs (a program's main, a test-only helper).
Edges the map lists under "edge" are accepted as they stand; upward module edges listed
under "upward" likewise; symbols matching a "supplied" pattern are the program's to link
(an implementation it chooses beside the libraries) and are left out of the needs check. Exit status 0 when nothing is out of place, 1 otherwise, 2 on a
usage error or a malformed map.
"""

from __future__ import annotations

import argparse
import fnmatch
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
    supplied: list[str] = field(default_factory=list)  # symbol patterns programs supply
    hosts: list[tuple[str, str]] = field(default_factory=list)  # (plug-in folder, host header)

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
            elif kind == "supplied" and args:
                m.supplied += args
            elif kind == "host" and len(args) == 2:
                m.hosts.append((args[0].rstrip("/"), args[1]))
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
    library: bool = False
    folder: str = ""
    sources: list[str] = field(default_factory=list)  # paths from the root
    host: str = ""  # a plug-in's program, whose functions it binds
    suffix: str = ""  # the file name's ending after the target's name (SUFFIX)
    objects: list[str] = field(default_factory=list)  # $<TARGET_OBJECTS:...> it takes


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


ROOT_MARK = "//"


def expand(words: list[str], variables: dict[str, list[str]]) -> list[str]:
    """The words with each ${VAR} of the same file replaced by its value (a whole-word list
    variable by its words); ${CMAKE_SOURCE_DIR} stands for the root."""
    out = []
    for w in words:
        mt = re.fullmatch(r"\$\{([A-Za-z0-9_]+)\}", w)
        if mt and mt.group(1) in variables:
            out += variables[mt.group(1)]
            continue
        w = w.replace("${CMAKE_SOURCE_DIR}/", ROOT_MARK)
        w = re.sub(r"\$\{([A-Za-z0-9_]+)\}",
                   lambda v: " ".join(variables.get(v.group(1), [v.group(0)])), w)
        out.append(w)
    return out


def source_path(folder: str, word: str) -> str:
    if word.startswith(ROOT_MARK):
        return os.path.normpath(word[len(ROOT_MARK):])
    word = word.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
    return os.path.normpath(os.path.join(folder, word))


def replayed(calls, variables: dict[str, list[str]]):
    """The calls with each foreach(VAR items...) body repeated once per item."""
    calls = list(calls)
    i = 0
    while i < len(calls):
        cmd, words, line = calls[i]
        if cmd != "foreach" or not words:
            yield calls[i]
            i += 1
            continue
        depth, j = 1, i + 1
        while j < len(calls) and depth:
            depth += {"foreach": 1, "endforeach": -1}.get(calls[j][0], 0)
            j += 1
        body = calls[i + 1:j - 1]
        items = [w for w in expand(words[1:], variables) if w not in ("IN", "LISTS", "ITEMS")]
        for item in items:
            for c, ws, ln in body:
                yield c, [w.replace("${" + words[0] + "}", item) for w in ws], ln
        i = j


def read_targets(root: str, files: list[str], m: LayerMap) -> dict[str, Target]:
    targets: dict[str, Target] = {}
    link_calls = []
    for rel in files:
        if os.path.basename(rel) != "CMakeLists.txt" or not m.known(area_of(rel)):
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        folder = os.path.dirname(rel)
        variables: dict[str, list[str]] = {}
        for cmd, words, line in replayed(cmake_calls(text), variables):
            where = f"{rel}:{line}"
            if cmd == "set" and words and "CACHE" not in words:
                variables[words[0]] = expand(words[1:], variables)
            elif cmd == "list" and len(words) > 1 and words[0] == "APPEND":
                variables.setdefault(words[1], []).extend(expand(words[2:], variables))
            elif (cmd in LIBRARY_CALLS or cmd in LEAF_CALLS) and words:
                name = words[0]
                if "$" in name or cmd == "add_library" and "IMPORTED" in words:
                    continue
                t = targets.setdefault(name, Target(name, area_of(rel), cmd in LEAF_CALLS,
                                                    where))
                # a MODULE or SHARED library is loaded or linked as a whole, like a plug-in
                t.library = cmd in LIBRARY_CALLS and not ({"MODULE", "SHARED"} & set(words))
                t.folder = folder
                in_libs, in_sources = False, cmd == "add_library"
                in_host = in_suffix = False
                for w in expand(words[1:], variables):
                    for obj in re.findall(r"\$<TARGET_OBJECTS:([A-Za-z0-9_\-]+)>", w):
                        t.libs.append((obj, where))
                        t.objects.append(obj)
                    whole = re.fullmatch(r'"?\$<LINK_LIBRARY:[A-Z_]+,([A-Za-z0-9_,\-]+)>"?', w)
                    if in_host:
                        t.host, in_host = w, False
                    elif in_suffix:
                        t.suffix, in_suffix = w, False
                    elif w == "SUFFIX":
                        in_libs, in_sources, in_suffix = False, False, True
                    elif w == "HOST":
                        in_libs, in_sources, in_host = False, False, True
                    elif whole and in_libs:
                        t.libs += [(lib, where) for lib in whole.group(1).split(",")]
                    elif w == "LIBS":
                        in_libs, in_sources = True, False
                    elif w == "SOURCES":
                        in_libs, in_sources = False, True
                    elif w in KEYWORDS:
                        in_libs = False
                        in_sources = in_sources and cmd == "add_library"
                    elif in_libs:
                        t.libs.append((w, where))
                    elif in_sources and "$" not in w:
                        t.sources.append(source_path(folder, w))
            elif cmd in ("target_link_libraries", "target_sources") and words:
                link_calls.append((cmd, expand(words, variables), where))
    for cmd, words, where in link_calls:
        t = targets.get(words[0])
        if t is None:
            continue
        for w in words[1:]:
            for obj in re.findall(r"\$<TARGET_OBJECTS:([A-Za-z0-9_\-]+)>", w):
                t.libs.append((obj, where))
                t.objects.append(obj)
            if cmd == "target_link_libraries" and w not in KEYWORDS:
                t.libs.append((w, where))
            elif cmd == "target_sources" and w not in KEYWORDS and "$" not in w:
                t.sources.append(source_path(os.path.dirname(where.split(":", 1)[0]), w))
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


def libraries(targets: dict[str, Target]) -> dict[str, Target]:
    return {n: t for n, t in targets.items() if t.library}


def declared(libs: dict[str, Target]) -> dict[str, set[str]]:
    """Each library's declared set: the libraries of the tree its LIBS name."""
    return {n: {lib for lib, _ in t.libs if lib in libs and lib != n} for n, t in libs.items()}


def reachable(libs: dict[str, Target], targets: dict[str, Target]) -> dict[str, set[str]]:
    """What each library reaches: itself and its declared set, and theirs. An OBJECT library
    whose objects another library takes is part of that one and reaches what it reaches; a
    library a plug-in carries reaches the other libraries the plug-in carries and what the
    plug-in's host program links (the plug-in binds those functions from the program)."""
    out = reach(declared(libs))
    for t in targets.values():
        host = targets.get(t.host) if t.host else None
        if host is None:
            continue
        carried = {lib for lib, _ in t.libs if lib in libs}
        bound = set().union(*(out[lib] for lib in carried),
                            *(out[lib] for lib, _ in host.libs if lib in libs))
        for lib in carried:
            out[lib] = out[lib] | bound
    for n, t in libs.items():
        for obj in t.objects:
            if obj in libs and obj != n:
                out[obj] = out[obj] | out[n]
    return out


def reach(graph: dict[str, set[str]]) -> dict[str, set[str]]:
    """Each library with every library it reaches through declared sets (itself included)."""
    out: dict[str, set[str]] = {}
    for start in graph:
        seen, todo = {start}, [start]
        while todo:
            for nxt in graph.get(todo.pop(), ()):
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        out[start] = seen
    return out


HEADER_ENDINGS = (".h", ".hpp", ".inc")


def owners(root: str, targets: dict[str, Target], files: list[str]) -> dict[str, set[str]]:
    """The library (or libraries) each file of the tree belongs to. Sources only programs,
    tests, fuzz targets or benchmarks list, and test-side headers (testing/, *_test.h),
    belong to none."""
    listed: dict[str, set[str]] = {}
    leaf_listed: set[str] = set()
    by_folder: dict[str, set[str]] = {}
    for n, t in targets.items():
        if t.library:
            # a library's folders are those of its sources (its own when it has none)
            for folder in {os.path.dirname(src) for src in t.sources} or {t.folder}:
                by_folder.setdefault(folder, set()).add(n)
        for src in t.sources:
            if t.library:
                listed.setdefault(src, set()).add(n)
            else:
                leaf_listed.add(src)
    stems: dict[str, set[str]] = {}
    for src, names in listed.items():
        stems.setdefault(os.path.splitext(src)[0], set()).update(names)
    own: dict[str, set[str]] = {}
    for rel in files:
        if not rel.endswith(SOURCE_ENDINGS):
            continue
        if rel in listed:
            own[rel] = listed[rel]
            continue
        if rel in leaf_listed or not rel.endswith(HEADER_ENDINGS) or is_test_side(rel) or \
                "_test_" in os.path.basename(rel):
            continue
        folder = os.path.dirname(rel)
        while folder and folder not in by_folder:
            folder = os.path.dirname(folder)
        if not folder:
            continue
        names = by_folder[folder]
        stem = os.path.splitext(rel)[0]
        same = stems.get(stem, set())
        # a header of a source that a library elsewhere compiles as well is first its folder's
        own[rel] = (same & names) or (same if same else names)
    return own


def check_target_includes(root: str, targets: dict[str, Target], files: list[str],
                          used: dict[str, dict[str, str]]) -> list[str]:
    problems = []
    libs = libraries(targets)
    own = owners(root, targets, files)
    reached = reachable(libs, targets)
    pure = reach(declared(libs))
    for rel in files:
        srcs = own.get(rel)
        if not srcs or rel not in own:
            continue
        # a source listed by a library is that library's; a header is checked against
        # what any of its libraries reaches
        allowed_libs = set().union(*(reached[n] for n in srcs))
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for n, line in enumerate(text.splitlines(), 1):
            mt = INCLUDE_RE.match(line)
            if not mt or mt.group(1) not in own:
                continue
            dst = own[mt.group(1)]
            # a file of several libraries makes the edge from those that reach the header;
            # a header of several libraries is taken from the one its includer declares
            froms = {x for x in srcs if dst & reached[x]} or srcs
            for src in froms - dst:
                for d in dst & pure[src] or dst & reached[src] or dst:
                    used.setdefault(src, {}).setdefault(d, f"{rel}:{n}")
            if dst & allowed_libs:
                continue
            problems.append(f"{rel}:{n}: include {mt.group(1)}: {' '.join(sorted(srcs))} "
                            f"does not reach {' '.join(sorted(dst))}")
    return problems


def target_objects(build: str, t: Target) -> list[str]:
    return module_objects(build, t.name, t.folder)


def check_target_symbols(build: str, m: LayerMap, targets: dict[str, Target],
                         used: dict[str, dict[str, str]]) -> list[str]:
    problems = []
    libs = libraries(targets)
    defined: dict[str, set[str]] = {}
    needed: dict[str, set[str]] = {}
    for n, t in libs.items():
        paths = target_objects(build, t)
        if paths:
            defined[n] = nm_symbols(paths, False)
            needed[n] = nm_symbols(paths, True)
    definers: dict[str, set[str]] = {}
    for n, syms in defined.items():
        for sym in syms:
            definers.setdefault(sym, set()).add(n)
    reached = reachable(libs, targets)
    pure = reach(declared(libs))
    for n in sorted(needed):
        missing: dict[str, list[str]] = {}
        for sym in needed[n] - defined[n]:
            by = definers.get(sym, set()) - {n}
            if not by or any(fnmatch.fnmatchcase(sym, pat) for pat in m.supplied):
                continue  # outside the tree, or supplied by the program
            for d in by & pure[n] or by & reached[n] or by:
                used.setdefault(n, {}).setdefault(d, f"symbol {sym}")
            if by & reached[n]:
                continue
            missing.setdefault(" ".join(sorted(by)), []).append(sym)
        for by, syms in sorted(missing.items()):
            syms.sort()
            shown = ", ".join(syms[:4]) + (" ..." if len(syms) > 4 else "")
            problems.append(f"{libs[n].where}: {n} needs {len(syms)} symbol(s) of {by}, "
                            f"which it does not declare: {shown}")
    return problems


WEAK_RE = re.compile(r"__attribute__\s*\(\(\s*(?:__)?weak(?:__)?\s*\)\)([^;{}=]*?)"
                     r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")
PRAGMA_WEAK_RE = re.compile(r"^\s*#\s*pragma\s+weak\s+([A-Za-z_][A-Za-z0-9_]*)", re.M)


def weak_definitions(root: str, files: list[str]) -> dict[str, str]:
    """The functions our sources define weak (__attribute__((weak)) before the name, or
    #pragma weak), each with the file and line of its first definition."""
    out: dict[str, str] = {}
    for rel in files:
        if not rel.endswith(SOURCE_ENDINGS) or rel.startswith("tools/"):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for mt in list(WEAK_RE.finditer(text)) + list(PRAGMA_WEAK_RE.finditer(text)):
            name = mt.group(mt.lastindex)
            line = text.count("\n", 0, mt.start()) + 1
            out.setdefault(name, f"{rel}:{line}")
    return out


SHIPPED_CALLS = {"orvane_program", "orvane_plugin", "add_executable"}


def shipped_binaries(root: str, build: str, files: list[str], m: LayerMap) -> list[str]:
    """The programs and plug-ins of the tree found in the build tree (tests, simulators and
    their helpers, in the support areas, are not shipped)."""
    out = []
    for rel in files:
        if os.path.basename(rel) != "CMakeLists.txt" or area_of(rel) in m.support:
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        folder = os.path.dirname(rel)
        variables: dict[str, list[str]] = {}
        for cmd, words, _ in replayed(cmake_calls(text), variables):
            if cmd == "set" and words and "CACHE" not in words:
                variables[words[0]] = expand(words[1:], variables)
            if cmd not in SHIPPED_CALLS or not words or "$" in words[0]:
                continue
            name = words[0]
            suffix = ""
            if "SUFFIX" in words and words.index("SUFFIX") + 1 < len(words):
                suffix = words[words.index("SUFFIX") + 1]
            path = os.path.join(build, folder, name + suffix)
            if os.path.isfile(path):
                out.append(path)
    return sorted(out)


def check_weak(root: str, build: str, files: list[str], m: LayerMap) -> list[str]:
    """No shipped program or plug-in carries a weak stand-in of ours: a symbol nm shows as
    weak ("W", "V") whose name one of our sources defines weak."""
    weak = weak_definitions(root, files)
    if not weak:
        return []
    problems = []
    for path in shipped_binaries(root, build, files, m):
        out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            f = line.split(None, 2)
            if len(f) < 3 or f[1] not in ("W", "V", "w", "v"):
                continue
            base = f[2].split("(", 1)[0].rsplit("::", 1)[-1]
            if base in weak:
                problems.append(f"{os.path.relpath(path, build)}: weak stand-in {f[2]} "
                                f"(defined weak at {weak[base]})")
    return problems


def check_cycles(graph, what: str) -> list[str]:
    """One line per cycle (strongly connected set of more than one library), with the edges
    that close it and, for found edges, the first include or symbol that makes each."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on: set[str] = set()
    found: list[list[str]] = []
    counter = [0]

    def visit(v: str) -> None:
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    lines = []
    for comp in sorted(found):
        edges = []
        for v in comp:
            for w in sorted(set(graph.get(v, ())) & set(comp)):
                why = graph[v][w] if isinstance(graph[v], dict) else ""
                edges.append(f"{v} -> {w}" + (f" ({why})" if why else ""))
        lines.append(f"cycle between libraries ({what}): {' '.join(comp)}: {'; '.join(edges)}")
    return lines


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


def under(rel: str, folder: str) -> bool:
    return rel == folder or rel.startswith(folder + "/")


def check_host_includes(root: str, m: LayerMap, files: list[str]) -> list[str]:
    """A production source of a plug-in's folder includes, of its host's area, the host header
    only (tests and test doubles may include the host's internal headers)."""
    problems = []
    for folder, header in m.hosts:
        if not os.path.isfile(os.path.join(root, header)):
            problems.append(f"host header {header} of {folder} is missing")
            continue
        harea = area_of(header)
        for rel in files:
            if not rel.endswith(SOURCE_ENDINGS) or not under(rel, folder):
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            if is_test_side(rel, text):
                continue
            for n, line in enumerate(text.splitlines(), 1):
                mt = INCLUDE_RE.match(line)
                if not mt or "/" not in mt.group(1):
                    continue
                inc = mt.group(1)
                if area_of(inc) == harea and inc != header:
                    problems.append(f"{rel}:{n}: include {inc}: {folder} may include only "
                                    f"{header} of {harea}")
    return problems


FUNCTION_NAME_RE = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\((?!\s*\*)")
VARIABLE_NAME_RE = re.compile(r"\b(?:extern|constexpr)\b[^;=(){}]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*"
                              r"(?:\[[^\]]*\]\s*)?[;=]")


def header_names(path: str) -> set[str]:
    """The names a header declares: every name followed by a parameter list (function pointer
    members and typedefs aside), and every extern or constexpr variable."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = re.sub(r"/\*.*?\*/", "", re.sub(r"//[^\n]*", "", f.read()), flags=re.S)
    text = re.sub(r"__attribute__\s*\(\(.*?\)\)", "", text, flags=re.S)
    return set(FUNCTION_NAME_RE.findall(text)) | set(VARIABLE_NAME_RE.findall(text))


def demangled(symbols: list[str]) -> dict[str, str]:
    """Each symbol with its demangled name (C names stay as they are)."""
    try:
        out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True,
                             text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        out = []
    return dict(zip(symbols, out)) if len(out) == len(symbols) else {s: s for s in symbols}


def check_host_symbols(root: str, build: str, m: LayerMap,
                       targets: dict[str, Target]) -> tuple[list[str], list[str]]:
    """Every symbol a plug-in of a host folder leaves undefined that its host program's code of
    the host header's area defines (the program's own objects and the libraries of that area it
    reaches) is a name the host header declares."""
    problems, missing = [], []
    libs = libraries(targets)
    pure = reach(declared(libs))
    for folder, header in m.hosts:
        path = os.path.join(root, header)
        if not os.path.isfile(path):
            continue
        names = header_names(path)
        harea = area_of(header)
        for t in sorted(targets.values(), key=lambda x: x.name):
            host = targets.get(t.host) if t.host else None
            if host is None or not under(t.folder, folder):
                continue
            binary = os.path.join(build, t.folder, t.name + t.suffix)
            if not os.path.isfile(binary):
                missing.append(f"{t.name}: not built under {build}/{t.folder}")
                continue
            code = set().union(*(pure[lib] for lib, _ in host.libs if lib in libs))
            paths = module_objects(build, host.name, host.folder)
            for lib in sorted(code):
                if libs[lib].area == harea:
                    paths += module_objects(build, lib, libs[lib].folder)
            bound = sorted(nm_symbols([binary], True) & nm_symbols(paths, False))
            outside = []
            for sym, name in demangled(bound).items():
                base = name.split("(", 1)[0].rsplit("::", 1)[-1]
                if base not in names:
                    outside.append(name)
            if outside:
                shown = ", ".join(outside[:4]) + (" ..." if len(outside) > 4 else "")
                problems.append(f"{t.where}: {t.name} binds {len(outside)} symbol(s) of "
                                f"{host.name} that {header} does not declare: {shown}")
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
    targets = read_targets(root, files, m)
    libs = libraries(targets)
    used: dict[str, dict[str, str]] = {}  # library -> library -> first evidence
    problems = check_includes(root, m, files)
    problems += check_links(m, targets)
    problems += check_target_includes(root, targets, files, used)
    problems += check_host_includes(root, m, files)
    if args.build:
        sym_problems, missing = check_symbols(args.build, m)
        problems += sym_problems
        host_problems, host_missing = check_host_symbols(root, args.build, m, targets)
        problems += host_problems
        missing += host_missing
        problems += check_target_symbols(args.build, m, targets, used)
        problems += check_weak(root, args.build, files, m)
        for line in missing:
            print(f"check_layers: note: {line}", file=sys.stderr)
    problems += check_cycles(declared(libs), "declared")
    problems += check_cycles(used, "includes and symbols")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} edge(s) outside the layer map", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
