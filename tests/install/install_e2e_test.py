#!/usr/bin/python3
"""Installs the build into a temporary prefix and walks what it gives.

Every program of cmake/Install.cmake (and "link") is there with a man page that `man -l`
renders; the tolvar plug-in, the USB plug-in and the four flasher bundles are where a device
directory expects them. Each program answers --help (status 0, usage on standard output),
--version (status 0, the project's version) and an unknown option (non-zero status, usage on
standard error), apart from the programs whose own rules fix another answer (EXCEPTIONS).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ["ORVANE_SOURCE_DIR"]
BUILD = os.environ["ORVANE_BUILD_DIR"]
BAD = "--no-such-option"

# Answers fixed by a program's own rules: (stream, status, phrase) per request.
EXCEPTIONS = {
    # Any unknown option prints the usage on standard output and exits 0.
    "velkpoint": {"--help": ("out", 0, "velkpoint [-l]"), BAD: ("out", 0, "velkpoint [-l]")},
    # help and version are verbs of their own, written to standard error; the version is
    # the tool's own number.
    "blockcast": {"--help": ("err", 0, "Usage: blockcast"),
                  "--version": ("err", 0, "version 404")},
    # --help is the tool's own option: the usage on standard error and status 1.
    "pressmeter": {"--help": ("err", 1, "usage: ")},
    # Unknown letters are ignored; the usage goes to standard output with status 1.
    "velkprobe": {BAD: ("out", 1, "Usage: velkprobe")},
    # Without a co-processor the tool says so before it reads its options.
    "osseltool": {BAD: ("err", 0, "No Ossel present")},
    # Refuses to run unless started by the service manager (status 78).
    "spawnhop": {BAD: ("out", 78, "cannot be run directly")},
    # The usage line of the error-reporting functions: program name, colon, the synopsis.
    "velkmake": {BAD: ("err", 64, "velkmake: [-o options]")},
    "velkattach": {BAD: ("err", 64, "velkattach: [-o options]")},
    "nandview": {BAD: ("err", 1, "Options:")},
}

PLUGINS = [
    "usr/libexec/tolvar/plugins/suvel.tolvar",
    "usr/lib/orvane/gadgetplug.so",
] + [
    "usr/local/share/zandor/swdflashplugins/%s.plugin/%s" % (n, f)
    for n in ("wireprog-a", "wireprog-b", "wireprog-c", "wireprog-d")
    for f in ("Info.plist", n + ".so")
]


def project_version():
    with open(os.path.join(SRC, "CMakeLists.txt")) as f:
        return re.search(r"project\(orvane VERSION ([0-9.]+)", f.read()).group(1)


def installed_programs():
    """(name, destination) rows of the install table, plus joinpath's second name."""
    with open(os.path.join(SRC, "cmake", "Install.cmake")) as f:
        rows = re.findall(r'^  "([^"|]+)\|([^"|]+)\|[^"]*"$', f.read(), re.M)
    return rows + [("link", "usr/bin")]


# Every page carries these sections beside help2man's reading of --help.
PAGE_PHRASES = {"velkattach": ("--unmount", "velkattach -v")}
SECTIONS = ("NAME", "SYNOPSIS|DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES")


def check_page(prefix, name, env):
    """The man page of `name`: present, rendered by man, titled by the program's own name,
    with every section of SECTIONS, ORVANE_ROOT under ENVIRONMENT, and no build path."""
    page = os.path.join(prefix, "usr/share/man/man1", name + ".1")
    if not os.path.isfile(page):
        return ["missing man page " + name]
    failures = []
    with open(page, encoding="utf-8", errors="replace") as f:
        source = f.read()
    title = re.search(r"^\.TH\s+\"?([^\s\"]+)\"?", source, re.M)
    if not title or title.group(1) != name.upper():
        failures.append("%s: title %r, want %r" % (page, title and title.group(1), name.upper()))
    r = run(["man", "-l", page], env)
    shown = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        failures.append("man -l %s: status %d" % (page, r.returncode))
    heads = set(re.findall(r"^([A-Z][A-Z ]+)$", shown, re.M))
    for want in SECTIONS:
        if not any(h.strip() in want.split("|") for h in heads):
            failures.append("%s: no %s section" % (page, want))
    env_part = shown.split("ENVIRONMENT", 1)[-1]
    if "ORVANE_ROOT" not in env_part:
        failures.append("%s: ENVIRONMENT does not name ORVANE_ROOT" % page)
    for phrase in PAGE_PHRASES.get(name, ()):
        if phrase not in shown:
            failures.append("%s: does not mention %s" % (page, phrase))
    for leak in (os.path.abspath(BUILD), os.path.abspath(SRC)):
        if leak in source:
            failures.append("%s: shows the path %s" % (page, leak))
    return failures


def check_overview(prefix, names, env):
    """orvane(7) lists every installed program (and link) and describes the device
    directory."""
    page = os.path.join(prefix, "usr/share/man/man7/orvane.7")
    if not os.path.isfile(page):
        return ["missing overview page orvane.7"]
    r = run(["man", "-l", page], env)
    shown = r.stdout.decode(errors="replace")
    failures = ["orvane.7 does not list %s" % n for n in names if n + "(1)" not in shown]
    for phrase in ("THE DEVICE DIRECTORY", "ORVANE_ROOT", "registry.plist", "nvram.plist"):
        if phrase not in shown:
            failures.append("orvane.7 lacks %r" % phrase)
    return failures


def run(cmd, env):
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)


def main():
    failures = []
    version = project_version()
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "prefix")
        root = os.path.join(tmp, "root")  # an empty device directory: nothing reaches the host
        os.makedirs(root)
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout, r.stderr)
            return 1
        env = dict(os.environ, ORVANE_ROOT=root, MANPAGER="cat", MANWIDTH="80")
        env.pop("ORVANE_TIME_SCALE", None)
        programs = installed_programs()
        if len(programs) < 30:
            failures.append("install table has only %d programs" % len(programs))
        for rel in PLUGINS:
            if not os.path.isfile(os.path.join(prefix, rel)):
                failures.append("missing plug-in file " + rel)
        for name, dest in programs:
            path = os.path.join(prefix, dest, name)
            if not os.access(path, os.X_OK):
                failures.append("missing program %s/%s" % (dest, name))
                continue
            want = {
                "--help": ("out", 0, "usage"),
                "--version": ("out", 0, version),
                BAD: ("err", None, "usage"),
            }
            want.update(EXCEPTIONS.get(name, {}))
            for arg, (stream, status, phrase) in want.items():
                r = run([path, arg], env)
                text = (r.stdout if stream == "out" else r.stderr).decode(errors="replace")
                ok_status = r.returncode != 0 if status is None else r.returncode == status
                if not ok_status or phrase.lower() not in text.lower():
                    failures.append("%s %s: status %d, std%s %r (want %s, %r)" % (
                        name, arg, r.returncode, stream, text[:200],
                        "non-zero" if status is None else status, phrase))
            failures += check_page(prefix, name, env)
        failures += check_overview(prefix, [n for n, _ in programs], env)
    for f in failures:
        print("FAIL:", f)
    print("%d programs walked, %d failures" % (len(programs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    if shutil.which("man") is None or shutil.which("help2man") is None:
        print("man and help2man are needed (tools/deps.sh installs them)")
        sys.exit(1)
    sys.exit(main())
