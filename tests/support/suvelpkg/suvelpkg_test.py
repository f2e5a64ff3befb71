#!/usr/bin/python3
"""The update fixture checked with independent tools: plistlib reads both Update.plist
copies, `suvel-dev qit ls` lists the old tree in pre.qit and the new one in post.qit (with
the CRC that cksum(1) prints), openssl verifies the signature with the certificate's key,
and the payload Qit file carries each payload file's SHA-1 (read from the file's bytes
with the Qit layout: the opaque record is the attribute record's last 24 bytes).

With --apply, the assets applied by `suvel-dev assets remove|apply|extract|link` to a copy
of the old tree give the new tree (less the prepared files, which target/root/ holds with
their owners and modes), compared with diff -r and a walk of kinds, modes, owners, link
targets and shared inodes; the bundle's manifest reads back with plistlib and its ticket's
digest is the one written for the chosen node.

Usage: suvelpkg_test.py layout|signature|edits|apply|apply_pieces|apply_full
"""
import shutil
import hashlib
import os
import plistlib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import applypkg  # noqa: E402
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


def apply_trees(tmp):
    """An old and a new tree with every kind of change the assets carry."""
    old, new = os.path.join(tmp, "aold"), os.path.join(tmp, "anew")
    for i in range(3):
        put(os.path.join(old, "lib/changed%d" % i), (b"old %d " % i) * 500)
        put(os.path.join(new, "lib/changed%d" % i), (b"new %d " % i) * 480 + b"tail")
    put(os.path.join(old, "lib/same"), b"unchanged\n")
    put(os.path.join(new, "lib/same"), b"unchanged\n")
    put(os.path.join(old, "gone/deep/file"), b"bye")
    put(os.path.join(old, "lib/gone"), b"bye")
    put(os.path.join(new, "bin/added"), bytes(range(256)) * 100)
    os.chmod(os.path.join(new, "bin/added"), 0o4755)
    os.chown(os.path.join(new, "bin/added"), 501, 20)
    put(os.path.join(new, "etc/first"), b"linked contents\n")
    os.link(os.path.join(new, "etc/first"), os.path.join(new, "etc/second"))
    os.symlink("../lib/same", os.path.join(new, "etc/lnk"))
    for name in ("fw.bin", "sub/cfg.plist"):
        put(os.path.join(new, "usr/standalone/update", name), b"prepared " + name.encode())
    os.chown(os.path.join(new, "usr/standalone/update/fw.bin"), 7, 8)
    return old, new


def walk(top, skip=()):
    return applypkg.walk_tree(top, skip, contents=False)


def run_assets(cmd, target, assets):
    r = subprocess.run([TOOL, "assets", cmd, "--keep", target, assets], capture_output=True,
                       text=True)
    check(r.returncode == 0, "assets %s: %s %s" % (cmd, r.stdout[-300:], r.stderr[-300:]))


def apply_check(tmp, *extra):
    old, new = apply_trees(tmp)
    dev = os.path.join(tmp, "dev")
    os.makedirs(dev)
    check(suvelpkg.main(["--suvel-dev", TOOL, dev, old, new, "--apply"] + list(extra)) == 0,
          "fixture failed")
    scratch = os.path.join(dev, "mnt1/private/var/Zupkit/update")
    src = os.path.join(scratch, "source")
    assets = os.path.join(src, "payloadv2")
    full = "--full" in extra
    kind = subprocess.run([TOOL, "assets", "identify", assets], capture_output=True, text=True)
    want = "2" if full else ("3" if "--pieces" in extra else "1")
    check(kind.stdout.strip().endswith(want), "assets kind %r" % kind.stdout)
    target = os.path.join(tmp, "target")
    if full:
        os.makedirs(target)
    else:
        os.makedirs(target)
        subprocess.run(["cp", "-a", old + "/.", target], check=True)
        run_assets("remove", target, assets)
        run_assets("apply", target, assets)
        check(os.listdir(os.path.join(assets, "patches")), "patches present")
    run_assets("extract", target, assets)
    run_assets("link", target, assets)
    prepared = "usr/standalone/update"
    d = subprocess.run(["diff", "-r", "--no-dereference", "-x", "update", new, target],
                       capture_output=True, text=True)
    check(d.returncode == 0, "diff -r: %s" % d.stdout[-500:])
    got, got_links = walk(target, (prepared,))
    want_t, want_links = walk(new, (prepared,))
    check(got == want_t, "walk differs: %s" % sorted(set(got.items()) ^ set(want_t.items())))
    check(got_links == want_links == [["etc/first", "etc/second"]], "hard links %r" % got_links)
    # Prepared files: below target/root with their owners, listed in the update map and
    # marked for compression in post.qit.
    root = os.path.join(scratch, "target/root")
    pw, pn = walk(os.path.join(root, prepared)), walk(os.path.join(new, prepared))
    check(pw == pn, "prepared files %r" % (pw,))
    with open(os.path.join(src, "Info.plist"), "rb") as fh:
        info = plistlib.load(fh)
    check(info["SystemUpdatePathMap"] == {"fw.bin": "fw.bin", "sub-cfg.plist": "sub/cfg.plist"},
          "update map %r" % info.get("SystemUpdatePathMap"))
    check(info["MinimumSystemPartition"] == 64 and info["SystemPartitionPadding"] == 8,
          "sizes %r" % info)
    if full:
        check("BaseUpdate" not in info and "ComboBaseUpdates" not in info, "full: %r" % info)
    else:
        check(info["BaseUpdate"] is True and "11A1" in info["ComboBaseUpdates"], "combo %r" % info)
        check(open(os.path.join(src, "pre.build")).read() == "11A1", "pre.build")
    raw = open(os.path.join(src, "post.qit"), "rb").read()
    check(bytes([0xF1, 0, 0, 0, 1, 0, 0, 0]) in raw, "a per-file record marks compression")
    # The bundle: two variants naming each component, the ticket's digest for the chosen node.
    boot = os.path.join(scratch, "target/boot")
    with open(os.path.join(boot, "BuildManifest.plist"), "rb") as fh:
        ids = plistlib.load(fh)["BuildIdentities"]
    check([i["Variant"] for i in ids] == ["Customer Upgrade Install", "Customer Erase Install"],
          "variants")
    for i in ids:
        for key, name in i["Components"].items():
            check(os.path.isfile(os.path.join(boot, name)), "%s: %s" % (key, name))
    ticket = open(os.path.join(boot, "sigpass.der"), "rb").read()
    digest = open(os.path.join(dev, "suvelpkg/sigpass.sha384")).read().strip()
    check(hashlib.sha384(ticket).hexdigest() == digest, "ticket digest")
    # The device directory made the bundle's device: chosen node and capability answers.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from devdir import DeviceDir  # noqa: E402
    import applypkg  # noqa: E402
    d = applypkg.personalize(DeviceDir(path=os.path.join(tmp, "devdir"), keep=True),
                             os.path.join(dev, "suvelpkg"))
    d.write()
    with open(os.path.join(tmp, "devdir/registry.plist"), "rb") as fh:
        tree = plistlib.load(fh)["entries"][0]
    chosen = [c for c in tree["children"] if c.get("name") == "chosen"][0]["properties"]
    check(chosen["boot-manifest-hash"] == hashlib.sha384(ticket).digest(), "chosen digest")
    with open(os.path.join(tmp, "devdir/capabilities.plist"), "rb") as fh:
        caps = plistlib.load(fh)
    check(caps["UniqueChipID"] == 0x1122334455667788 and caps["ChipID"] == 0x8301, "identity")
    return dev, assets


def apply_delta(tmp):
    _, assets = apply_check(tmp)
    with open(os.path.join(assets, "removed.txt")) as fh:
        check(sorted(fh.read().split()) == ["gone", "lib/gone"], "removed.txt")
    with open(os.path.join(assets, "links.txt")) as fh:
        check(fh.read() == "=etc/first\n+etc/second\n", "links.txt")
    check(sorted(os.listdir(os.path.join(assets, "patches/lib"))) ==
          ["changed0", "changed1", "changed2"], "one patch per changed file")
    check(open(os.path.join(assets, "payload"), "rb").read(3) == b"pbz", "payload is a pbz stream")


def apply_pieces(tmp):
    _, assets = apply_check(tmp, "--pieces", "2")
    lines = open(os.path.join(assets, "payload_chunks.txt")).read().splitlines()
    check([l.split(":")[0] for l in lines] == ["0", "1"], "chunks %r" % lines)
    check(all(int(l.split(": ")[1]) > 0 for l in lines), "disk use %r" % lines)


def apply_full(tmp):
    _, assets = apply_check(tmp, "--full", "--no-logo")
    check(not os.path.exists(os.path.join(assets, "removed.txt")), "full: no removal list")


def factory_data(tmp):
    """The factory-data inputs: the store and trust object in the scratch directory, and the
    ticket's "rfta" object with the trust object's SHA-384 (read back by openssl asn1parse)."""
    old, new = trees(tmp)
    dev = os.path.join(tmp, "dev")
    os.makedirs(dev)
    trust = b"trust object bytes\n"
    suvelpkg.build(TOOL, dev, old, new, bundle=True, factory_data={
        "ecid": 0x1122334455667788, "trust_object": trust, "records": {"c": {"i": b"r"}}})
    scratch = os.path.join(dev, "mnt1/private/var/Zupkit/update")
    with open(os.path.join(scratch, "trustobject"), "rb") as fh:
        check(fh.read() == trust, "trust object")
    with open(os.path.join(scratch, "temporary_kwelm_data_store/kwelm-store.plist"), "rb") as fh:
        store = plistlib.load(fh)
    check(store == {"Format": "KWS1", "ECID": 0x1122334455667788,
                    "Records": {"c": {"i": {"Data": b"r", "Signed": True}}}}, "store %r" % store)
    ticket = os.path.join(scratch, "target/boot/sigpass.der")
    parsed = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", ticket],
                            check=True, capture_output=True, text=True).stdout
    digest = hashlib.sha384(trust).hexdigest().upper()
    check(":rfta" in parsed and ":DGST" in parsed, "rfta object")
    check(digest in parsed.replace("\n", ""), "trust object digest in the ticket")
    # The chosen node's hash is the new ticket's.
    with open(ticket, "rb") as fh, open(os.path.join(dev, "suvelpkg/sigpass.sha384")) as h:
        check(hashlib.sha384(fh.read()).hexdigest() == h.read().strip(), "ticket hash")


if __name__ == "__main__":
    main({"layout": layout, "signature": signature, "edits": edits, "apply": apply_delta,
          "apply_pieces": apply_pieces, "apply_full": apply_full,
          "factory_data": factory_data}, "suvelpkg-")
