"""The lines of a README.md block between its markers "<!-- NAME:begin -->" and
"<!-- NAME:end -->", as a shell script: every line of the block is indented four spaces (a
code block), which is taken off. A README without the markers once each, or with a line of the
block outside the indentation, is an error (the test and the README cannot drift apart)."""
import os


def readme_block(src, name):
    begin, end = "<!-- %s:begin -->" % name, "<!-- %s:end -->" % name
    with open(os.path.join(src, "README.md")) as f:
        text = f.read()
    if text.count(begin) != 1 or text.count(end) != 1:
        raise AssertionError("README.md must hold the %s markers once each" % name)
    block = text.split(begin, 1)[1].split(end, 1)[0]
    lines = []
    for line in block.strip("\n").split("\n"):
        if line and not line.startswith("    "):
            raise AssertionError("a README line outside the indented block: %r" % line)
        lines.append(line[4:])
    return "\n".join(lines) + "\n"
