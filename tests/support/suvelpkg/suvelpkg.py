#!/usr/bin/python3
"""Builds an update as the update client leaves it on a simulated device, from an old and a
new tree.

    suvelpkg.py --suvel-dev PATH DEVICE_DIR OLD_TREE NEW_TREE [options]

In the device directory (the system volume at mnt1/, the update partition at mnt2/):
  mnt1/                      a copy of the old tree (owners kept), with var -> private/var
  mnt2/pre.qit               the system volume's Qit file (`suvel-dev qit gen`), made before
                             anything of the update is written
  mnt2/Update.plist          {"update-path", "BaseUpdate" (base updates), "apply-options"}
  mnt1/var/Zupkit/Update.plist   its copy on the system volume
  mnt2/ossel-firmware, mnt2/ossel-i-firmware   co-processor firmware: --ossel-firmware FILE,
                             or --ossel for the signed image of tests/support/vessa
                             (ossel_firmware.py's fw.vessa; its root certificate is copied to
                             usr/share/ossel/root-ca.der of the device)
  mnt1<update-path>source/   Info.plist, post.qit (the new tree with the same var layout,
                             WEX form), payloadv2/ (the
                             new tree's files), payload.qit (payloadv2 listed, each regular
                             file's SHA-1 as its 20 bytes of opaque data, written through the
                             test-only `qit gen --edit`) and payload.qit.signature
  System/Library/Tethra/CorvelRuveriraDirivi.pem   the signer's certificate (device root)
  suvelpkg/signer-key.pem    the signer's key (outside the simulated volumes)

The certificate is self-signed, RSA 2048, made with openssl; the signature is
`openssl dgst -sha1 -sign` (RSA PKCS#1 v1.5 over the SHA-1 of payload.qit).

Options for bad-input fixtures:
  --opaque-bytes NAME=N      the entry NAME ("./payloadv2/a") carries only N bytes of its digest
  --rename NAME=NEW          the entry's last name component becomes NEW (e.g. "..")
  --other-key                sign with a fresh key that the certificate does not hold
  --full                     a full replacement (no "BaseUpdate")
  --update-path P            default "/private/var/Zupkit/update/"
  --option KEY=VALUE         an "apply-options" string entry
  --post-extra REL=TEXT      post.qit also lists the file REL (contents TEXT), which neither
                             the old tree nor the payload holds
The apply road's additions (applypkg.py documents them):
  --apply                    payloadv2/ holds the assets directory (patches, "pbz" payload,
                             removed.txt, links.txt) instead of the new tree's files; prepared
                             files below target/root/, the personalised bundle below
                             target/boot/, Info.plist's apply keys and pre.build
  --pieces N                 the payload in N pieces with payload_chunks.txt
  --no-logo                  the bundle without its optional logo
  --info-int KEY=N           an integer of Info.plist (defaults: MinimumSystemPartition=64,
                             SystemPartitionPadding=8)
  --pre-build TEXT           the device's current build (default "11A1"; "-" writes no
                             ComboBaseUpdates and no pre.build)
  --bundle                   the personalised bundle below target/boot/ without the rest of
                             --apply
  --variant NAME             Update.plist's "personalization-variant" when a bundle is laid
                             out (default "Customer Upgrade Install"; "-" writes none)
Prints the source directory's device path.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys

import applypkg

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import plistxml  # noqa: E402

DEFAULT_UPDATE_PATH = "/private/var/Zupkit/update/"
CERTIFICATE = "System/Library/Tethra/CorvelRuveriraDirivi.pem"


def run(cmd, **kw):
    """Runs a tool on host paths (outside any device directory)."""
    env = dict(os.environ)
    env.pop("ORVANE_ROOT", None)
    return subprocess.run(cmd, check=True, capture_output=True, env=env, **kw)


def qit_gen(suvel_dev, tree, out, wex=False, edits=None):
    """`suvel-dev archive create TREE | suvel-dev qit gen [--wex] [--edit LIST] OUT`."""
    arch = run([suvel_dev, "archive", "create", tree]).stdout
    cmd = [suvel_dev, "qit", "gen"] + (["--wex"] if wex else []) + (["--edit", edits] if edits else [])
    run(cmd + [out], input=arch)


def copy_tree(src, dst):
    """Copies with owners, modes and links (cp -a)."""
    os.makedirs(dst, exist_ok=True)
    run(["cp", "-a", src.rstrip("/") + "/.", dst])


def add_var(top):
    """The system volume's private/var and its var link."""
    os.makedirs(os.path.join(top, "private/var"), exist_ok=True)
    if not os.path.lexists(os.path.join(top, "var")):
        os.symlink("private/var", os.path.join(top, "var"))


def payload_edits(top, opaque_bytes, renames):
    """One "opaque" line per regular file of one byte or more below top/payloadv2."""
    lines = []
    for base, dirs, files in os.walk(os.path.join(top, "payloadv2")):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(base, f)
            if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) == 0:
                continue
            name = "./" + os.path.relpath(p, top)
            with open(p, "rb") as fh:
                digest = hashlib.sha1(fh.read()).digest()
            n = opaque_bytes.get(name)
            if n is not None:
                digest = digest[:n]
            lines.append("opaque %s %s" % (name, digest.hex() or "-"))
    for name, new in renames.items():
        lines.append("rename %s %s" % (name, new))
    return "\n".join(lines) + "\n"


def make_signer(workdir):
    key = os.path.join(workdir, "signer-key.pem")
    cert = os.path.join(workdir, "signer-cert.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-subj", "/CN=Package Signer", "-days", "3650", "-sha256"])
    return key, cert


def sign(key, payload, signature):
    run(["openssl", "dgst", "-sha1", "-sign", key, "-out", signature, payload])


def build(suvel_dev, device, old, new, update_path=DEFAULT_UPDATE_PATH, base=True, options=None,
          ossel_firmware=None, opaque_bytes=None, renames=None, other_key=False, apply=None,
          bundle=False, variant=applypkg.VARIANTS[0], post_extra=None, factory_data=None):
    """Lays the update out in the device directory; returns the source directory's host path.
    bundle=True lays the personalised bundle out without the rest of the apply road's
    additions (apply does it too); with a bundle, Update.plist names the personalisation
    variant (None: no "personalization-variant"). factory_data (with a bundle) lays out the
    factory-data migration's inputs, see lay_factory_data()."""
    with_bundle = bundle or apply is not None
    mnt1 = os.path.join(device, "mnt1")
    mnt2 = os.path.join(device, "mnt2")
    os.makedirs(mnt2, exist_ok=True)
    copy_tree(old, mnt1)
    add_var(mnt1)
    qit_gen(suvel_dev, mnt1, os.path.join(mnt2, "pre.qit"))

    plist = {"update-path": update_path, "apply-options": dict(options or {})}
    if base:
        plist["BaseUpdate"] = True
    if with_bundle and variant is not None:
        plist["personalization-variant"] = variant
    for path in (os.path.join(mnt2, "Update.plist"), os.path.join(mnt1, "private/var/Zupkit/Update.plist")):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            plistxml.dump(plist, fh)
    if ossel_firmware:
        for name in ("ossel-firmware", "ossel-i-firmware"):
            shutil.copyfile(ossel_firmware, os.path.join(mnt2, name))

    source = os.path.join(mnt1, update_path.strip("/"), "source")
    os.makedirs(source, exist_ok=True)
    info = {"ProductBuildVersion": "new"}
    if base:
        info["BaseUpdate"] = True
    work = os.path.join(device, "suvelpkg")
    os.makedirs(work, exist_ok=True)
    scratch = os.path.join(mnt1, update_path.strip("/"))
    if with_bundle:
        trust_object = None
        if factory_data is not None:
            trust_object = lay_factory_data(scratch, work, **factory_data)
        applypkg.bundle(os.path.join(scratch, "target/boot"), work,
                        (apply or {}).get("logo", True), trust_object)
    if apply is not None:
        mapping = applypkg.prepared(new, os.path.join(scratch, "target/root"))
        pre_build = apply.get("pre_build", "11A1")
        applypkg.info_keys(info, mapping, not base, apply.get("info_ints", {}),
                           None if pre_build == "-" else pre_build)
        if base and pre_build != "-":
            with open(os.path.join(source, "pre.build"), "w") as fh:
                fh.write(pre_build)
    with open(os.path.join(source, "Info.plist"), "wb") as fh:
        plistxml.dump(info, fh)
    # The new system volume keeps the same var -> private/var layout as the old one.
    newvol = os.path.join(device, "suvelpkg", "newvol")
    shutil.rmtree(newvol, ignore_errors=True)
    copy_tree(new, newvol)
    add_var(newvol)
    if apply is not None:
        applypkg.mark_prepared(newvol)
    for rel, content in (post_extra or {}).items():
        path = os.path.join(newvol, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            fh.write(content)
    qit_gen(suvel_dev, newvol, os.path.join(source, "post.qit"), wex=True)
    shutil.rmtree(newvol)

    # The payload Qit file lists a staging directory that holds payloadv2/ only.
    stage = os.path.join(device, "suvelpkg", "stage")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    if apply is not None:
        applypkg.assets(suvel_dev, work, old, new, os.path.join(source, "payloadv2"), not base,
                        apply.get("pieces", 0), apply.get("patch_format", "BXDIFF50"))
        copy_tree(os.path.join(source, "payloadv2"), os.path.join(stage, "payloadv2"))
    else:
        copy_tree(new, os.path.join(stage, "payloadv2"))
        copy_tree(new, os.path.join(source, "payloadv2"))
    edits = os.path.join(device, "suvelpkg", "payload.edits")
    with open(edits, "w") as fh:
        fh.write(payload_edits(stage, opaque_bytes or {}, renames or {}))
    qit_gen(suvel_dev, stage, os.path.join(source, "payload.qit"), edits=edits)
    shutil.rmtree(stage)

    keys = os.path.join(device, "suvelpkg")
    key, cert = make_signer(keys)
    os.makedirs(os.path.dirname(os.path.join(device, CERTIFICATE)), exist_ok=True)
    shutil.copyfile(cert, os.path.join(device, CERTIFICATE))
    if other_key:
        other = os.path.join(keys, "other")
        os.makedirs(other, exist_ok=True)
        key, _ = make_signer(other)
    sign(key, os.path.join(source, "payload.qit"), os.path.join(source, "payload.qit.signature"))
    return source


def lay_factory_data(scratch, work, ecid, trust_object=b"trust object\n", records=None):
    """The factory-data migration's inputs in the update's scratch directory: "trustobject"
    and the temporary store "temporary_kwelm_data_store" (platform/kwelm's format, sealed to
    `ecid`, holding `records` {class: {instance: bytes}}). Returns the trust object's path
    in `work`, for the ticket's digest."""
    os.makedirs(scratch, exist_ok=True)
    with open(os.path.join(scratch, "trustobject"), "wb") as fh:
        fh.write(trust_object)
    store = os.path.join(scratch, "temporary_kwelm_data_store")
    os.makedirs(store, exist_ok=True)
    recs = {c: {i: {"Data": d, "Signed": True} for i, d in inst.items()}
            for c, inst in (records or {}).items()}
    with open(os.path.join(store, "kwelm-store.plist"), "wb") as fh:
        plistxml.dump({"Format": "KWS1", "ECID": ecid, "Records": recs}, fh)
    path = os.path.join(work, "trustobject")
    with open(path, "wb") as fh:
        fh.write(trust_object)
    return path


def ossel_image(device):
    """The co-processor fixture's signed image, with its root certificate on the device."""
    out = os.path.join(device, "suvelpkg", "ossel")
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vessa", "ossel_firmware.py")
    run([sys.executable, tool, out])
    ca = os.path.join(device, "usr/share/ossel/root-ca.der")
    os.makedirs(os.path.dirname(ca), exist_ok=True)
    shutil.copyfile(os.path.join(out, "root.der"), ca)
    return os.path.join(out, "fw.vessa")


def pairs(values, conv=str):
    out = {}
    for v in values or []:
        k, _, rest = v.partition("=")
        out[k] = conv(rest)
    return out


def main(argv):
    ap = argparse.ArgumentParser(description="lays an update out in a simulated device")
    ap.add_argument("--suvel-dev", required=True)
    ap.add_argument("device")
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--update-path", default=DEFAULT_UPDATE_PATH)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--option", action="append")
    ap.add_argument("--ossel-firmware")
    ap.add_argument("--ossel", action="store_true")
    ap.add_argument("--opaque-bytes", action="append")
    ap.add_argument("--rename", action="append")
    ap.add_argument("--other-key", action="store_true")
    ap.add_argument("--apply", action="store_true")
    ap.add_argument("--pieces", type=int, default=0)
    ap.add_argument("--no-logo", action="store_true")
    ap.add_argument("--info-int", action="append")
    ap.add_argument("--pre-build", default="11A1")
    ap.add_argument("--post-extra", action="append")
    ap.add_argument("--bundle", action="store_true")
    ap.add_argument("--variant", default=applypkg.VARIANTS[0])
    a = ap.parse_args(argv)
    if a.ossel and not a.ossel_firmware:
        a.ossel_firmware = ossel_image(a.device)
    apply = None
    if a.apply:
        ints = {"MinimumSystemPartition": 64, "SystemPartitionPadding": 8}
        ints.update(pairs(a.info_int, int))
        apply = {"pieces": a.pieces, "logo": not a.no_logo, "info_ints": ints,
                 "pre_build": a.pre_build}
    source = build(a.suvel_dev, a.device, a.old, a.new, a.update_path, not a.full, pairs(a.option),
                   a.ossel_firmware, pairs(a.opaque_bytes, int), pairs(a.rename), a.other_key,
                   apply, a.bundle, None if a.variant == "-" else a.variant,
                   post_extra={k: v.encode() for k, v in pairs(a.post_extra).items()})
    print("/" + os.path.relpath(source, a.device))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
