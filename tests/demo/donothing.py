"""Lays out a copy of a build tree in which every program does nothing: each executable and
loadable module becomes a script that exits 0 (a module so replaced no longer loads), every
other file is a symbolic link to the real one. Object files and CMake's own files are left
out."""
import os
import stat
import sys

NOTHING = "#!/bin/sh\nexit 0\n"


def is_program(path, st):
    if not stat.S_ISREG(st.st_mode):
        return False
    if path.endswith((".so", ".tolvar", ".plugin", ".bundle")):
        return True
    if not st.st_mode & 0o111:
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def lay_out(build, out):
    """Returns the number of programs replaced."""
    replaced = 0
    build = os.path.abspath(build)
    for top, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "CMakeFiles" and not d.startswith(".")]
        rel = os.path.relpath(top, build)
        dest = os.path.normpath(os.path.join(out, rel))
        os.makedirs(dest, exist_ok=True)
        for name in files:
            src = os.path.join(top, name)
            if name.endswith((".o", ".a", ".ninja", ".cmake")) or name == "CMakeCache.txt":
                continue
            st = os.lstat(src)
            target = os.path.join(dest, name)
            if is_program(src, st):
                with open(target, "w") as f:
                    f.write(NOTHING)
                os.chmod(target, 0o755)
                replaced += 1
            else:
                os.symlink(src, target)
    return replaced


if __name__ == "__main__":
    print(lay_out(sys.argv[1], sys.argv[2]))
