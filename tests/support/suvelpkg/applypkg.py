"""The apply road's part of the update fixture (suvelpkg.py --apply): the assets directory,
the prepared files, the personalised bundle and the Info.plist keys of the apply steps.

Given the old and new trees, in the package's source/payloadv2/ (the assets directory):
  patches/REL            for each regular file of both trees whose bytes differ and whose
                         metadata does not: Debian's bsdiff(1) patch re-encoded as BXDIFF50
                         by tests/support/patchfix (patch_format "BXDIFF50", applied in
                         place), or as "BXDIFF50-new" (the in-place bit clear: applied into a
                         new file), "BSDIFF40" (bsdiff's own patch), "BXDIFF40", or "QJDIFF10"
                         (a shared-cache patch of one EXTRACT segment: the whole new file)
  payload                the new entries (files, directories, links only in the new tree,
                         entries of both whose mode, owner, group or extended attributes
                         differ, and every entry of a full replacement) as a KEZ archive from
                         `suvel-dev archive create`, compressed into a "pbz" stream by
                         `suvel-dev pbz -c`; with pieces=N the entries are split into N
                         archives "payload.000".. listed with their disk use in
                         "payload_chunks.txt" ("%d: %d\n")
  removed.txt            old paths the new tree lacks (a vanished directory once, not its
                         contents), and old paths whose entry turns from a directory into
                         something else or the reverse (the payload brings the new entry)
  links.txt              each group of hard links of the new tree: "=FIRST" then "+OTHER"
                         lines; the other names are left out of the payload
  prepare_patches/, prepare_payload   empty, as an ordinary update carries them
A full replacement (full=True) has kind 2: payload, links.txt and prepare_payload only.

Prepared files: every file of the new tree below usr/standalone/update/ is left out of the
assets and written below the scratch directory's target/root/ instead (same relative path,
owner and mode); Info.plist's "SystemUpdatePathMap" maps a key per file to its path below
/usr/standalone/update. Their new-tree copies carry the compressed file flag (the
"user.orvane.flags" attribute, 0x20), so post.qit marks them for compression.

The personalised bundle below target/boot/: "BuildManifest.plist" with the variants
"Customer Upgrade Install" and "Customer Erase Install" (the bundle format of
platform/authinstall/bundle.h), the kernel cache, restore kernel cache, device tree, RAM
disk and Vornex images, the optional logo (logo=False leaves it out) and "sigpass.der", the
manifest from tests/support/vessa/vessa_builder.py; its SHA-384 is written hex to
suvelpkg/sigpass.sha384 for the chosen node's "boot-manifest-hash"; personalize(dev, work)
puts it and the matching capability answers into a tests/support/devdir.py DeviceDir.

Info.plist gains "MinimumSystemPartition" and "SystemPartitionPadding" (integers, MiB, from
info_ints), "SystemUpdatePathMap", and for a delta "ComboBaseUpdates" {pre_build: {...}}
with the file "pre.build" holding pre_build.
"""
import hashlib
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "patchfix"))
sys.path.insert(0, os.path.join(HERE, ".."))
import patchfix  # noqa: E402
import plistxml  # noqa: E402

PREPARED_DIR = "usr/standalone/update"
FLAGS_XATTR = "user.orvane.flags"
COMPRESSED = 0x20
VARIANTS = ("Customer Upgrade Install", "Customer Erase Install")
COMPONENTS = {"Mirovex": "kernelcache.img", "RestoreMirovex": "restore-kernelcache.img",
              "RestoreDeviceTree": "devicetree.img", "RestoreRamDisk": "ramdisk.img",
              "Vornex": "vornex.img", "TavixLogo": "logo.img"}


def run(cmd, **kw):
    env = dict(os.environ)
    env.pop("ORVANE_ROOT", None)
    return subprocess.run(cmd, check=True, capture_output=True, env=env, **kw)


def entries(top):
    """{relative path: lstat} of a tree, parents before children."""
    out = {}
    for base, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            p = os.path.join(base, name)
            out[os.path.relpath(p, top)] = os.lstat(p)
    return out


def is_prepared(rel):
    return rel == PREPARED_DIR or rel.startswith(PREPARED_DIR + "/")


def mark_prepared(newvol):
    """The compressed flag on every prepared file of the new volume (before post.qit)."""
    for rel, st in entries(newvol).items():
        if is_prepared(rel) and stat.S_ISREG(st.st_mode):
            os.setxattr(os.path.join(newvol, rel), FLAGS_XATTR, struct.pack("<I", COMPRESSED),
                        follow_symlinks=False)


def bsdiff(workdir, old, new):
    p = os.path.join(workdir, "bsdiff.patch")
    run(["bsdiff", old, new, p])
    with open(p, "rb") as fh:
        data = fh.read()
    os.unlink(p)
    return data


def pbz(suvel_dev, data, codec="zlib5", block=1 << 20):
    return run([suvel_dev, "pbz", "-c", "-a", codec, "-b", str(block), "-t", "2"],
               input=data).stdout


def xattrs(path):
    """{name: value} of a path's extended attributes (not following a link)."""
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    return {n: os.getxattr(path, n, follow_symlinks=False) for n in names}


def walk_tree(top, skip=(), contents=True, attrs=False):
    """What the tests compare of a tree: {relative path: (kind, mode, owner, group, link
    target[, content digest][, attributes])} (a link has no mode) and its hard-link groups
    (sorted lists of the names of regular files that share an inode). Paths under `skip`
    are left out."""
    out, inodes = {}, {}
    for base, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(base, name)
            rel = os.path.relpath(p, top)
            if any(rel == s or rel.startswith(s + "/") for s in skip):
                continue
            st = os.lstat(p)
            link = os.readlink(p) if os.path.islink(p) else None
            entry = (st.st_mode >> 12, 0 if link else st.st_mode & 0o7777, st.st_uid, st.st_gid,
                     link)
            if os.path.isfile(p) and not link:
                inodes.setdefault(st.st_ino, []).append(rel)
                if contents:
                    with open(p, "rb") as f:
                        entry += (hashlib.sha1(f.read()).hexdigest(),)
            elif contents:
                entry += (None,)
            if attrs:
                entry += (tuple(sorted(xattrs(p).items())),)
            out[rel] = entry
    return out, sorted(sorted(v) for v in inodes.values() if len(v) > 1)


def metadata_differs(old, new, rel, o, st):
    """Whether an entry of the same kind in both trees has another permission mode (links
    have none), owner, group or set of extended attributes in the new tree."""
    if not stat.S_ISLNK(st.st_mode) and stat.S_IMODE(o.st_mode) != stat.S_IMODE(st.st_mode):
        return True
    if (o.st_uid, o.st_gid) != (st.st_uid, st.st_gid):
        return True
    return xattrs(os.path.join(old, rel)) != xattrs(os.path.join(new, rel))


def archive(suvel_dev, new, rels, stage):
    """The KEZ archive of the named new-tree entries (parents included as directories, with
    the new tree's owner, mode, times and attributes, since extraction sets them)."""
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    for rel in rels:
        src, dst = os.path.join(new, rel), os.path.join(stage, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.isdir(src) and not os.path.islink(src):
            os.makedirs(dst, exist_ok=True)
        else:
            run(["cp", "-a", src, dst])
    # Directories last and deepest first, so that their times stay the new tree's.
    dirs = []
    for base, subdirs, _ in os.walk(stage):
        dirs += [os.path.join(base, d) for d in subdirs]
    for dst in sorted(dirs, key=lambda d: -d.count("/")):
        src = os.path.join(new, os.path.relpath(dst, stage))
        sst = os.lstat(src)
        os.lchown(dst, sst.st_uid, sst.st_gid)
        shutil.copystat(src, dst, follow_symlinks=False)
    data = run([suvel_dev, "archive", "create", stage]).stdout
    shutil.rmtree(stage)
    return data


def disk_use(new, rels):
    return sum(os.lstat(os.path.join(new, r)).st_size for r in rels) + 4096 * len(rels)


def make_patch(workdir, fmt, a, b, old_b, new_b):
    """The patch of the file a (bytes old_b) into b (new_b) in one of the forms above."""
    if fmt == "QJDIFF10":
        return patchfix.qjdiff(old_b, [{"op": "EXTRACT", "out": new_b}])
    raw = bsdiff(workdir, a, b)
    if fmt == "BSDIFF40":
        return raw
    if fmt == "BXDIFF40":
        return patchfix.bx40_from_bsdiff(raw)
    return patchfix.bx50_from_bsdiff(raw, old_b, new_b, in_place=fmt != "BXDIFF50-new")


def assets(suvel_dev, workdir, old, new, out, full=False, pieces=0, patch_format="BXDIFF50"):
    old_e, new_e = entries(old), entries(new)
    old_e = {k: v for k, v in old_e.items() if not is_prepared(k)}
    new_e = {k: v for k, v in new_e.items() if not is_prepared(k)}
    # Hard-link groups of the new tree: the first name stays, the others become links.
    groups = {}
    for rel, st in new_e.items():
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            groups.setdefault((st.st_dev, st.st_ino), []).append(rel)
    link_lines, linked = [], set()
    for names in groups.values():
        if len(names) < 2:
            continue
        link_lines.append("=" + names[0])
        for n in names[1:]:
            link_lines.append("+" + n)
            linked.add(n)
    patches, payload_rels = {}, []
    for rel, st in new_e.items():
        if rel in linked:
            continue
        o = old_e.get(rel)
        same_kind = o is not None and stat.S_IFMT(o.st_mode) == stat.S_IFMT(st.st_mode)
        if full or not same_kind:
            payload_rels.append(rel)
        elif metadata_differs(old, new, rel, o, st):
            # Another mode, owner or attribute set (contents changed or not): the payload
            # carries the whole new entry, which extraction lays down with its metadata.
            payload_rels.append(rel)
        elif stat.S_ISREG(st.st_mode):
            a, b = os.path.join(old, rel), os.path.join(new, rel)
            with open(a, "rb") as fa, open(b, "rb") as fb:
                old_b, new_b = fa.read(), fb.read()
            if old_b != new_b and old_b and new_b:
                patches[rel] = make_patch(workdir, patch_format, a, b, old_b, new_b)
            elif old_b != new_b:
                # bsdiff(1) cannot read an empty file: the new file travels whole.
                payload_rels.append(rel)
        elif stat.S_ISLNK(st.st_mode) and os.readlink(os.path.join(old, rel)) != os.readlink(
                os.path.join(new, rel)):
            payload_rels.append(rel)
    # Old paths the new tree lacks, and those where a directory becomes something else or
    # the reverse: the old entry goes first, the payload brings the new one.
    removed = []
    for rel, st in old_e.items():
        n = new_e.get(rel)
        gone = n is None or stat.S_ISDIR(n.st_mode) != stat.S_ISDIR(st.st_mode)
        if gone and not any(rel.startswith(r + "/") for r in removed):
            removed.append(rel)
    stage = os.path.join(workdir, "payload-stage")
    shutil.rmtree(out, ignore_errors=True)
    if full:
        patchfix.write_assets(out, 2, payload=pbz(suvel_dev, archive(suvel_dev, new, payload_rels,
                                                                     stage)), links=link_lines)
        return
    if pieces:
        per = max(1, (len(payload_rels) + pieces - 1) // pieces)
        parts = [payload_rels[i * per:(i + 1) * per] for i in range(pieces)]
        chunks = [(pbz(suvel_dev, archive(suvel_dev, new, p, stage)), disk_use(new, p))
                  for p in parts]
        patchfix.write_assets(out, 3, patches=patches, pieces=chunks, removed=removed,
                              links=link_lines)
        return
    patchfix.write_assets(out, 1, patches=patches,
                          payload=pbz(suvel_dev, archive(suvel_dev, new, payload_rels, stage)),
                          removed=removed, links=link_lines)


def prepared(new, root):
    """Copies the prepared files below root; returns {key: path below the prepared dir}."""
    mapping = {}
    for rel, st in entries(new).items():
        if not is_prepared(rel) or rel == PREPARED_DIR:
            continue
        dst = os.path.join(root, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        run(["cp", "-a", os.path.join(new, rel), dst])
        if stat.S_ISREG(st.st_mode):
            sub = os.path.relpath(rel, PREPARED_DIR)
            mapping[sub.replace("/", "-")] = sub
    return mapping


def bundle(boot, workdir, logo=True, trust_object=None):
    """trust_object: a file whose SHA-384 the ticket carries as the trust-object digest."""
    os.makedirs(boot, exist_ok=True)
    components = {k: v for k, v in COMPONENTS.items() if logo or k != "TavixLogo"}
    for key, name in components.items():
        with open(os.path.join(boot, name), "wb") as fh:
            fh.write(("%s image\n" % key).encode() * 64)
    ids = [{"Variant": v, "Info": {"BuildNumber": "new", "Variant": v},
            "Components": dict(components)} for v in VARIANTS]
    with open(os.path.join(boot, "BuildManifest.plist"), "wb") as fh:
        plistxml.dump({"BuildIdentities": ids}, fh)
    fixtures = os.path.join(workdir, "vessa")
    run([sys.executable, os.path.join(HERE, "..", "vessa", "vessa_builder.py"), fixtures]
        + (["--trust-object", trust_object] if trust_object else []))
    shutil.copyfile(os.path.join(fixtures, "manifest.der"), os.path.join(boot, "sigpass.der"))
    with open(os.path.join(boot, "sigpass.der"), "rb") as fh:
        digest = hashlib.sha384(fh.read()).hexdigest()
    with open(os.path.join(workdir, "sigpass.sha384"), "w") as fh:
        fh.write(digest + "\n")


def info_keys(info, mapping, full, info_ints, pre_build):
    info.update({k: int(v) for k, v in info_ints.items()})
    info["SystemUpdatePathMap"] = mapping
    if full:
        info.pop("BaseUpdate", None)
    elif pre_build is not None:
        info["ComboBaseUpdates"] = {pre_build: {k: int(v) for k, v in info_ints.items()
                                                if k == "MinimumSystemPartition"}}
    return info


def personalize(dev, workdir):
    """Makes a DeviceDir (tests/support/devdir.py) the device the bundle was made for: the
    chosen node publishes the ticket's SHA-384 ("boot-manifest-hash", "vessa-supported",
    "crypto-hash-method"), and the capability answers give the identity the bundle calls
    configure with (the chosen node's chip, board and unique chip identifier). Call
    dev.write() afterwards."""
    with open(os.path.join(workdir, "sigpass.sha384")) as fh:
        digest = bytes.fromhex(fh.read().strip())
    dev.chosen.update({"boot-manifest-hash": digest, "vessa-supported": b"",
                       "crypto-hash-method": b"sha2-384"})
    dev.capabilities.update({
        "UniqueChipID": int.from_bytes(dev.chosen["unique-chip-id"], "little"),
        "BoardId": int.from_bytes(dev.chosen["board-id"], "little"),
        "ChipID": int.from_bytes(dev.chosen["chip-id"], "little"),
        "SigningFuse": True, "VessaSupported": True, "CertificateSecurityMode": True,
        "EffectiveProductionStatusAp": True, "EffectiveSecurityModeAp": True})
    return dev


# The firmware images of firmware(): image key -> (file below /usr/standalone/firmware/ on the
# system volume, the signed image's payload type).
FIRMWARE_IMAGES = {"Brum": ("brum.img", "illb"), "Vorn": ("vorn.img", "ibot"),
                   "RestoreLogo": ("logo.img", "logo"), "OSSELOS": ("ossel.img", "ossl"),
                   "OSSELRestoreOS": ("ossel-restore.img", "osrr")}
BASEBAND_STAGES = 2


def _image_path(name):
    return name if "/" in name else "/usr/standalone/firmware/" + name


def _image(key, kind):
    sys.path.insert(0, os.path.join(HERE, "..", "vessa"))
    import vessa_builder as vb
    return vb.container(vb.payload((key + " firmware\n").encode() * 16, ptype=kind))


def firmware_tree(images=None):
    """The signed images of firmware() as tree entries (relative path -> bytes) for the
    system volume's old and new trees; paths that are not absolute are left out."""
    return {_image_path(name).lstrip("/"): _image(key, kind)
            for key, (name, kind) in (images or FIRMWARE_IMAGES).items()
            if _image_path(name).startswith("/")}


def firmware(boot, images=None, updaters=("SE",)):
    """Adds the firmware of the authorised-install library's firmware calls
    (platform/authinstall/firmware.h) to the bundle below `boot` (after bundle()):
    "PersonalizedFirmware" names the signed images of firmware_tree() on the system volume
    (`images` replaces FIRMWARE_IMAGES: key -> (file name below /usr/standalone/firmware/ or
    a path as the manifest gives it, payload type)), plus a "ZUKFirmware" image, one
    baseband component per stage ("BasebandFirmware") and the updaters' firmware
    ("Updaters"). Returns {key: bytes} of every image, the ZUK image under "ZUK:<name>" and
    the stages under "bb:<n>"."""
    written = {}
    listed = {}
    for key, (name, kind) in (images or FIRMWARE_IMAGES).items():
        listed[key] = _image_path(name)
        written[key] = _image(key, kind)
    os.makedirs(os.path.join(boot, "zuk"), exist_ok=True)
    zuk = b"ZUK image\n" * 8
    with open(os.path.join(boot, "zuk", "zuk0.img"), "wb") as fh:
        fh.write(zuk)
    written["ZUK:zuk0"] = zuk
    stages = []
    os.makedirs(os.path.join(boot, "bb"), exist_ok=True)
    for n in range(BASEBAND_STAGES):
        rel = "bb/stage%d.bin" % n
        data = ("baseband stage %d\n" % n).encode() * 32
        with open(os.path.join(boot, rel), "wb") as fh:
            fh.write(data)
        stages.append(rel)
        written["bb:%d" % n] = data
    up = {}
    for name in updaters:
        rel = "updaters/%s.bin" % name
        os.makedirs(os.path.join(boot, "updaters"), exist_ok=True)
        with open(os.path.join(boot, rel), "wb") as fh:
            fh.write(("%s updater firmware\n" % name).encode())
        up[name] = {"Firmware": rel, "Response": {"Signed": True}}
    manifest = os.path.join(boot, "BuildManifest.plist")
    with open(manifest, "rb") as fh:
        top = plistlib.load(fh)
    top.update({"PersonalizedFirmware": listed, "ZUKFirmware": {"zuk0": "zuk/zuk0.img"},
                "BasebandFirmware": stages, "Updaters": up})
    with open(manifest, "wb") as fh:
        plistxml.dump(top, fh)
    return written
