"""Property lists for fixtures, written as the tree's own writer writes them.

plistlib's XML form carries a document type line naming a third party's identifier; the
tree's writer puts none, and no fixture does either. dumps() and dump() take plistlib's
arguments; the binary form is plistlib's own, the XML form loses its markup declaration
(plistlib escapes "<" in values, so the only line that starts with "<!" is that one).
"""
import plistlib


def dumps(value, fmt=plistlib.FMT_XML, sort_keys=True, skipkeys=False):
    data = plistlib.dumps(value, fmt=fmt, sort_keys=sort_keys, skipkeys=skipkeys)
    if fmt != plistlib.FMT_XML:
        return data
    return b"".join(line for line in data.splitlines(True) if not line.startswith(b"<!"))


def dump(value, fp, fmt=plistlib.FMT_XML, sort_keys=True, skipkeys=False):
    fp.write(dumps(value, fmt=fmt, sort_keys=sort_keys, skipkeys=skipkeys))
