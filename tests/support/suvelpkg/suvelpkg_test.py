#!/usr/bin/python3
"""The update fixture checked with independent tools: plistlib reads both Update.plist
copies, `suvel-dev qit ls` lists the old tree in pre.qit and the new one in post.qit (with
the CRC that cksum(1) prints), openssl verifies the signature with the certificate's key,
and the payload Qit file carries each payload file's SHA-1 (read from the file's bytes
with the Qit layout: the opaque record is the attribute record's last 24 bytes).

Usage: suvelpkg_test.py layout|signature|edits
"""
import hashlib
import os
import plistlib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suvelpkg  # noqa: E402
from suveldrive import TOOL, check, main, put  # noqa: E402


def trees(tmp):
    old, new = os.path.join(tmp, "old"), os.path.join(tmp, "new")
    put(os.path.join(old, "usr/lib/x"), b"old contents\n")
    put(os.path.join(new, "usr/lib/x"), b"new contents, longer\n")
    put(os.path.join(new, "usr/lib/empty"), b"")
    put(os.path.join(new, "bin/tool"), bytes(range(256)) * 300)
    os.symlink("x", os.path.join(new, "usr/lib/lnk"))
    return old, new


def qit_ls(path):
    out = subprocess.run([TOOL, "qit", "ls", path], check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: line.split()[1:] for line in out.splitlines()}


def cksum(path):
    return subprocess.run(["cksum", path], check=True, capture_output=True, text=True).stdout.split()[0]


def build(tmp, *extra):
    old, new = trees(tmp)
    dev = os.path.join(tmp, "dev")
    os.makedirs(dev)
    src = suvelpkg.main(["--suvel-dev", TOOL, dev, old, new] + list(extra))
    check(src == 0, "fixture failed")
    return dev, new, os.path.join(dev, "mnt1/private/var/Zupkit/update/source")


def layout(tmp):
    dev, new, src = build(tmp, "--ossel")
    for p in ("mnt2/Update.plist", "mnt1/var/Zupkit/Update.plist"):
        with open(os.path.join(dev, p), "rb") as fh:
            d = plistlib.load(fh)
        check(d["update-path"] == "/private/var/Zupkit/update/" and d["BaseUpdate"] is True, "%s: %r" % (p, d))
    pre = qit_ls(os.path.join(dev, "mnt2/pre.qit"))
    check("./usr/lib/x" in pre and "./var" in pre and "./private/var" in pre, "pre.qit: %s" % sorted(pre))
    check("./private/var/Zupkit" not in pre, "pre.qit lists the update itself")
    post = qit_ls(os.path.join(src, "post.qit"))
    check(post["./usr/lib/x"][5] == cksum(os.path.join(new, "usr/lib/x")), "post.qit CRC")
    check(post["./usr/lib/lnk"][-1] == "x", "post.qit link %r" % post.get("./usr/lib/lnk"))
    for name in ("ossel-firmware", "ossel-i-firmware"):
        check(os.path.getsize(os.path.join(dev, "mnt2", name)) > 0, name)
    check(os.path.exists(os.path.join(dev, "usr/share/ossel/root-ca.der")), "co-processor root")
    check(os.path.exists(os.path.join(src, "Info.plist")), "Info.plist")


def signature(tmp):
    dev, _, src = build(tmp)
    cert = os.path.join(dev, suvelpkg.CERTIFICATE)
    key = os.path.join(tmp, "pub.pem")
    subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", key], check=True)
    r = subprocess.run(["openssl", "dgst", "-sha1", "-verify", key, "-signature",
                        os.path.join(src, "payload.qit.signature"), os.path.join(src, "payload.qit")],
                       capture_output=True, text=True)
    check(r.returncode == 0 and "Verified OK" in r.stdout, "openssl: %s %s" % (r.stdout, r.stderr))
    check(os.path.getsize(os.path.join(src, "payload.qit.signature")) == 256, "RSA 2048 signature")


def edits(tmp):
    dev, new, src = build(tmp, "--opaque-bytes", "./payloadv2/bin/tool=19")
    raw = open(os.path.join(src, "payload.qit"), "rb").read()
    # Each digest appears after its length word; the short one has 19 bytes.
    x = hashlib.sha1(open(os.path.join(new, "usr/lib/x"), "rb").read()).digest()
    tool = hashlib.sha1(open(os.path.join(new, "bin/tool"), "rb").read()).digest()
    check((20).to_bytes(4, "big") + x in raw, "SHA-1 of usr/lib/x in payload.qit")
    check((19).to_bytes(4, "big") + tool[:19] in raw, "19 bytes for bin/tool")
    listed = qit_ls(os.path.join(src, "payload.qit"))
    check("./payloadv2/usr/lib/empty" in listed and "./payloadv2/bin/tool" in listed, "payload listing")
    # A renamed entry reads back under its new name.
    dev2 = os.path.join(tmp, "two")
    os.makedirs(dev2)
    suvelpkg.main(["--suvel-dev", TOOL, dev2, os.path.join(tmp, "old"), new, "--rename", "./payloadv2/bin=.."])
    listed = qit_ls(os.path.join(dev2, "mnt1/private/var/Zupkit/update/source/payload.qit"))
    check("./payloadv2/../tool" in listed, "renamed: %s" % sorted(listed))


if __name__ == "__main__":
    main({"layout": layout, "signature": signature, "edits": edits}, "suvelpkg-")
