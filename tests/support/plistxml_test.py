"""tests/support/plistxml.py: the XML form has no document type line and starts as the tree's
own writer starts (plist_tool as the independent writer), reads back equal with plistlib and
with plist_tool, keeps values that hold markup, and leaves the binary form as plistlib writes
it."""
import datetime
import os
import plistlib
import subprocess
import tempfile
import unittest

import plistxml

TOOL = os.path.join(os.environ["ORVANE_BUILD_DIR"], "platform", "plist", "plist_tool")
VALUE = {"name": "<!-- not a comment --> <!x>", "n": [1, -2, 2**63], "ok": True,
         "data": b"\x00<!", "when": datetime.datetime(2026, 1, 2, 3, 4, 5),
         "nested": {"a": [], "b": {}}}


class PlistXml(unittest.TestCase):
    def test_xml_form(self):
        data = plistxml.dumps(VALUE)
        self.assertEqual([l for l in data.splitlines() if l.startswith(b"<!")], [])
        self.assertEqual(plistlib.loads(data), VALUE)
        with tempfile.TemporaryDirectory() as tmp:
            src, ours = os.path.join(tmp, "in.plist"), os.path.join(tmp, "ours.plist")
            with open(src, "wb") as f:
                plistxml.dump(VALUE, f)
            with open(src, "rb") as f:
                self.assertEqual(f.read(), data)
            r = subprocess.run([TOOL, src, ours, "xml"], capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(ours, "rb") as f:
                written = f.read()
            self.assertEqual(plistlib.loads(written), VALUE)
            # The same first two lines as the tree's writer.
            self.assertEqual(data.splitlines()[:2], written.splitlines()[:2])

    def test_binary_form_is_plistlibs(self):
        self.assertEqual(plistxml.dumps(VALUE, fmt=plistlib.FMT_BINARY),
                         plistlib.dumps(VALUE, fmt=plistlib.FMT_BINARY))


if __name__ == "__main__":
    import skipmain
    skipmain.main()
