"""HFS Plus volumes made by xorriso, an independent writer of the format, for the tests."""
import os
import struct
import subprocess


def hfsplus_from_tree(workdir, tree):
    """The HFS Plus volume of xorriso's hybrid output for the folder `tree`, cut out of the
    ISO image written under workdir: the bytes of the volume (2 KiB blocks)."""
    iso = os.path.join(workdir, "hfs.iso")
    subprocess.run(["xorriso", "-outdev", iso, "-hfsplus", "on", "-map", tree, "/"],
                   check=True, capture_output=True)
    with open(iso, "rb") as f:
        b = f.read()
    for off in range(0, len(b) - 1536, 2048):
        h = b[off + 1024:off + 1536]
        if h[:2] == b"H+" and struct.unpack(">H", h[2:4])[0] == 4:
            block, total = struct.unpack(">II", h[40:48])
            return b[off:off + block * total]
    raise AssertionError("no HFS Plus volume in xorriso's output")
