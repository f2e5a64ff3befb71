#!/usr/bin/python3
"""`suvel-dev payload make`: builds a signed update package from an old and a new tree.

    suvel-dev payload make [options] OLD NEW OUTDIR --key KEY --cert CERT

suvel-dev starts this builder with --suvel-dev naming itself; the builder needs nothing of
the source tree (bsdiff(1) and openssl(1) from the host, python3's standard library).

OUTDIR becomes the package's "source" directory:
  Info.plist             ProductBuildVersion, BaseUpdate, ComboBaseUpdates (with --pre-build)
                         and an empty SystemUpdatePathMap
  pre.build              the build the update applies to (with --pre-build)
  post.qit               the new tree as the System volume holds it afterwards (WEX form; the
                         volume's var -> private/var layout is added when the tree lacks it)
  payloadv2/             the assets directory:
    patches/REL          "BXDIFF50" patch of each regular file whose bytes changed while its
                         mode, owner and attributes did not (both sides at least one byte)
    payload              a "pbz" stream of a KEZ archive of every other entry that is new or
                         changed: added entries, kind changes, retargeted links, files that
                         become or stop being empty, and entries whose mode, owner or
                         attributes changed (the entry with all its metadata)
    removed.txt          old paths the new tree lacks, and old paths whose entry turns from a
                         directory into something else or the reverse (the old entry is
                         removed first, the payload brings the new one)
    links.txt            each hard-link group of the new tree: "=FIRST" then "+OTHER" lines
    prepare_patches/, prepare_payload   empty
  payload.qit            payloadv2/ listed, each regular file with its SHA-1 as opaque data
  payload.qit.signature  RSA PKCS#1 v1.5 over the SHA-1 of payload.qit, by KEY

Exit status: 0 success, 1 failure (the reason on standard error), 2 bad usage.
"""
import argparse
import bz2
import filecmp
import hashlib
import lzma
import os
import plistlib
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

# ---- the trees ---------------------------------------------------------------------------


def entries(top):
    """{relative path: lstat} of a tree, parents before children."""
    out = {}
    for base, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            p = os.path.join(base, name)
            out[os.path.relpath(p, top)] = os.lstat(p)
    return out


def xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    out = {}
    for n in names:
        try:
            out[n] = os.getxattr(path, n, follow_symlinks=False)
        except OSError:
            pass
    return out


def metadata(top, rel, st):
    """What the payload carries beside the bytes: mode, owner, group and attributes."""
    mode = 0 if stat.S_ISLNK(st.st_mode) else stat.S_IMODE(st.st_mode)
    return (mode, st.st_uid, st.st_gid, sorted(xattrs(os.path.join(top, rel)).items()))


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- tools -------------------------------------------------------------------------------


class Failure(Exception):
    pass


def run(cmd, **kw):
    env = dict(os.environ)
    env.pop("ORVANE_ROOT", None)  # every path here is a host path
    try:
        r = subprocess.run(cmd, capture_output=True, env=env, **kw)
    except OSError as e:
        raise Failure("cannot run %s: %s" % (cmd[0], e.strerror))
    if r.returncode != 0:
        raise Failure("%s failed (status %d): %s" % (
            " ".join(cmd[:3]), r.returncode, r.stderr.decode(errors="replace").strip()))
    return r


# ---- "BXDIFF50" from a bsdiff(1) patch ----------------------------------------------------


def sm(v):
    """8-byte little-endian sign-magnitude."""
    return struct.pack("<Q", (-v) | (1 << 63)) if v < 0 else struct.pack("<Q", v)


def unsm(b):
    v = struct.unpack("<Q", b)[0]
    mag = v & ((1 << 63) - 1)
    return -mag if v >> 63 else mag


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)


def bx50(old, new, bsdiff_patch):
    """Re-encodes a "BSDIFF40" patch (bzip2 streams) as a one-variant "BXDIFF50" patch."""
    p = bsdiff_patch
    if p[:8] != b"BSDIFF40":
        raise Failure("bsdiff wrote no BSDIFF40 patch")
    clen, dlen = unsm(p[8:16]), unsm(p[16:24])
    ctrl = bz2.decompress(p[32:32 + clen]) if clen else b""
    diff = bz2.decompress(p[32 + clen:32 + clen + dlen]) if dlen else b""
    rest = p[32 + clen + dlen:]
    extra = bz2.decompress(rest) if rest else b""
    triples = [(unsm(ctrl[i:i + 8]), unsm(ctrl[i + 8:i + 16]), unsm(ctrl[i + 16:i + 24]))
               for i in range(0, len(ctrl), 24)]
    c = xz(b"".join(sm(a) + sm(cp) + sm(s) for a, cp, s in triples))
    d = xz(diff)
    ar = xz(extra)
    head = (b"BXDIFF50" + struct.pack("<IIQQQ", 1, 1, len(new), len(c), len(ar))
            + hashlib.sha1(new).digest())
    return head + struct.pack("<Q", len(d)) + hashlib.sha1(old).digest() + c + d + ar


def bsdiff(work, old_path, new_path):
    out = os.path.join(work, "bsdiff.patch")
    run(["bsdiff", old_path, new_path, out])
    data = read(out)
    os.unlink(out)
    return data


# ---- the assets --------------------------------------------------------------------------


def copy_entry(src_top, dst_top, rel):
    """Copies one entry (a directory without its contents) with its owner, mode and
    attributes; missing parents are made with the new tree's metadata."""
    parts = rel.split("/")
    for i in range(1, len(parts)):
        sub = "/".join(parts[:i])
        d = os.path.join(dst_top, sub)
        if not os.path.isdir(d):
            os.mkdir(d)
            copy_meta(os.path.join(src_top, sub), d)
    src, dst = os.path.join(src_top, rel), os.path.join(dst_top, rel)
    if stat.S_ISDIR(os.lstat(src).st_mode):
        if not os.path.isdir(dst):
            os.mkdir(dst)
        copy_meta(src, dst)
    else:
        run(["cp", "-a", "--no-dereference", src, dst])


def copy_meta(src, dst):
    st = os.lstat(src)
    os.lchown(dst, st.st_uid, st.st_gid)
    os.chmod(dst, stat.S_IMODE(st.st_mode))
    for k, v in xattrs(src).items():
        os.setxattr(dst, k, v, follow_symlinks=False)
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def link_groups(tree_entries):
    """{(device, inode): [names]} of the regular files with more than one name."""
    groups = {}
    for rel, st in tree_entries.items():
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            groups.setdefault((st.st_dev, st.st_ino), []).append(rel)
    return groups


def plan(old, new):
    """Splits the change between two trees into (patches {rel: (old, new)}, payload rels,
    removed rels, links lines)."""
    old_e, new_e = entries(old), entries(new)
    groups = link_groups(new_e)
    # A name that shared its inode in the old tree and does not in the new one (or shares
    # it with other names) must not stay linked: it travels as a file of its own.
    old_group = {}
    for names in link_groups(old_e).values():
        for n in names:
            old_group[n] = frozenset(names)
    new_group = {}
    for names in groups.values():
        for n in names:
            new_group[n] = frozenset(names)
    links, linked = [], set()
    for names in groups.values():
        if len(names) < 2:
            continue
        links.append("=" + names[0])
        for n in names[1:]:
            links.append("+" + n)
            linked.add(n)
    patches, payload = {}, []
    for rel, st in new_e.items():
        if rel in linked:
            continue
        o = old_e.get(rel)
        if o is None or stat.S_IFMT(o.st_mode) != stat.S_IFMT(st.st_mode):
            payload.append(rel)
            continue
        same_meta = metadata(old, rel, o) == metadata(new, rel, st)
        a, b = os.path.join(old, rel), os.path.join(new, rel)
        if stat.S_ISREG(st.st_mode):
            if rel in old_group and old_group[rel] != new_group.get(rel):
                payload.append(rel)
            elif o.st_size == st.st_size and filecmp.cmp(a, b, shallow=False):
                if not same_meta:
                    payload.append(rel)
            elif same_meta and o.st_size > 0 and st.st_size > 0:
                patches[rel] = (a, b)
            else:
                # A file that becomes or stops being empty has nothing to diff against;
                # one whose metadata changed too travels whole with its new metadata.
                payload.append(rel)
        elif stat.S_ISLNK(st.st_mode):
            if os.readlink(a) != os.readlink(b) or not same_meta:
                payload.append(rel)
        elif not same_meta:
            payload.append(rel)  # a directory, a node: the entry alone
    removed = []
    for rel, st in old_e.items():
        n = new_e.get(rel)
        gone = n is None or stat.S_ISDIR(n.st_mode) != stat.S_ISDIR(st.st_mode)
        if gone and not any(rel.startswith(r + "/") for r in removed):
            removed.append(rel)
    return patches, payload, removed, links


def write_assets(suvel_dev, work, old, new, out):
    patches, payload, removed, links = plan(old, new)
    os.makedirs(os.path.join(out, "patches"))
    os.makedirs(os.path.join(out, "prepare_patches"))
    for rel, (a, b) in patches.items():
        p = os.path.join(out, "patches", rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(bx50(read(a), read(b), bsdiff(work, a, b)))
    stage = os.path.join(work, "payload-stage")
    os.makedirs(stage)
    for rel in payload:
        copy_entry(new, stage, rel)
    archive = run([suvel_dev, "archive", "create", stage]).stdout
    shutil.rmtree(stage)
    compressed = run([suvel_dev, "pbz", "-c", "-a", "zlib5", "-b", str(1 << 20)],
                     input=archive).stdout
    with open(os.path.join(out, "payload"), "wb") as f:
        f.write(compressed)
    for name, lines in (("removed.txt", removed), ("links.txt", links)):
        with open(os.path.join(out, name), "w") as f:
            f.write("".join(line + "\n" for line in lines))
    open(os.path.join(out, "prepare_payload"), "wb").close()
    return {"patches": len(patches), "payload": len(payload), "removed": len(removed),
            "links": sum(1 for line in links if line.startswith("+"))}


# ---- the Qit files and the signature -----------------------------------------------------


def qit_gen(suvel_dev, tree, out, wex=False, edits=None):
    arch = run([suvel_dev, "archive", "create", tree]).stdout
    cmd = [suvel_dev, "qit", "gen"] + (["--wex"] if wex else [])
    cmd += (["--edit", edits] if edits else []) + [out]
    run(cmd, input=arch)


def post_qit(suvel_dev, work, new, out):
    """post.qit of the new tree; the System volume's private/var and its var link are added
    when the tree lacks them, as the volume carries them."""
    vol = os.path.join(work, "newvol")
    run(["cp", "-a", new.rstrip("/") + "/.", vol])
    if not os.path.lexists(os.path.join(vol, "private/var")):
        os.makedirs(os.path.join(vol, "private/var"))
    if not os.path.lexists(os.path.join(vol, "var")):
        os.symlink("private/var", os.path.join(vol, "var"))
    qit_gen(suvel_dev, vol, out, wex=True)
    shutil.rmtree(vol)


def payload_qit(suvel_dev, work, outdir):
    stage = os.path.join(work, "qit-stage")
    os.makedirs(stage)
    run(["cp", "-a", os.path.join(outdir, "payloadv2"), stage])
    lines = []
    for base, dirs, files in os.walk(os.path.join(stage, "payloadv2")):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(base, name)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            digest = hashlib.sha1(read(p)).hexdigest()
            lines.append("opaque ./%s %s" % (os.path.relpath(p, stage), digest))
    edits = os.path.join(work, "payload.edits")
    with open(edits, "w") as f:
        f.write("\n".join(lines) + "\n")
    qit_gen(suvel_dev, stage, os.path.join(outdir, "payload.qit"), edits=edits)
    shutil.rmtree(stage)


def check_key(key, cert):
    """The key must be the certificate's: a package the device cannot verify is refused
    here rather than on the device."""
    k = run(["openssl", "pkey", "-in", key, "-pubout"]).stdout
    c = run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"]).stdout
    if k.strip() != c.strip():
        raise Failure("the key %s is not the one of the certificate %s" % (key, cert))


# ---- the command -------------------------------------------------------------------------

USAGE = "suvel-dev payload make [options] OLD NEW OUTDIR --key KEY --cert CERT"
DESCRIPTION = """\
Builds a signed update package from an old and a new tree: OUTDIR becomes the package's
"source" directory (Info.plist, post.qit, the assets directory payloadv2/, payload.qit and
payload.qit.signature). Changed files become "BXDIFF50" patches; added entries, kind
changes (a directory that becomes a file is removed first), retargeted links, empty files
and entries whose mode, owner or extended attributes changed travel in the payload archive;
removed entries are listed in removed.txt and hard-link groups in links.txt. Owners and
attributes are read as they are: run as root for trees owned by others."""


def parser():
    ap = argparse.ArgumentParser(prog="suvel-dev payload make", usage=USAGE,
                                 description=DESCRIPTION)
    ap.add_argument("old", metavar="OLD", help="the tree the device holds now")
    ap.add_argument("new", metavar="NEW", help="the tree the update installs")
    ap.add_argument("outdir", metavar="OUTDIR", help="the package's source directory "
                    "(made; it must not exist or be empty)")
    ap.add_argument("--key", required=True, help="the signer's RSA private key (PEM)")
    ap.add_argument("--cert", required=True,
                    help="the signer's certificate (PEM), which the device trusts")
    ap.add_argument("--build", default="new", metavar="BUILD",
                    help="Info.plist's ProductBuildVersion (default %(default)s)")
    ap.add_argument("--pre-build", metavar="BUILD",
                    help="the device build this update applies to: ComboBaseUpdates and "
                    "the file pre.build")
    ap.add_argument("--suvel-dev", required=True, help=argparse.SUPPRESS)
    return ap


def make(a):
    for label, path in (("OLD", a.old), ("NEW", a.new)):
        if not os.path.isdir(path):
            raise Failure("%s %s is not a directory" % (label, path))
    for label, path in (("key", a.key), ("certificate", a.cert)):
        if not os.path.isfile(path):
            raise Failure("no %s file %s" % (label, path))
    if os.path.lexists(a.outdir) and (not os.path.isdir(a.outdir) or os.listdir(a.outdir)):
        raise Failure("OUTDIR %s exists and is not an empty directory" % a.outdir)
    check_key(a.key, a.cert)
    work = tempfile.mkdtemp(prefix="suvel-payload.")
    made = not os.path.lexists(a.outdir)
    try:
        os.makedirs(a.outdir, exist_ok=True)
        counts = write_assets(a.suvel_dev, work, a.old, a.new,
                              os.path.join(a.outdir, "payloadv2"))
        post_qit(a.suvel_dev, work, a.new, os.path.join(a.outdir, "post.qit"))
        info = {"ProductBuildVersion": a.build, "BaseUpdate": True, "SystemUpdatePathMap": {}}
        if a.pre_build:
            info["ComboBaseUpdates"] = {a.pre_build: {}}
            with open(os.path.join(a.outdir, "pre.build"), "w") as f:
                f.write(a.pre_build)
        with open(os.path.join(a.outdir, "Info.plist"), "wb") as f:
            # As the system's own writer writes a property list: no document type line.
            f.write(b"".join(line for line in plistlib.dumps(info).splitlines(True)
                             if not line.startswith(b"<!")))
        payload_qit(a.suvel_dev, work, a.outdir)
        run(["openssl", "dgst", "-sha1", "-sign", a.key, "-out",
             os.path.join(a.outdir, "payload.qit.signature"),
             os.path.join(a.outdir, "payload.qit")])
    except BaseException:
        # Nothing half-made is left behind.
        if made:
            shutil.rmtree(a.outdir, ignore_errors=True)
        else:
            for name in os.listdir(a.outdir):
                p = os.path.join(a.outdir, name)
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p, ignore_errors=True)
                else:
                    os.unlink(p)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%s: %d patches, %d payload entries, %d removed, %d hard links" % (
        a.outdir, counts["patches"], counts["payload"], counts["removed"], counts["links"]))


def main(argv):
    a = parser().parse_args(argv)
    try:
        make(a)
    except Failure as e:
        sys.stderr.write("suvel-dev payload make: %s\n" % e)
        return 1
    except OSError as e:
        sys.stderr.write("suvel-dev payload make: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
