"""velkverify's own checker (--newfsck, -p, -q) end to end, on real images in a device directory.

Three tables:
  CLEAN_IMAGES  every image the library makes today must pass -n, -x, -g (message 104, exit 0)
                and -q, -p ("QUICKCHECK ONLY; FILESYSTEM CLEAN", exit 0); -n changes no byte.
                Add a row (name, builder) for a new kind of image (files, snapshots, clones).
  CORPUS        one row per corruption: the base image, the damage recipe (checker_fixture
                set: target, field, value, checksum; or "image", "size", the size the image
                file is cut to), the options, the text the output must hold, the exit status,
                and the library check's text where nx_check sees it too.
  REPAIRS       damage that --newfsck -y repairs: the question asked, then a second
                --newfsck -n run and velkverify -fdn exit 0 and report nothing; with
                --newfsck -n the damaged image keeps every byte.
Then hostile images: random bytes of metadata blocks; the checker never crashes or hangs.
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["ORVANE_BUILD_DIR"]
TOOLS = os.path.join(BUILD, "container-tools", "check")
VELKVERIFY = os.path.join(TOOLS, "velkverify")
FIXTURE = os.path.join(TOOLS, "checker_fixture")
VELKDEV = os.path.join(BUILD, "tests", "support", "velkdev", "velkdev")
MKIMAGE = os.path.join(BUILD, "tests", "support", "nxfixture", "nx_mkimage")
MB = 1024 * 1024


def run(*args, stdin=None):
    p = subprocess.run(list(args), input=stdin, capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout + p.stderr


def container(path):
    assert run(FIXTURE, "make", path, str(64 * MB))[0] == 0


def volume(path, opts="-", commands=()):
    status, out = run(VELKDEV, "newfs", path, str(64 * MB), opts)
    assert status == 0, out
    if commands:
        status, out = run(VELKDEV, path, "batch", stdin="".join(c + "\n" for c in commands))
        assert status == 0, out


NAMESPACE = ["mkdir /d", "touch /d/f", "symlink /d/f /s", "setxattr /d/f user.k v",
             "ln /d/f /d/g", "mkdir /d/e"]
MANY = ["touch /f%d" % i for i in range(400)] + ["mkdir /m%d" % i for i in range(60)] + \
       ["rm /f%d" % i for i in range(0, 400, 7)]

def files(path, block="-"):
    """A volume holding file data: a host tree copied in (dense, sparse, empty, a 1-byte and
    a multi-extent file, a symlink, an attribute stored in a stream), then changed."""
    volume(path, block)
    src = tempfile.mkdtemp()
    try:
        rnd = random.Random(5)
        with open(os.path.join(src, "dense"), "wb") as f:
            f.write(bytes(rnd.randrange(256) for _ in range(300000)))
        with open(os.path.join(src, "sparse"), "wb") as f:
            f.seek(5 * MB)
            f.write(b"end")
        open(os.path.join(src, "empty"), "wb").close()
        with open(os.path.join(src, "one"), "wb") as f:
            f.write(b"1")
        os.symlink("dense", os.path.join(src, "link"))
        os.setxattr(os.path.join(src, "dense"), "user.big", b"v" * 3900)  # over the inline limit
        status, out = run(VELKDEV, path, "put", src, "/tree")
        assert status == 0, out
    finally:
        shutil.rmtree(src)
    status, out = run(VELKDEV, path, "write", "/tree/one", "100000", stdin="more bytes")
    assert status == 0, out
    status, out = run(VELKDEV, path, "truncate", "/tree/dense", "0")
    assert status == 0, out
    status, out = run(VELKDEV, path, "rm", "/tree/empty")
    assert status == 0, out


def clones(path):
    """Files, a clone of a file and of a directory tree, then writes to the clones."""
    files(path)
    for cmd in (["clone", "/tree/sparse", "/copy"], ["write", "/copy", "4096"], ["clone", "/tree", "/tree2"],
                ["write", "/tree2/one", "0"]):
        status, out = run(VELKDEV, path, *cmd, stdin="changed in the clone" if cmd[0] == "write" else None)
        assert status == 0, (cmd, out)


def blocked_out(path):
    """Files and a clone moved out of a range by a block-out (no snapshot)."""
    files(path)
    status, out = run(VELKDEV, path, "clone", "/tree/sparse", "/copy")
    assert status == 0, out
    status, out = run(VELKDEV, path, "blockout", "8192", "-")
    assert status == 0, out


def velkdev(path, *cmds):
    """Runs velkdev verbs on an image in order; a verb is a list, "write" takes its data
    after a "<" item."""
    for cmd in cmds:
        data = None
        if "<" in cmd:
            cmd, data = cmd[:cmd.index("<")], cmd[cmd.index("<") + 1]
        status, out = run(VELKDEV, path, *cmd, stdin=data)
        assert status == 0, (cmd, out)


def snapshots(path):
    """Files, a snapshot, changes after it (the live extent-reference tree then holds the
    count changes of blocks the snapshot still holds), a second snapshot deleted again,
    more changes, and a clone of a file the snapshot shares."""
    files(path)
    velkdev(path, ["snap", "create", "one"], ["write", "/tree/one", "0", "<", "x"],
            ["rm", "/tree/sparse"], ["rm", "/tree/link"],
            ["snap", "create", "two"], ["write", "/tree/one", "8192", "<", "after two"],
            ["snap", "delete", "two"], ["clone", "/tree/one", "/copy"],
            ["write", "/copy", "0", "<", "changed in the clone"])


def truncated(path):
    """Files shortened to smaller sizes that are not zero: one shared with a snapshot and a
    clone, cut inside a block; a sparse one cut inside its hole; the clone cut and written
    past its new end; a file without sharers cut across its extents."""
    files(path)
    velkdev(path, ["write", "/big", "0", "<", "b" * 200000], ["write", "/big", "300000", "<", "tail"],
            ["snap", "create", "s"], ["clone", "/tree/one", "/copy"],
            ["truncate", "/tree/one", "5000"], ["truncate", "/tree/sparse", "4097"],
            ["truncate", "/copy", "70001"], ["write", "/copy", "90000", "<", "after the cut"],
            ["write", "/solo", "0", "<", "s" * 100000], ["write", "/solo", "200000", "<", "z"],
            ["truncate", "/solo", "50001"], ["truncate", "/big", "12345"])


def snapshot_deleted(path):
    """Two snapshots with changes between them; the older one is deleted (its delta tree is
    merged into the newer one's), then the newer one (merged into the live tree)."""
    files(path)
    velkdev(path, ["snap", "create", "a"], ["write", "/tree/one", "0", "<", "y"],
            ["snap", "create", "b"], ["write", "/tree/one", "0", "<", "z"],
            ["rm", "/tree/sparse"], ["snap", "delete", "a"], ["snap", "delete", "b"])


ENC_DISK = 8


def encrypted(path):
    """An encrypted volume, checked through the raw-device path and a stand-in attach tool
    that lays out "/private/var" (the row's name is the raw device's path)."""
    root = os.path.dirname(os.path.dirname(path))
    for d in ("dev", "sbin", os.path.join("private", "var")):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    volume(path, "encrypted", NAMESPACE + ["mkdir /many"] +
           ["touch /many/f%d" % i for i in range(300)])
    with open(os.path.join(root, "sbin", "velkattach"), "w") as f:
        f.write("#!/bin/sh\n[ \"$1\" = -c ] && [ \"$2\" = /dev/disk%ds1 ] || exit 9\n"
                "ln -sf %s %s$3/nx\nln -sf %s %s$3/velk\n" % (ENC_DISK, path, root, path, root))
    os.chmod(os.path.join(root, "sbin", "velkattach"), 0o755)


def resized(path):
    """Files in a container shrunk to three quarters (the image cut to match), then grown
    back into the extended image."""
    files(path)
    status, out = run(VELKDEV, path, "resize", str(12288))
    assert status == 0, out
    os.truncate(path, 12288 * 4096)
    status, out = run(VELKDEV, path, "cat", "/tree/one")
    assert status == 0, out
    os.truncate(path, 16384 * 4096)
    status, out = run(VELKDEV, path, "resize", str(16384))
    assert status == 0, out


# (name, builder(path)). A name with a "/" is the image's path under the device directory;
# other images are NAME.img.
CLEAN_IMAGES = [
    ("container", container),
    ("container-16k", lambda p: run(MKIMAGE, p, "64M", "blocksize=16k", "200")),
    ("omap-btree-mappings", lambda p: run(MKIMAGE, p, "64M", "-", "3000")),
    ("omap-mtree-mappings", lambda p: run(MKIMAGE, p, "64M", "omap=mtree", "3000")),
    ("volume", lambda p: volume(p)),
    ("volume-namespace", lambda p: volume(p, "-", NAMESPACE)),
    ("volume-many", lambda p: volume(p, "-", MANY)),
    ("volume-case-sensitive", lambda p: volume(p, "case=sensitive", NAMESPACE)),
    ("volume-fstree-mtree", lambda p: volume(p, "fstree=mtree", MANY)),
    ("volume-files", lambda p: files(p)),
    ("volume-clones", clones),
    ("volume-blocked-out", blocked_out),
    ("volume-resized", resized),
    ("volume-snapshots", snapshots),
    ("volume-snapshots-deleted", snapshot_deleted),
    ("volume-truncated", truncated),
    ("dev/rdisk%d" % ENC_DISK, encrypted),
]

# The base images the corpus damages.
BASES = {
    "container": container,
    "volume": lambda p: volume(p, "-", NAMESPACE),
}

# (base, [(target, field, value, "c" fresh checksum | "nocksum")], options, text, exit, nx text)
CORPUS = [
    # Container superblock (block 0) and its checkpoint copy.
    ("container", [("nx", "nx_magic", "0", "c")], "-n", "Device does not contain a valid VELK container.", 8, None),
    ("container", [("nx", "nx_block_size", "1000", "c")], "-n", "nx_block_size of 1000 is invalid", 8, None),
    ("container", [("nx", "o_cksum", "7", "nocksum")], "-n", "o_cksum (0x7) is invalid for object", 8, None),
    ("container", [("nx", "o_cksum", "7", "nocksum")], "-q", "QUICKCHECK ONLY; FILESYSTEM DIRTY", 3, None),
    ("container", [("nx", "o_xid", "0", "c")], "-n", "o_xid invalid, o_xid is 0", 8, None),
    ("container", [("nx", "o_oid", "2", "c")], "-n", "nx_sb->nx_o.o_oid != NX_SUPERBLOCK_OID, 2", 8, None),
    ("container", [("nx", "nx_block_count", "0", "c")], "-n", "nx_block_count is 0", 8, None),
    ("container", [("nx", "nx_features", "1", "c")], "-n", "warning: nx_features isn't initialized to zero", 0, None),
    ("container", [("nx", "nx_readonly_compatible_features", "1", "c")], "-n",
     "nx_read_only_compatible_features has unsupported flags: (0x1)", 0, None),
    ("container", [("nx", "nx_incompatible_features", "0x6", "c")], "-n", "nx_incompatible_features has unsupported flags: (0x6)", 8, None),
    ("container", [("nx", "nx_uuid", "0", "c")], "-n", "nx_uuid is NULL", 8, None),
    ("container", [("nx", "nx_next_oid", "5", "c")], "-n", "nx_next_oid (5) is less than the minimum (1024)", 8, None),
    ("container", [("nx", "nx_xp_desc_blocks", "4", "c")], "-n", "nx_xp_desc_blocks ( 4) is less than 8", 8, None),
    ("container", [("nx", "nx_xp_data_blocks", "4", "c")], "-n", "nx_xp_data_blocks (4) is less than 8", 8, None),
    ("container", [("nx", "nx_xp_data_base", "0", "c")], "-n", "nx_xp_data_base is NULL", 8, None),
    ("container", [("nx", "nx_xp_desc_base", "0", "c")], "-n", "nx_xp_desc_base is NULL", 8, None),
    ("container", [("nx", "nx_xp_desc_base", "0xfffffff", "c")], "-n", "nx_xp_desc_base (0xfffffff) is too large", 8, None),
    ("container", [("nx", "nx_xp_desc_next", "5000", "c")], "-n", "nx_xp_desc_next (5000) is larger than the # of nx_xp_desc_blocks", 8, None),
    ("container", [("nx", "nx_xp_desc_len", "1", "c")], "-n", "nx_xp_desc_len (1) is less than 2", 8, None),
    ("container", [("nx", "nx_xp_data_base", "0xfffffff", "c")], "-n", "nx_xp_data_base (0xfffffff) is too large", 8, None),
    ("container", [("nx", "nx_xp_data_next", "5000", "c")], "-n", "nx_xp_data_next (5000) is larger than the # of nx_xp_data_blocks", 8, None),
    ("container", [("nx", "nx_xp_desc_index", "5000", "c")], "-n", "nx_xp_desc_index (5000) is larger than nx_xp_desc_blocks", 8, None),
    ("container", [("nx", "nx_xp_desc_len", "5000", "c")], "-n", "nx_xp_desc_len (5000) is larger than nx_xp_desc_blocks", 8, None),
    ("container", [("nx", "nx_xp_data_index", "5000", "c")], "-n", "nx_xp_data_index (5000) is is larger than nx_xp_data_blocks", 8, None),
    ("container", [("nx", "nx_xp_data_len", "1", "c")], "-n", "nx_xp_data_len (1) is less than 2", 8, None),
    ("container", [("nx", "nx_xp_data_len", "5000", "c")], "-n", "nx_xp_data_len (5000) is larger than nx_xp_data_blocks", 8, None),
    ("container", [("nx", "nx_spaceman_oid", "0", "c")], "-n", "nx_spaceman_oid is invalid", 8, None),
    ("container", [("nx", "nx_omap_oid", "0", "c")], "-n", "nx_omap_oid is invalid", 8, None),
    ("container", [("nx", "nx_reaper_oid", "5", "c")], "-n", "nx_reaper_oid (5) is less than minimum OID (1024)", 8, None),
    ("container", [("nx", "nx_max_file_systems", "0", "c")], "-n", "nx_max_file_systems (0) is invalid", 8, None),
    ("container", [("nx", "nx_fs_oid1", "7", "c")], "-n", "nx_fs_oid (7) at index (1) is less than minimum OID (1024)", 8, None),
    ("container", [("nx", "nx_flags", "0x10", "c")], "-n", "warning: nx_flags (0x10) has an unknown flag set", 0, None),
    # A container larger than its device (a 64 MiB image cut to 40 MiB).
    ("volume", [("image", "size", str(40 * MB), "")], "-n",
     "error: nx_block_count (16384) is greater than the device block count (10240)", 8,
     "superblock failed sanity checks: 92"),
    ("volume", [("image", "size", str(40 * MB), "")], "-n -Z", "Container superblock is invalid.", 8,
     None),
    ("volume", [("image", "size", str(40 * MB), "")], "-q", "QUICKCHECK ONLY; FILESYSTEM DIRTY", 3,
     None),
    # Checkpoint selection: the newest copy disagrees with block 0, or is damaged.
    ("container", [("xp", "nx_block_count", "12", "c")], "-n", "checkpoint<->superblock disagree for xp", 8, None),
    ("volume", [("nx", "nx_flags", "0", "c"), ("xp", "o_cksum", "7", "nocksum")], "-n", "fsck_obj_phys failed", 0, None),
    # Reaper and space manager (a later phase: message 106, exit 0; 8 with -Z).
    ("container", [("reaper", "nr_completed_id", "0x100", "c")], "-n", "reaper completed ID 0x100 not less than next reap ID", 0, None),
    ("container", [("reaper", "nr_completed_id", "0x100", "c")], "-n -Z", "could not be verified completely", 8, None),
    ("container", [("reaper", "nr_flags", "0", "c")], "-n", "reaper needs more cowbell, flags 0x0", 0, "reaper needs more cowbell"),
    ("container", [("reaper", "nr_tail", "0x999", "c")], "-n", "reaper has tail with no head", 0, None),
    ("container", [("spaceman", "sm_block_size", "8192", "c")], "-n", "spaceman block size 8192 doesn't match", 0, None),
    ("container", [("spaceman", "sm_blocks_per_chunk", "7", "c")], "-n", "spaceman blocks per chunk (7) isn't consistent", 0, None),
    ("container", [("spaceman", "sm_chunks_per_cib", "5", "c")], "-n", "Space manager is invalid.", 0, None),
    ("container", [("spaceman", "sm_cibs_per_cab", "0", "c")], "-n", "spaceman cibs per cab is invalid (0)", 0, None),
    ("container", [("spaceman", "sm_ip_block_count", "1", "c")], "-n", "spaceman ip block count is bad: 1", 0, None),
    ("container", [("spaceman", "sm_ip_base", "0", "c")], "-n", "spaceman ip base address is bad: 0", 0, None),
    ("container", [("spaceman", "sm_free_count", "0xffffffffff", "c")], "-n", "spaceman free count is too large", 0, None),
    ("container", [("spaceman", "o_cksum", "7", "nocksum")], "-n", "sm: invalid o_cksum (0x7)", 8, None),
    # Object maps and their trees.
    ("container", [("omap", "om_tree_type", "7", "c")], "-n", "invalid om_tree_type (0x7)", 8, None),
    ("container", [("omap", "om_snapshot_tree_type", "7", "c")], "-n", "invalid om_snapshot_tree_type (0x7)", 8, None),
    ("container", [("omap", "om_flags", "3", "c")], "-n", "warning: omap (oid", 0, None),
    ("container", [("omap", "om_flags", "1", "c"), ("omap", "om_snap_count", "2", "c")], "-n", "invalid om_snap_count (2), given om_flags (0x1)", 8, None),
    ("container", [("omap", "o_subtype", "3", "c")], "-n", "om: invalid o_subtype (3)", 8, None),
    ("container", [("omap", "o_type", "0x4000000c", "c")], "-n", "om: invalid o_type (0x4000000c)", 8, None),
    ("container", [("omaproot", "bt_key_count", "9", "c")], "-n", "btn: invalid btn_btree.bt_longest_key (0)", 8, "key count doesn't match"),
    ("container", [("omaproot", "bt_node_count", "9", "c")], "-n", "btn: invalid btn_btree.bt_node_count (9)", 8, None),
    ("container", [("omaproot", "bt_key_size", "24", "c")], "-n", "invalid btn_btree.bt_fixed.bt_key_size (24)", 8, None),
    ("container", [("omaproot", "bt_flags", "0x1f", "c")], "-n", "btn: invalid btn_btree.bt_fixed.bt_flags (0x1f)", 8, None),
    ("container", [("omaproot", "btn_flags", "0x6", "c")], "-n", "btn: invalid btn_flags (0x6)", 8, None),
    ("container", [("omaproot", "btn_level", "2", "c")], "-n", "btree: invalid btn_level (2, 0)", 8, None),
    ("container", [("omaproot", "btn_nkeys", "1002", "c")], "-n", "btn: invalid btn_nkeys (1002)", 8, None),
    ("container", [("omaproot", "btn_table_off", "8", "c")], "-n", "btn: invalid btn_table_space (8,", 8, None),
    ("container", [("omaproot", "btn_free_len", "8", "c")], "-n", "btn: invalid", 8, None),
    ("container", [("omaproot", "o_cksum", "5", "nocksum")], "-n", "om: btn: invalid o_cksum (0x5)", 8, None),
    ("container", [("omaproot", "o_xid", "0xffffff", "c")], "-n", "om: btn: invalid o_xid (0xffffff)", 8, None),
    # Reap lists, free queues and space verification.
    ("container", [("damage", "reaplist-index", "", "")], "-n", "first index 101 larger than max 100", 0,
     "failed to load checkpoint data of type 0x80000012"),
    # A block in use (the object map) that a free queue also lists.
    ("container", [("damage", "fq-in-use", "", "")], "-n -Z", "Space Verification: Extent (", 8, None),
    ("container", [("damage", "fq-overlap", "", "")], "-n", "Space Verification: Extent (", 0,
     "spaceman free queue tree entries out of order"),
    ("container", [("damage", "omap-node", "", "")], "-n", "btn: invalid btn_nkeys (", 8,
     "omap check failed with error: 92"),
    ("container", [("bitmap:0", "@0:1", "0xfe", "c")], "-n",
     "Space Verification: Extent (0, 1) not allocated in bitmap", 0, None),
    ("volume", [("omapval:1026", "ov_paddr", "where:omap", "c")], "-n",
     "omap entry (oid 0x402): object range(", 8, None),
    ("volume", [("vol:0", "velk_root_tree_oid", "0x9999", "c")], "-n",
     "velk_root: btn: _omap_get_obj_addr_and_size(0x9999, ", 0, None),
    ("volume", [("vomap:0", "om_tree_oid", "5", "c")], "-n", "invalid", 8, None),
    # Volume superblock.
    ("volume", [("vol:0", "velk_magic", "5", "c")], "-n", "velk_magic invalid: 5", 0, None),
    ("volume", [("vol:0", "velk_fs_index", "3", "c")], "-n", "velk_fs_index (3) is not valid (0)", 0, None),
    ("volume", [("vol:0", "velk_incompatible_features", "4", "c")], "-n", "velk_incompatible_features has unsupported flags: (0x4)", 0, None),
    ("volume", [("vol:0", "velk_incompatible_features", "1", "c")], "-n", "Hit a case-insensitive volume, returning early.", 0, None),
    ("volume", [("vol:0", "velk_omap_oid", "0", "c")], "-n", "velk_omap_oid is invalid.", 0, None),
    ("volume", [("vol:0", "velk_root_tree_oid", "0", "c")], "-n", "velk_root_tree_oid is invalid.", 0, None),
    ("volume", [("vol:0", "velk_extentref_tree_oid", "0", "c")], "-n", "velk_extentref_tree_oid is invalid.", 0, None),
    ("volume", [("vol:0", "velk_vol_uuid", "0", "c")], "-n", "velk_vol_uuid is NULL", 0, None),
    ("volume", [("vol:0", "velk_volname", "0", "c")], "-n", "velk_volname[0] == 0", 0, None),
    ("volume", [("vol:0", "velk_volname", "fill:A", "c")], "-n", "is not NULL terminated.", 0, None),
    ("volume", [("vol:0", "velk_next_doc_id", "2", "c")], "-n", "velk_next_doc_id (2) should not be less than MIN_DOC_ID (3)", 0, None),
    ("volume", [("vol:0", "velk_revert_to_xid", "0xffffff", "c")], "-n", "velk_revert_to_xid is invalid (16777215)", 0, None),
    ("volume", [("vol:0", "velk_fs_quota_block_count", "1", "c"), ("vol:0", "velk_fs_reserve_block_count", "5", "c")], "-n",
     "velk_fs_reserve_block_count (5) must not be greater than velk_fs_quota_block_count (1)", 0, None),
    ("volume", [("vol:0", "velk_fs_reserve_block_count", "0xffffffffff", "c")], "-n", "for a Fixed FS", 0, None),
    ("volume", [("vol:0", "velk_fs_flags", "0x21", "c")], "-n", "velk_fs_flags has an unknown flag set 0x21", 0, None),
    ("volume", [("vol:0", "velk_next_obj_id", "5", "c")], "-n", "velk_next_obj_id (5) is not valid", 0, None),
    ("volume", [("vol:0", "velk_num_files", "9", "c")], "-n", "warning: velk_num_files (9) is not valid (1)", 0, None),
    ("volume", [("vol:0", "o_cksum", "1", "nocksum")], "-n", "velk: invalid o_cksum (0x1)", 8, None),
    ("volume", [("vomap:0", "om_snap_count", "2", "c")], "-n", "om: invalid om_snap_count (2)", 0, None),
    # File-system tree and its records.
    ("volume", [("vroot:0", "btn_level", "1", "c")], "-n", "btree: invalid btn_level (1, 0)", 0, None),
    ("volume", [("vroot:0", "bt_key_count", "1", "c")], "-n", "invalid btn_btree.bt_key_count (1)", 0, None),
    ("volume", [("vroot:0", "o_cksum", "3", "nocksum")], "-n", "velk_root: btn: invalid o_cksum (0x3)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_internal_flags", "4", "c")], "-n",
     "inode_val: object (oid 0x11): invalid internal_flags (0x4), given type (0100000)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_mode", "0", "c")], "-n", "inode_val: object (oid 0x11): invalid type (00)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_parent_id", "0", "c")], "-n", "inode_val: object (oid 0x11): invalid parent_id (0x0)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_parent_id", "1", "c")], "-n", "invalid parent_id (0x1), given hdr.obj_id (0x11)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_private_id", "1", "c")], "-n", "invalid private_id (0x1)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_nlink", "0xffffffff", "c")], "-n", "invalid nlink (-1)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_protection_class", "9", "c")], "-n", "invalid default_protection_class (9)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_bsd_flags", "0x80", "c")], "-n", "warning: inode_val: object (oid 0x11): invalid bsd_flags (0x80)", 0, None),
    ("volume", [("vrec:0:3:17", "ino_pad1", "1", "c")], "-n", "warning: inode_val: object (oid 0x11): invalid pad1 (0x1)", 0, None),
    ("volume", [("vrec:0:3:2", "ino_parent_id", "2", "c")], "-n", "mismatch for root directory", 0, None),
    ("volume", [("vrec:0:3:3", "ino_parent_id", "2", "c")], "-n", "mismatch for private directory", 0, None),
    ("volume", [("vextref:0", "bt_node_count", "7", "c")], "-n", "btn: invalid btn_btree.bt_node_count (7)", 0, None),
    ("volume", [("vsnapmeta:0", "bt_key_count", "7", "c")], "-n", "btn: invalid btn_btree.bt_key_count (7)", 0, None),
    # A failed snapshot check is a failure: message 106, and with -Z exit 8.
    ("volume", [("vsnapmeta:0", "bt_key_count", "7", "c")], "-n", "could not be verified completely", 0, None),
    ("volume", [("vsnapmeta:0", "bt_key_count", "7", "c")], "-n -Z", "could not be verified completely", 8, None),
    ("volume", [("vomap:0", "om_snap_count", "2", "c")], "-n", "could not be verified completely", 0, None),
    ("volume", [("vomap:0", "om_snap_count", "2", "c")], "-n -Z", "could not be verified completely", 8, None),
]

# Corpus rows that the library path (velkverify -fdn: mount and nx_check) reports too, by the
# first step of their recipe: the text it prints.
NX_ALSO = {
    ("nx", "nx_block_size", "1000"): "can't mount nx",
    ("nx", "o_cksum", "7"): "can't mount nx",
    ("nx", "o_oid", "2"): "can't mount nx",
    ("nx", "nx_block_count", "0"): "can't mount nx",
    ("nx", "nx_uuid", "0"): "checkpoint<->superblock mismatch on uuid",
    ("nx", "nx_next_oid", "5"): "can't mount nx",
    ("nx", "nx_xp_desc_blocks", "4"): "can't mount nx",
    ("nx", "nx_xp_desc_len", "1"): "can't mount nx",
    ("nx", "nx_spaceman_oid", "0"): "can't mount nx",
    ("nx", "nx_omap_oid", "0"): "can't mount nx",
    ("xp", "nx_block_count", "12"): "failed sanity check: 92",
    ("reaper", "nr_flags", "0"): "reaper needs more cowbell",
    ("spaceman", "o_cksum", "7"): "error verifying checksum",
    ("omap", "om_tree_type", "7"): "failed to get omap oid",
    ("omaproot", "btn_flags", "0x6"): "unable to get omap tree: 92",
    ("omaproot", "btn_level", "2"): "unable to get omap tree: 92",
    ("omaproot", "btn_nkeys", "1002"): "unable to get omap tree: 92",
    ("omaproot", "o_cksum", "5"): "error verifying checksum",
    ("omaproot", "o_xid", "0xffffff"): "omap tree xid 16777215",
    ("vroot:0", "bt_key_count", "1"): "fs root tree sanity check failed",
    ("vsnapmeta:0", "bt_key_count", "7"): "fs snap meta tree sanity check failed",
}

# (base, recipe, question)
REPAIRS = [
    ("container", [("nx", "o_cksum", "7", "nocksum")], "Fix corrupt nx_sb?"),
    ("container", [("nx", "o_xid", "0", "c")], "Fix corrupt nx_sb?"),
    ("container", [("omaproot", "o_cksum", "7", "nocksum")], "Fix object checksum (block"),
    ("container", [("omaproot", "btn_level", "3", "c")], "Fix btree: btn_level (3)?"),
    ("volume", [("vroot:0", "btn_level", "2", "c")], "Fix btree: btn_level (2)?"),
    ("volume", [("vrec:0:3:17", "ino_internal_flags", "4", "c")], "Fix inode_val: internal_flags (0x4)?"),
    ("volume", [("vomap:0", "om_snap_count", "2", "c")], "Fix om_snap_count (oid"),
    ("volume", [("vol:0", "velk_num_files", "9", "c")], "Fix velk_num_files (oid"),
    ("volume", [("vol:0", "velk_num_directories", "0", "c")], "Fix velk_num_directories (oid"),
    ("volume", [("vol:0", "velk_num_symlinks", "4", "c")], "Fix velk_num_symlinks (oid"),
    ("volume", [("vol:0", "velk_next_obj_id", "5", "c")], "Fix velk_next_obj_id (oid"),
    ("volume", [("vol:0", "velk_fs_index", "2", "c")], "Fix velk_fs_index (oid"),
    ("volume", [("vol:0", "velk_volname", "fill:A", "c")], "Fix velk_volname (oid"),
    ("volume", [("vol:0", "velk_formatted_by.id", "fill:B", "c")], "Fix velk_formatted_by.id (oid"),
]


# Each corpus row's whole expected output, one file a row; ORVANE_REGENERATE_TRANSCRIPTS=1
# (the script below) writes them anew from the build.
TRANSCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transcripts")
REGEN_SCRIPT = "container-tools/check/regenerate_transcripts.sh"
REGENERATE = os.environ.get("ORVANE_REGENERATE_TRANSCRIPTS") == "1"
HEXDUMP = re.compile(r"^([0-9a-f]{4}:  ).*$", re.M)


def transcript_name(base, recipe, opts):
    """A file name that stays with its row when rows are added or moved."""
    key = repr((base, recipe, opts))
    slug = re.sub(r"[^A-Za-z0-9]+", "_", "%s %s %s" % (base, " ".join(
        "-".join(str(x) for x in step[:3]) for step in recipe), opts)).strip("_")[:80]
    return "%s-%s.out" % (slug, hashlib.sha256(key.encode()).hexdigest()[:8])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CheckerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="checker_e2e_")
        os.makedirs(os.path.join(cls.root, "var", "log"))
        cls.bases = {}
        for name, build in BASES.items():
            path = os.path.join(cls.root, "base-%s.img" % name)
            build(path)
            cls.bases[name] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def check(self, opts, name):
        env = dict(os.environ, ORVANE_ROOT=self.root)
        p = subprocess.run([VELKVERIFY, *opts, "/" + name], env=env, capture_output=True,
                           text=True, timeout=120)
        out = p.stdout + p.stderr
        self.assertNotIn("AddressSanitizer", out)
        self.assertNotIn("runtime error", out)
        return p.returncode, out

    def damaged(self, base, recipe, name):
        path = os.path.join(self.root, name)
        subprocess.run(["cp", "--sparse=always", self.bases[base], path], check=True)
        for target, field, value, ck in recipe:
            if target == "image":  # the image file cut to a size
                os.truncate(path, int(value))
                continue
            if target == "damage":
                status, out = run(FIXTURE, "damage", path, field)
                self.assertEqual(status, 0, out)
                continue
            if value.startswith("where:"):
                status, out = run(FIXTURE, "where", path, value[6:])
                self.assertEqual(status, 0, out)
                value = out.split()[0]
            status, out = run(FIXTURE, "set", path, target, field, value, ck)
            self.assertEqual(status, 0, out)
        return path

    def test_clean_images_pass(self):
        for name, build in CLEAN_IMAGES:
            with self.subTest(image=name):
                fname = name if "/" in name else name + ".img"
                path = os.path.join(self.root, fname)
                build(path)
                before = digest(path)
                for opts in (["--newfsck", "-n"], ["--newfsck", "-n", "-x"],
                             ["--newfsck", "-n", "-g"]):
                    status, out = self.check(opts, fname)
                    self.assertEqual(status, 0, out)
                    self.assertNotIn("error:", out)
                    if "-x" in opts:
                        self.assertIn("<integer>104</integer>", out)
                    elif "-g" in opts:
                        self.assertIn("appears to be OK", out)
                    else:
                        self.assertIn("** The volume /%s appears to be OK." % fname, out)
                    self.assertNotIn("Fix bitmap", out)
                    self.assertNotIn("overlaps with existing object", out)
                self.assertEqual(digest(path), before)
                status, out = self.check(["-fdn"], fname)
                self.assertEqual(status, 0, out)
                for opt in ("-q", "-p"):
                    status, out = self.check([opt], fname)
                    self.assertEqual(status, 0, out)
                    self.assertIn("QUICKCHECK ONLY; FILESYSTEM CLEAN\n", out)

    def test_corpus(self):
        for i, (base, recipe, opts, text, code, nx_text) in enumerate(CORPUS):
            with self.subTest(row=i, recipe=recipe, opts=opts):
                name = "corpus-%d.img" % i
                path = self.damaged(base, recipe, name)
                args = opts.split()
                if args[0] not in ("-q", "-p"):
                    args = ["--newfsck"] + args
                status, out = self.check(args, name)
                self.assertIn(text, out)
                self.assertEqual(status, code, out)
                transcript = "$ velkverify %s\n%s[exit %d]\n" % (" ".join(args), out, status)
                nx_text = nx_text or NX_ALSO.get(tuple(recipe[0][:3]))
                if nx_text:
                    status, out = self.check(["-fdn"], name)
                    self.assertEqual(status, 1, out)
                    self.assertIn(nx_text, out)
                    transcript += "$ velkverify -fdn\n%s[exit %d]\n" % (out, status)
                self.matches_transcript(base, recipe, opts, name, transcript)
        if not REGENERATE:
            rows = {transcript_name(*row[:3]) for row in CORPUS}
            extra = sorted(set(os.listdir(TRANSCRIPTS)) - rows)
            self.assertEqual(extra, [], "transcripts of no corpus row (run %s)" % REGEN_SCRIPT)

    def matches_transcript(self, base, recipe, opts, name, transcript):
        """The whole output of a damaged image, against its stored transcript: the image name
        and the random bytes of hex dumps (volume identities, checksums) made neutral."""
        text = transcript.replace("/" + name, "/IMAGE").replace(name, "IMAGE")
        text = HEXDUMP.sub(lambda m: m.group(1) + "<bytes>", text)
        path = os.path.join(TRANSCRIPTS, transcript_name(base, recipe, opts))
        if REGENERATE:
            with open(path, "w") as f:
                f.write(text)
            return
        try:
            with open(path) as f:
                want = f.read()
        except FileNotFoundError:
            self.fail("no transcript %s (run %s)" % (path, REGEN_SCRIPT))
        self.assertEqual(text, want, "transcript %s differs (run %s if the change is meant)" %
                         (path, REGEN_SCRIPT))

    def test_repairs(self):
        for i, (base, recipe, question) in enumerate(REPAIRS):
            with self.subTest(row=i, recipe=recipe):
                name = "repair-%d.img" % i
                path = self.damaged(base, recipe, name)
                before = digest(path)
                status, out = self.check(["--newfsck", "-n"], name)
                self.assertIn(question, out)
                self.assertRegex(out, re.escape(question) + ".*NO")
                self.assertEqual(digest(path), before, "-n changed the image")
                status, out = self.check(["--newfsck", "-y"], name)
                self.assertEqual(status, 0, out)
                self.assertIn(question, out)
                self.assertIn("appears to be OK", out)
                status, out = self.check(["--newfsck", "-n"], name)
                self.assertEqual(status, 0, out)
                self.assertNotIn("error:", out)
                self.assertNotIn("Fix ", out)
                self.assertIn("appears to be OK", out)
                status, out = self.check(["-fdn"], name)
                self.assertEqual(status, 0, out)
                self.assertNotIn("nx_check:", out)

    def test_gui_and_xml_without_answer_repair_nothing(self):
        """Only an explicit yes repairs: a GUI or XML run without -n or -y asks nothing."""
        for style in ("-g", "-x"):
            with self.subTest(style=style):
                name = "noanswer%s.img" % style
                path = self.damaged("volume", [("vol:0", "velk_num_files", "9", "c")], name)
                before = digest(path)
                status, out = self.check(["--newfsck", style], name)
                self.assertEqual(status, 0, out)
                self.assertEqual(digest(path), before)

    def test_overallocated_bits_are_cleared_with_the_counts(self):
        name = "overalloc.img"
        path = os.path.join(self.root, name)
        subprocess.run(["cp", "--sparse=always", self.bases["volume"], path], check=True)
        self.assertEqual(run(FIXTURE, "damage", path, "bitmap-free")[0], 0)
        before = digest(path)
        status, out = self.check(["--newfsck", "-n"], name)
        self.assertEqual(status, 0, out)
        self.assertIn("Fix bitmap for overallocated range (", out)
        self.assertEqual(digest(path), before)
        status, out = self.check(["-fdn"], name)
        self.assertIn("doesn't match free bits in bitmap block", out)
        status, out = self.check(["--newfsck", "-y"], name)
        self.assertEqual(status, 0, out)
        status, out = self.check(["--newfsck", "-n"], name)
        self.assertNotIn("Fix bitmap", out)
        status, out = self.check(["-fdn"], name)
        self.assertEqual(status, 0, out)
        self.assertNotIn("nx_check:", out)

    def test_encrypted_volume_crypto_mount(self):
        """An encrypted volume is checked through the attach tool's device directory
        "/private/var" (a stand-in tool lays out its "velk" and "nx" entries); the volume
        device's name comes only from a raw container path "/dev/r..."."""
        enc = os.path.join(self.root, "enc.img")
        volume(enc, "encrypted", ["touch /x"])
        status, out = self.check(["--newfsck", "-n"], "enc.img")
        self.assertIn("error: device /enc.img failed to open with error:", out)
        self.assertIn("could not be verified completely", out)
        self.assertEqual(status, 0, out)
        os.makedirs(os.path.join(self.root, "dev"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "sbin"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "private", "var"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "var", "log"), exist_ok=True)
        log = os.path.join(self.root, "var", "log", "velkverify.log")
        shutil.copy(enc, os.path.join(self.root, "dev", "rdisk7"))
        tool = os.path.join(self.root, "sbin", "velkattach")
        for code, text in ((0, "Using /private/var/velk and /private/var/nx"),
                           (1, "velkattach exit status 1")):
            with self.subTest(exit_code=code):
                with open(tool, "w") as f:
                    f.write("#!/bin/sh\n[ \"$1\" = -c ] && [ \"$2\" = /dev/disk7s1 ] || exit 9\n"
                            "ln -sf %s/dev/rdisk7 %s$3/nx\nln -sf %s/dev/rdisk7 %s$3/velk\n"
                            "exit %d\n" % (self.root, self.root, self.root, self.root, code))
                os.chmod(tool, 0o755)
                status, out = self.check(["--newfsck", "-n"], "dev/rdisk7")
                if code:
                    self.assertIn(text, out)
                else:  # the device layer's line is library trace: in the program's log
                    self.assertNotIn(text, out)
                    with open(log) as f:
                        self.assertIn(text, f.read())
                if code:
                    self.assertIn("error: device /dev/disk7s1 failed to open with error:", out)
                    self.assertIn("could not be verified completely", out)
                else:  # the volume is checked through the attached device and is clean
                    self.assertIn("** The volume /dev/rdisk7 appears to be OK.", out)
                    self.assertNotIn("error:", out)
                self.assertEqual(status, 0, out)

    def test_checksum_is_written_only_for_a_sound_header(self):
        name = "cksum-header.img"
        path = self.damaged("container", [("omaproot", "o_subtype", "3", "nocksum")], name)
        before = digest(path)
        status, out = self.check(["--newfsck", "-y"], name)
        self.assertIn("Fix object checksum (block", out)
        self.assertIn("om: btn: invalid o_subtype (3)", out)
        self.assertEqual(status, 8, out)
        self.assertEqual(digest(path), before)

    def test_tree_that_lists_itself_is_stopped(self):
        """An index node naming its own oid as a child: the walk stops with an error."""
        name = "cycle.img"
        path = os.path.join(self.root, name)
        volume(path, "-", MANY)
        status, out = run(FIXTURE, "where", path, "vroot:0")
        self.assertEqual(status, 0, out)
        block = int(out.split()[0])
        with open(path, "rb") as f:
            f.seek(block * 4096)
            node = f.read(4096)
        flags = int.from_bytes(node[32:34], "little")
        self.assertFalse(flags & 2, "the file-system tree of this image has one level")
        oid = int.from_bytes(node[8:16], "little")
        voff = int.from_bytes(node[60:62], "little")
        at = 4096 - 40 - voff
        status, out = run(FIXTURE, "set", path, "block:%d" % block, "@%d:8" % at, str(oid), "c")
        self.assertEqual(status, 0, out)
        status, out = self.check(["--newfsck", "-n"], name)
        self.assertIn("is reached twice", out)
        self.assertIn("fsroot tree is invalid.", out)
        self.assertEqual(status, 0, out)

    def test_unreadable_volume_tree_fails_the_library_check(self):
        """A volume whose newest file-system or extent-reference tree root has a bad checksum
        cannot be mounted: the library check (-n, -fdn) must fail, not pass with a message."""
        for target, text in (("vroot:0", "unable to get fs root tree: 92"),
                             ("vextref:0", "unable to get fs extentref tree: 92")):
            name = "unreadable-%s.img" % target.split(":")[0]
            self.damaged("volume", [(target, "o_cksum", "3", "nocksum")], name)
            for opts in (["-n"], ["-fdn"]):
                with self.subTest(target=target, opts=opts):
                    status, out = self.check(opts, name)
                    self.assertIn(text, out)
                    self.assertEqual(status, 1, out)

    def test_hostile_metadata(self):
        """Random bytes in the metadata blocks of small images: any verdict, never a crash or
        a hang (a time-out fails the run)."""
        rng = random.Random(16)
        for base in ("container", "volume"):
            src = self.bases[base]
            size = os.path.getsize(src)
            with open(src, "rb") as f:
                data = bytearray(f.read(min(size, 2 * MB)))
            used = [b for b in range(len(data) // 4096) if any(data[b * 4096:b * 4096 + 64])]
            for round_ in range(25):
                name = "hostile-%s-%d.img" % (base, round_)
                path = os.path.join(self.root, name)
                subprocess.run(["cp", "--sparse=always", src, path], check=True)
                with open(path, "r+b") as f:
                    for _ in range(rng.randint(1, 6)):
                        blk = rng.choice(used)
                        f.seek(blk * 4096 + rng.randrange(4096))
                        f.write(bytes([rng.randrange(256)]))
                for opts in (["--newfsck", "-n"], ["--newfsck", "-y"], ["-q"]):
                    status, out = self.check(opts, name)
                    self.assertIn(status, (0, 3, 8), out)
                os.unlink(path)


if __name__ == "__main__":
    import skipmain
    skipmain.main()