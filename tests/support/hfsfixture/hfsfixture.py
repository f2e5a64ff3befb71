"""HFS Plus fixture builder for the converter's tests.

Two sources of volumes:

* `from_xorriso(src_dir, out, grow_to)`: the HFS Plus volume that `xorriso -hfsplus on` writes
  for a directory tree, cut out of its partition map, unlocked, given an empty attributes
  B-tree and grown to `grow_to` bytes of which the added part is free.
* `Volume(...).write(path)`: a volume laid out here from the published format, with what
  xorriso's output lacks: an attributes B-tree with inline and fork attributes, resource
  forks, hard-link inodes, files fragmented into overflow extents, an empty journal,
  allocation blocks of 512 to 4096 bytes, pre-1970 dates and names with "/" and U+0000.

Every integer on disk is big-endian. `read_back(image)` lists a volume with sleuthkit
(`fls -r -p`) as the independent check of every fixture.
"""

import mmap
import os
import shutil
import struct
import subprocess
import tempfile

HFS_EPOCH_DELTA = 2082844800  # seconds from 1904 to 1970
MAPPED_IMAGE = 1 << 30  # volumes of this size or more are built in a mapping of the output

S_IFDIR, S_IFREG, S_IFLNK = 0o040000, 0o100000, 0o120000


def hfs_date(unix):
    return max(0, min(0xFFFFFFFF, int(unix) + HFS_EPOCH_DELTA))


def fold_key(units):
    """Case-insensitive order of catalog names (ignoring nothing but case)."""
    out = []
    for u in units:
        if u == 0:
            out.append(0xFFFF)
        elif 0x200C <= u <= 0x200F or 0x202A <= u <= 0x202E or 0x206A <= u <= 0x206F or u == 0xFEFF:
            continue
        else:
            c = chr(u).lower() if not 0xD800 <= u < 0xE000 else chr(u)
            out.append(ord(c) if len(c) == 1 and ord(c) < 0x10000 else u)
    return out


def utf16_units(name):
    data = name.encode("utf-16-be", "surrogatepass")
    return list(struct.unpack(">%dH" % (len(data) // 2), data))


class Entry:
    def __init__(self, kind, name, parent, **kw):
        self.kind = kind  # "dir", "file", "symlink", "hardlink"
        self.name = name
        self.parent = parent
        self.cnid = 0
        self.data = kw.get("data", b"")
        self.rsrc = kw.get("rsrc", b"")
        self.target = kw.get("target", b"")
        self.xattrs = kw.get("xattrs", {})  # name -> (bytes, "inline"|"fork")
        self.mode = kw.get("mode")
        self.uid = kw.get("uid", 501)
        self.gid = kw.get("gid", 20)
        self.date = kw.get("date", 1600000000)
        self.fragments = kw.get("fragments", 1)
        self.finder = kw.get("finder", b"\0" * 16)
        self.inode = kw.get("inode")  # for hard links: the shared Entry (kind "inode")
        self.children = []
        self.nlink = 1
        self.data_ext = []
        self.rsrc_ext = []


class Volume:
    """A volume tree; add entries, then write()."""

    def __init__(self, block_size=4096, size=64 << 20, name="Fixture", journal=False,
                 hfsx=False, node_size=4096):
        self.bs = block_size
        self.total = size // block_size
        self.name = name
        self.journal = journal
        self.hfsx = hfsx
        self.node_size = node_size
        self.journal_size = 512 * 1024 if size >= (4 << 20) else 16 * 1024
        self.root = Entry("dir", name, 1)
        self.root.cnid = 2
        self.next_cnid = 16
        self.entries = [self.root]
        self.inodes = []
        self.attributes_bits = 0x100  # cleanly unmounted
        self.volume_id = 0x0123456789ABCDEF  # the finder-info identifier (the volume's UUID)
        self.fail = {}  # test hooks: "node_size0", "cycle", "bad_offset", "dirlink"

    # -- tree ------------------------------------------------------------------------------
    def _new(self, kind, name, parent, **kw):
        e = Entry(kind, name, parent, **kw)
        e.cnid = self.next_cnid
        self.next_cnid += 1
        parent.children.append(e)
        self.entries.append(e)
        return e

    def mkdir(self, parent, name, **kw):
        return self._new("dir", name, parent, **kw)

    def file(self, parent, name, data=b"", **kw):
        return self._new("file", name, parent, data=data, **kw)

    def symlink(self, parent, name, target, **kw):
        return self._new("symlink", name, parent, target=target, **kw)

    def hardlinks(self, parents_names, data=b"", **kw):
        """One inode with a link per (parent, name)."""
        ino = Entry("inode", "", None, data=data, **kw)
        self.inodes.append(ino)
        ino.nlink = len(parents_names)
        links = [self._new("hardlink", n, p, inode=ino) for p, n in parents_names]
        ino.links = links
        return ino, links

    # -- allocation ------------------------------------------------------------------------
    def _alloc(self, nblocks, fragments=1):
        """Extents of nblocks; with fragments > 1 the runs are separated by one free block."""
        if nblocks == 0:
            return []
        exts = []
        per = max(1, -(-nblocks // fragments))
        left = nblocks
        while left:
            n = min(per, left)
            start = self.cursor
            self.cursor += n
            self.used.append((start, n))
            exts.append((start, n))
            left -= n
            if left and fragments > 1:
                self.cursor += 1  # a hole keeps the runs apart
        if self.cursor > self.total - 2:
            raise ValueError("volume too small")
        return exts

    def _write_blocks(self, exts, data):
        pos = 0
        for start, n in exts:
            chunk = data[pos:pos + n * self.bs]
            self.img[start * self.bs:start * self.bs + len(chunk)] = chunk
            pos += n * self.bs

    def _blocks(self, nbytes):
        return -(-nbytes // self.bs)

    # -- B-trees ---------------------------------------------------------------------------
    def _build_tree(self, records, key_cmp_sort, max_key_len, var_index, extents_tree=False):
        """records: list of (key bytes with length field, data). Returns node images."""
        ns = self.node_size
        records = sorted(records, key=key_cmp_sort)
        leaves = []
        cur = []
        used = 14
        for k, d in records:
            size = len(k) + len(d)
            size += size & 1
            if cur and used + size + 2 * (len(cur) + 2) > ns:
                leaves.append(cur)
                cur, used = [], 14
            cur.append((k, d))
            used += size
        if cur:
            leaves.append(cur)
        levels = [leaves]
        # Index levels: first key of each child and the child's node number (filled later).
        while len(levels[-1]) > 1:
            children = levels[-1]
            idx, cur, used = [], [], 14
            for ci, child in enumerate(children):
                k = child[0][0]
                if not var_index:
                    k = k + b"\0" * (max_key_len + 2 - len(k))
                    k = struct.pack(">H", max_key_len) + k[2:]
                size = len(k) + 4
                if cur and used + size + 2 * (len(cur) + 2) > ns:
                    idx.append(cur)
                    cur, used = [], 14
                cur.append((k, ci))
                used += size
            if cur:
                idx.append(cur)
            levels.append(idx)
        # Number the nodes: 0 header, then leaves, then index levels upward.
        numbers = []
        n = 1
        for lvl in levels:
            numbers.append(list(range(n, n + len(lvl))))
            n += len(lvl)
        total_nodes = max(n, 1)
        nodes = {}
        for li, lvl in enumerate(levels):
            for i, recs in enumerate(lvl):
                kind = 0xFF if li == 0 else 0
                height = li + 1
                flink = numbers[li][i + 1] if i + 1 < len(lvl) else 0
                blink = numbers[li][i - 1] if i > 0 else 0
                body = []
                for k, d in recs:
                    if li > 0:
                        d = struct.pack(">I", numbers[li - 1][d])
                    rec = k + d
                    if len(rec) & 1:
                        rec += b"\0"
                    body.append(rec)
                nodes[numbers[li][i]] = self._node(flink, blink, kind, height, body)
        depth = len(levels) if records else 0
        root = numbers[-1][0] if records else 0
        first_leaf = numbers[0][0] if records else 0
        last_leaf = numbers[0][-1] if records else 0
        return nodes, total_nodes, depth, root, first_leaf, last_leaf, len(records)

    def _node(self, flink, blink, kind, height, recs):
        ns = self.node_size
        buf = bytearray(ns)
        struct.pack_into(">IIbBHH", buf, 0, flink, blink, kind if kind < 128 else kind - 256,
                         height, len(recs), 0)
        off = 14
        offs = []
        for r in recs:
            offs.append(off)
            buf[off:off + len(r)] = r
            off += len(r)
        offs.append(off)
        for i, o in enumerate(offs):
            struct.pack_into(">H", buf, ns - 2 * (i + 1), o)
        return bytes(buf)

    def _tree_file(self, built, max_key_len, var_index, bigkeys=True, compare_type=0, room=0):
        nodes, total_nodes, depth, root, first, last, nrec = built
        ns = self.node_size
        # Room for a few spare nodes; a reserved area is used whole.
        total_nodes = max(total_nodes + 2, (self.bs // ns) or 1)
        nbytes = total_nodes * ns
        nblocks = max(self._blocks(nbytes), room)
        total_nodes = nblocks * self.bs // ns
        hdr = bytearray(106)
        attrs = (2 if bigkeys else 0) | (4 if var_index else 0)
        struct.pack_into(">HIIIIHHII", hdr, 0, depth, root, nrec, first, last, ns, max_key_len,
                         total_nodes, total_nodes - 1 - len(nodes))
        struct.pack_into(">I", hdr, 32, 0)  # clump size
        hdr[36] = 0  # btree type
        hdr[37] = compare_type
        struct.pack_into(">I", hdr, 38, attrs)
        user = bytes(128)
        # Map record: bits for used nodes.
        map_len = ns - 14 - 106 - 128 - 2 * 4
        bitmap = bytearray(map_len)
        for i in [0] + list(nodes):
            if i // 8 < len(bitmap):
                bitmap[i // 8] |= 0x80 >> (i % 8)
        header_node = self._node(0, 0, 1, 0, [bytes(hdr), user, bytes(bitmap)])
        image = bytearray(nblocks * self.bs)
        image[0:ns] = header_node
        for n, b in nodes.items():
            image[n * ns:(n + 1) * ns] = b
        return bytes(image), nblocks

    # -- records ---------------------------------------------------------------------------
    @staticmethod
    def _cat_key(parent, name_units):
        return struct.pack(">HIH", 6 + 2 * len(name_units), parent, len(name_units)) + \
            struct.pack(">%dH" % len(name_units), *name_units)

    def _fork(self, size, exts, total_blocks=None):
        tb = sum(n for _, n in exts) if total_blocks is None else total_blocks
        first = (exts + [(0, 0)] * 8)[:8]
        return struct.pack(">QII", size, 0, tb) + b"".join(struct.pack(">II", s, n) for s, n in first)

    def _perm(self, e, mode, special=0):
        return struct.pack(">IIBBHI", e.uid, e.gid, 0, 0, mode, special)

    def _folder_rec(self, e, valence):
        d = hfs_date(e.date)
        mode = e.mode or (S_IFDIR | 0o755)
        rec = struct.pack(">HHII", 1, 0, valence, e.cnid) + struct.pack(">5I", d, d, d, d, d)
        rec += self._perm(e, mode) + e.finder + b"\0" * 16 + struct.pack(">II", 0, 0)
        return rec

    def _file_rec(self, e, ftype, creator, mode, special, data_fork, rsrc_fork, flags=0):
        d = hfs_date(e.date)
        rec = struct.pack(">HHII", 2, flags, 0, e.cnid) + struct.pack(">5I", d, d, d, d, d)
        rec += self._perm(e, mode, special)
        finfo = (struct.pack(">II", ftype, creator) if ftype else e.finder[:8]) + e.finder[8:16]
        rec += finfo + b"\0" * 16 + struct.pack(">II", 0, 0) + data_fork + rsrc_fork
        assert len(rec) == 248, len(rec)
        return rec

    def _thread(self, rtype, parent, units):
        return struct.pack(">HHIH", rtype, 0, parent, len(units)) + struct.pack(">%dH" % len(units), *units)

    # -- writing ---------------------------------------------------------------------------
    def write(self, path):
        bs = self.bs
        mapped = None
        if self.total * bs >= MAPPED_IMAGE:
            # A large volume is built in a mapping of the output file: memory holds only the
            # pages written, and what stays zero stays a hole.
            with open(path, "wb") as f:
                f.truncate(self.total * bs)
            mapped = open(path, "r+b")
            self.img = mmap.mmap(mapped.fileno(), self.total * bs)
        else:
            self.img = bytearray(self.total * bs)
        self.used = []
        self.cursor = max(1, 4096 // bs)  # block 0 (boot blocks and header) and a little room
        self.used.append((0, self.cursor))
        private = None
        if self.inodes:
            private = self.mkdir(self.root, "\0\0\0\0HFS+ Private Data",
                                 mode=S_IFDIR | 0o000)
            for ino in self.inodes:
                # An inode file is named after its own catalog number.
                ino.cnid = ino.inum = self.next_cnid
                self.next_cnid += 1
        if self.fail.get("dirlink"):
            ddir = self.mkdir(self.root, ".HFS+ Private Directory Data\r")
            self.mkdir(ddir, "dir_%d" % 1)
        # Metadata sizes are estimated generously; trees are written after data placement.
        alloc_blocks = self._blocks(-(-self.total // 8))
        alloc_ext = self._alloc(alloc_blocks)
        jib_ext = jnl_ext = None
        if self.journal:
            # Journal damage: "jib_split" (two extents), "jib_long" (two blocks), "jnl_split".
            f = self.fail
            jib_ext = self._alloc(2 if f.get("jib_split") or f.get("jib_long") else 1,
                                  2 if f.get("jib_split") else 1)
            jnl_ext = self._alloc(self._blocks(self.journal_size), 2 if f.get("jnl_split") else 1)
            self.journal_extents = (jib_ext, jnl_ext)
        # Tree areas: reserved now, filled later.
        tree_room = {"ext": 16, "cat": 0, "attr": 0}
        nrec = sum(2 + len(e.xattrs) for e in self.entries) + 4
        tree_room["cat"] = self._blocks(max(8 * self.node_size, nrec * 700))
        tree_room["attr"] = self._blocks(max(8 * self.node_size, nrec * 300 + sum(
            len(v) for e in self.entries for v, k in e.xattrs.values() if k == "inline") * 2))
        tree_room["ext"] = self._blocks(8 * self.node_size)
        ext_area = self._alloc(tree_room["ext"])
        cat_area = self._alloc(tree_room["cat"])
        attr_area = self._alloc(tree_room["attr"])
        # File data.
        overflow = []  # (fork type, cnid, start block, extents)

        def place(e, data, fork_type, frags):
            exts = self._alloc(self._blocks(len(data)), frags)
            self._write_blocks(exts, data)
            if len(exts) > 8:
                rest = exts[8:]
                startb = sum(n for _, n in exts[:8])
                for i in range(0, len(rest), 8):
                    overflow.append((fork_type, e.cnid, startb, rest[i:i + 8]))
                    startb += sum(n for _, n in rest[i:i + 8])
            return exts

        for e in self.entries + self.inodes:
            if e.kind in ("file", "inode"):
                e.data_ext = place(e, e.data, 0, e.fragments)
                e.rsrc_ext = place(e, e.rsrc, 0xFF, 1) if e.rsrc else []
            elif e.kind == "symlink":
                e.data_ext = place(e, e.target, 0, 1)
        # Attribute data in forks.
        attr_records = []
        for e in self.entries + self.inodes:
            for xname, (val, how) in sorted(e.xattrs.items()):
                units = utf16_units(xname)
                key = struct.pack(">HHIIH", 12 + 2 * len(units), 0, e.cnid, 0, len(units)) + \
                    struct.pack(">%dH" % len(units), *units)
                if how == "inline":
                    rec = struct.pack(">IIII", 0x10, 0, 0, len(val)) + val
                else:
                    exts = self._alloc(self._blocks(len(val)))
                    self._write_blocks(exts, val)
                    rec = struct.pack(">II", 0x20, 0) + self._fork(len(val), exts)
                attr_records.append((key, rec))
        # Catalog records.
        cat = []

        def name_units(e):
            return utf16_units(e.name)

        for e in self.entries:
            units = name_units(e) if e is not self.root else utf16_units(self.name)
            parent = e.parent if e is self.root else e.parent.cnid
            key = self._cat_key(parent, units)
            if e.kind == "dir":
                # The private directory holds the hard-link inodes as well.
                valence = len(e.children) + (len(self.inodes) if e is private else 0)
                cat.append((key, self._folder_rec(e, valence)))
                cat.append((self._cat_key(e.cnid, []), self._thread(3, parent, units)))
            else:
                if e.kind == "file":
                    mode = e.mode or (S_IFREG | 0o644)
                    rec = self._file_rec(e, 0, 0, mode, 1, self._fork(len(e.data), e.data_ext),
                                         self._fork(len(e.rsrc), e.rsrc_ext))
                elif e.kind == "symlink":
                    rec = self._file_rec(e, 0x736C6E6B, 0x72686170, S_IFLNK | 0o755, 1,
                                         self._fork(len(e.target), e.data_ext), self._fork(0, []))
                else:  # hard link
                    rec = self._file_rec(e, 0x686C6E6B, 0x6866732B, S_IFREG | 0o644, e.inode.inum,
                                         self._fork(0, []), self._fork(0, []))
                cat.append((key, rec))
                cat.append((self._cat_key(e.cnid, []), self._thread(4, parent, units)))
        for ino in self.inodes:
            units = utf16_units("iNode%d" % ino.inum)
            key = self._cat_key(private.cnid, units)
            rec = self._file_rec(ino, 0, 0, ino.mode or (S_IFREG | 0o644), ino.nlink,
                                 self._fork(len(ino.data), ino.data_ext),
                                 self._fork(len(ino.rsrc), ino.rsrc_ext))
            cat.append((key, rec))
            cat.append((self._cat_key(ino.cnid, []), self._thread(4, private.cnid, units)))
        if self.journal:
            for jname, exts, size in ((".journal_info_block", jib_ext, bs),
                                      (".journal", jnl_ext, self.journal_size)):
                # "no_jib" and "no_journal" leave a file out of the catalog (its blocks stay).
                if self.fail.get({".journal": "no_journal"}.get(jname, "no_jib")):
                    continue
                je = Entry("file", jname, self.root)
                je.cnid = self.next_cnid
                self.next_cnid += 1
                self.root.children.append(je)
                rec = self._file_rec(je, 0, 0, S_IFREG | 0o644, 1, self._fork(size, exts),
                                     self._fork(0, []))
                cat.append((self._cat_key(2, utf16_units(jname)), rec))
                cat.append((self._cat_key(je.cnid, []), self._thread(4, 2, utf16_units(jname))))
            # Valence of the root changed: rebuild its record.
            for i, (k, r) in enumerate(cat):
                if k == self._cat_key(1, utf16_units(self.name)):
                    cat[i] = (k, self._folder_rec(self.root, len(self.root.children)))
        if self.hfsx:
            def cat_sort(kv):
                k = kv[0]
                parent, n = struct.unpack(">IH", k[2:8])
                return (parent, list(struct.unpack(">%dH" % n, k[8:8 + 2 * n])))
            compare = 0xBC
        else:
            def cat_sort(kv):
                k = kv[0]
                parent, n = struct.unpack(">IH", k[2:8])
                return (parent, fold_key(struct.unpack(">%dH" % n, k[8:8 + 2 * n])))
            compare = 0xCF

        def ext_sort(kv):
            fork, _, cnid, startb = struct.unpack(">BBII", kv[0][2:12])
            return (cnid, fork, startb)

        def attr_sort(kv):
            k = kv[0]
            cnid, startb, n = struct.unpack(">IIH", k[4:14])
            return (cnid, list(struct.unpack(">%dH" % n, k[14:14 + 2 * n])), startb)

        ext_recs = []
        for fork, cnid, startb, exts in overflow:
            key = struct.pack(">HBBII", 10, fork, 0, cnid, startb)
            rec = b"".join(struct.pack(">II", s, n) for s, n in (exts + [(0, 0)] * 8)[:8])
            ext_recs.append((key, rec))
        trees = {}
        for tname, recs, sorter, mkl, var in (("cat", cat, cat_sort, 516, True),
                                              ("ext", ext_recs, ext_sort, 10, False),
                                              ("attr", attr_records, attr_sort, 266, True)):
            built = self._build_tree(recs, sorter, mkl, var)
            area = {"cat": cat_area, "ext": ext_area, "attr": attr_area}[tname]
            room = sum(n for _, n in area)
            image, nblocks = self._tree_file(built, mkl, var, True, compare if tname == "cat" else 0,
                                             room)
            if nblocks > room:
                raise ValueError("%s tree needs %d blocks, room %d" % (tname, nblocks, room))
            trees[tname] = (image, area)
            self._write_blocks(area, image)
        # Damage for the bad-input tests.
        self._damage(trees)
        # Journal.
        if self.journal:
            # More damage: "jib_flags", "jnl_loc", "jnl_size", "jnl_magic", "journal_dirty".
            f = self.fail
            jib = bytearray(bs)
            struct.pack_into(">I", jib, 0, 2 if f.get("jib_flags") else 1)
            struct.pack_into(">QQ", jib, 36, jnl_ext[0][0] * bs + (bs if f.get("jnl_loc") else 0),
                             self.journal_size + (bs if f.get("jnl_size") else 0))
            self._write_blocks(jib_ext, bytes(jib))
            jh = bytearray(512)
            start = end = 512 if not self.fail.get("journal_dirty") else 0
            if self.fail.get("journal_dirty"):
                end = 4096
            struct.pack_into("<IIQQQII", jh, 0, 0x4A4E4C79 if f.get("jnl_magic") else 0x4A4E4C78,
                             0x12345678, start, end, self.journal_size, 512, 0)
            self._write_blocks(jnl_ext, bytes(jh))
            self.attributes_bits |= 1 << 13
        # Allocation bitmap: every used run, the last block (alternate header).
        self.used.append((self.total - 1, 1))
        bm = bytearray(alloc_blocks * bs)
        nused = 0
        for start, n in self.used:
            for b in range(start, start + n):
                if not bm[b // 8] & (0x80 >> (b % 8)):
                    nused += 1
                bm[b // 8] |= 0x80 >> (b % 8)
        self._write_blocks(alloc_ext, bytes(bm))
        free = self.total - nused
        # Volume header.
        vh = bytearray(512)
        sig = b"HX" if self.hfsx else b"H+"
        now = hfs_date(1600000000)
        struct.pack_into(">2sHI4sI", vh, 0, sig, 5 if self.hfsx else 4,
                         self.attributes_bits | self.fail.get("attr_bits", 0), b"10.0",
                         (jib_ext[0][0] + (1 if self.fail.get("jib_loc") else 0))
                         if self.journal else 0)
        struct.pack_into(">IIII", vh, 16, now, now, 0, 0)
        nfiles = sum(1 for e in self.entries if e.kind != "dir") + len(self.inodes)
        ndirs = sum(1 for e in self.entries if e.kind == "dir") - 1
        struct.pack_into(">IIIIII", vh, 32, nfiles, ndirs, bs, self.total, free, self.cursor)
        struct.pack_into(">III", vh, 56, 65536, 65536, self.next_cnid)
        struct.pack_into(">IQ", vh, 68, 1, 0)
        struct.pack_into(">Q", vh, 0x68, self.volume_id)
        vh[112:192] = self._fork(alloc_blocks * bs, alloc_ext)
        for off, (tname, _) in ((192, ("ext", 0)), (272, ("cat", 0)), (352, ("attr", 0))):
            image, area = trees[tname]
            nb = len(image) // bs
            # The fork covers exactly the tree's blocks (the area's first run).
            exts = []
            left = nb
            for s, n in area:
                if not left:
                    break
                k = min(n, left)
                exts.append((s, k))
                left -= k
            vh[off:off + 80] = self._fork(len(image), exts)
        if self.fail.get("no_attributes"):
            vh[352:432] = bytes(80)
        self.img[1024:1536] = vh
        self.img[self.total * bs - 1024:self.total * bs - 512] = vh
        if mapped:
            self.img.flush()
            self.img.close()
            mapped.close()
            self.img = None
            return path
        with open(path, "wb") as f:
            f.write(self.img)
        return path

    def _damage(self, trees):
        ns = self.node_size
        image, area = trees["cat"]
        start = area[0][0] * self.bs
        if self.fail.get("node_size0"):
            struct.pack_into(">H", self.img, start + 14 + 18, 0)
        if self.fail.get("node_size_odd"):
            struct.pack_into(">H", self.img, start + 14 + 18, 3000)
        if self.fail.get("cycle"):
            # The first leaf's forward link points at itself.
            first = struct.unpack(">I", image[24:28])[0]
            struct.pack_into(">I", self.img, start + first * ns, first)
        if self.fail.get("bad_offset"):
            first = struct.unpack(">I", image[24:28])[0]
            struct.pack_into(">H", self.img, start + first * ns + ns - 2 * 2, ns + 100)
        if self.fail.get("bad_keylen"):
            first = struct.unpack(">I", image[24:28])[0]
            struct.pack_into(">H", self.img, start + first * ns + 14, 0xFFF0)
        if self.fail.get("bad_child"):
            root = struct.unpack(">I", image[16:20])[0]
            depth = struct.unpack(">H", image[14:16])[0]
            if depth > 1:
                node = start + root * ns
                off = struct.unpack(">H", self.img[node + ns - 2:node + ns])[0]
                klen = struct.unpack(">H", self.img[node + off:node + off + 2])[0]
                struct.pack_into(">I", self.img, node + off + 2 + klen, 0x7FFFFFFF)


# -- finding records in a written volume (for planting damage) --------------------------------
def _find_once(img, pattern, what, node_size):
    """The one place of pattern in a leaf node (index nodes repeat the first keys)."""
    found = []
    at = img.find(pattern)
    while at >= 0:
        if img[at // node_size * node_size + 8] == 0xFF:
            found.append(at)
        at = img.find(pattern, at + 1)
    if len(found) != 1:
        raise ValueError("%s: found %d times" % (what, len(found)))
    return found[0]


def catalog_record(img, parent, name, node_size=4096):
    """Byte offset in img of the data of the catalog record (parent, name)."""
    units = utf16_units(name)
    key = Volume._cat_key(parent, units)
    return _find_once(img, key, "catalog record %s" % name, node_size) + len(key)


def attribute_record(img, cnid, name, node_size=4096):
    """Byte offset in img of the data of the attribute record (cnid, name, start block 0)."""
    units = utf16_units(name)
    key = struct.pack(">HHIIH", 12 + 2 * len(units), 0, cnid, 0, len(units)) + \
        struct.pack(">%dH" % len(units), *units)
    return _find_once(img, key, "attribute record %s" % name, node_size) + len(key)


def extents_record(img, cnid, fork=0, node_size=4096):
    """Byte offset in img of the key of cnid's first extents overflow record."""
    return _find_once(img, struct.pack(">HBBI", 10, fork, 0, cnid), "extents record of %d" % cnid,
                      node_size)


def header_field(img, fmt, off):
    """A field of the volume header at 1024 + off."""
    return struct.unpack_from(fmt, img, 1024 + off)


# Offsets in a file record: the data fork (logical size, clump, blocks, extents) at 88,
# the resource fork at 168; in a folder record the item count at 4; the file number at 8.
FILE_DATA_FORK, FILE_RSRC_FORK = 88, 168


def from_xorriso(src_dir, out, grow_to):
    """The HFS Plus volume xorriso writes for src_dir, cut out, unlocked and grown."""
    with tempfile.TemporaryDirectory() as tmp:
        iso = os.path.join(tmp, "v.iso")
        subprocess.run(["xorriso", "-outdev", iso, "-hfsplus", "on", "-map", src_dir, "/",
                        "-commit"], check=True, capture_output=True)
        d = open(iso, "rb").read()
    off = None
    for o in range(0, len(d) - 1536, 512):
        if d[o + 1024:o + 1026] == b"H+" and struct.unpack(">H", d[o + 1026:o + 1028])[0] == 4:
            off = o
            break
    if off is None:
        raise RuntimeError("no HFS Plus volume in the xorriso output")
    vol = bytearray(d[off:])
    vh = bytearray(vol[1024:1536])
    bs, total, free = struct.unpack(">III", vh[40:52])
    vol = vol[:total * bs]
    attrs = struct.unpack(">I", vh[4:8])[0] & ~(1 << 15)  # unlocked
    new_total = grow_to // bs
    alloc = struct.unpack(">QII", vh[112:128])
    alloc_ext = struct.unpack(">II", vh[128:136])
    if alloc[2] * bs * 8 < new_total:
        raise ValueError("the allocation file cannot cover %d blocks" % new_total)
    vol += bytes(new_total * bs - len(vol))
    # An empty attributes B-tree (a header node only) in the first added blocks.
    ns = 4096
    vt = Volume(block_size=bs, size=new_total * bs, node_size=ns)
    built = ({}, 1, 0, 0, 0, 0, 0)
    image, nblocks = vt._tree_file(built, 266, True)
    attr_start = total
    vol[attr_start * bs:attr_start * bs + len(image)] = image
    vh[352:432] = vt._fork(len(image), [(attr_start, nblocks)])
    # Bitmap: the attributes blocks and the new last block are used; the old last block (its
    # alternate header) is released.
    bm_off = alloc_ext[0] * bs
    def setbit(b, v):
        i = bm_off + b // 8
        if v:
            vol[i] |= 0x80 >> (b % 8)
        else:
            vol[i] &= ~(0x80 >> (b % 8)) & 0xFF
    setbit(total - 1, False)
    for b in range(attr_start, attr_start + nblocks):
        setbit(b, True)
    setbit(new_total - 1, True)
    free = free + 1 + (new_total - total) - nblocks - 1
    struct.pack_into(">I", vh, 4, attrs)
    struct.pack_into(">II", vh, 44, new_total, free)
    vol[1024:1536] = vh
    vol[(total * bs) - 1024:(total * bs) - 512] = bytes(512)
    vol[new_total * bs - 1024:new_total * bs - 512] = vh
    with open(out, "wb") as f:
        f.write(vol)
    return out


def read_back(image):
    """{path: inode} from sleuthkit's fls -r -p (names as sleuthkit prints them)."""
    out = subprocess.run(["fls", "-r", "-p", "-f", "hfs", image], check=True,
                         capture_output=True, timeout=120).stdout.decode("utf-8", "replace")
    res = {}
    for line in out.splitlines():
        if "\t" not in line:
            continue
        head, path = line.split("\t", 1)
        inum = head.split()[-1].rstrip(":")
        res[path] = inum.split("-")[0]
    return res


def icat(image, inum):
    return subprocess.run(["icat", "-f", "hfs", image, str(inum)], check=True,
                          capture_output=True, timeout=120).stdout


def have_tools():
    return all(shutil.which(t) for t in ("fls", "icat", "istat", "xorriso"))


def istat(image, inum):
    """{"uid", "gid", "links", "size", "created", "modified", "rsrc"} from sleuthkit's istat."""
    out = subprocess.run(["istat", "-f", "hfs", image, str(inum)], check=True, capture_output=True,
                         timeout=120).stdout.decode("utf-8", "replace")
    res = {}
    for line in out.splitlines():
        if line.startswith("uid / gid:"):
            u, g = line.split(":", 1)[1].split("/")
            res["uid"], res["gid"] = int(u), int(g)
        elif line.startswith("Link count:"):
            res["links"] = int(line.split(":", 1)[1])
        elif line.startswith("Size:"):
            res["size"] = int(line.split(":", 1)[1])
        elif line.startswith("Resource fork size:"):
            res["rsrc"] = int(line.split(":", 1)[1])
        elif line.startswith("Created:"):
            res.setdefault("created", line.split(":", 1)[1].strip())
    return res


# -- Vomo media -------------------------------------------------------------------------------
# A Vomo medium: a 4096-byte header at byte 0 (and its backup at the end of chunk 0) whose
# chunk map places each partition's chunks anywhere on the medium. All integers little-endian.

VOMO_CHECKSUMMED = bytes([0x6a, 0x90, 0x88, 0xcf, 0x8a, 0xfd, 0x63, 0x0a,
                          0xe3, 0x51, 0xe2, 0x48, 0x87, 0xe0, 0xb9, 0x8b])
VOMO_HFS_TYPE = bytes([0x48, 0x46, 0x53, 0x00, 0x00, 0x00, 0x11, 0xaa,
                       0xaa, 0x11, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac])
VOMO_HEADER, VOMO_FREE, VOMO_INVALID = 0xF000, 0xF111, 0xF3FF


def vomo_geometry(media_size, block=4096):
    """(chunk size, chunk count, usable bytes, lowest partition start) of a medium."""
    shift = ((media_size - 1) >> 10).bit_length()
    cs = 1 << shift
    count = media_size >> shift
    usable = (count - 8) * cs if count >= 8 else 0
    return cs, count, usable, 16384 + 2 * block


class VomoMedium:
    """Partitions (HFS Plus images given as bytes) laid out chunk by chunk in a scattered
    order: runs of one to four chunks, the runs of all partitions shuffled together with free
    chunks between them. The last sixteen chunks stay free: the container's first metadata
    needs one contiguous run there, and the partition map that replaces the header keeps its
    backup at the very end."""

    def __init__(self, media_size, seed=7):
        self.size = media_size
        self.cs, self.count, self.usable, self.low = vomo_geometry(media_size)
        self.seed = seed
        self.parts = []  # bytes
        self.lengths = []  # partition lengths (at least the image's)

    def partition_room(self, n=1):
        """Bytes each of n equal partitions may have (a whole number of 4096-byte blocks)."""
        return min(self.usable // n // self.cs, (self.count - 17) // n) * self.cs

    def add(self, image, length=None):
        """A partition holding image; `length` makes the partition longer than the volume
        (the rest of its chunks is left sparse)."""
        self.parts.append(bytes(image))
        self.lengths.append(max(len(image), length or 0))

    def layout(self):
        import random
        rnd = random.Random(self.seed)
        runs = []
        for p, length in enumerate(self.lengths):
            need = -(-length // self.cs)
            k = 0
            while k < need:
                n = min(need - k, rnd.randint(1, 4))
                runs.append((p, k, n))
                k += n
        rnd.shuffle(runs)
        cmap = [VOMO_FREE] * self.count
        cmap[0] = VOMO_HEADER
        last = self.count - 16  # chunks from here on stay free
        slack = last - 1 - sum(n for _, _, n in runs)
        assert slack >= 0, "partitions do not fit"
        phys = 1
        placed = {}
        for p, k, n in runs:
            if slack and rnd.random() < 0.3:
                phys += 1
                slack -= 1
            for i in range(n):
                cmap[phys + i] = (p << 12) | (k + i)
                placed[(p, k + i)] = phys + i
            phys += n
        return cmap, placed

    def header(self, cmap):
        import zlib
        h = bytearray(4096)
        h[0:16] = VOMO_CHECKSUMMED
        h[16:32] = os.urandom(16)
        struct.pack_into("<QI", h, 32, self.size, len(self.parts))
        begin = self.low
        for p, length in enumerate(self.lengths):
            off = 0x200 + 128 * p
            h[off:off + 16] = VOMO_HFS_TYPE
            h[off + 16:off + 32] = os.urandom(16)
            struct.pack_into("<QQQ", h, off + 32, begin, begin + length, 0)
            name = ("Part%d" % p).encode("utf-16-le")
            h[off + 56:off + 56 + len(name)] = name
            begin += length
        full = cmap + [VOMO_INVALID] * (1024 - len(cmap))
        struct.pack_into("<1024H", h, 0x800, *full[:1024])
        struct.pack_into("<I", h, 44, 0)
        struct.pack_into("<I", h, 44, zlib.crc32(bytes(h)) & 0xFFFFFFFF)
        return bytes(h)

    def write(self, path):
        """Writes the medium; returns {(partition, logical chunk): physical chunk}."""
        cmap, placed = self.layout()
        hdr = self.header(cmap)
        with open(path, "wb") as f:
            f.truncate(self.size)
            f.seek(0)
            f.write(hdr)
            f.seek(self.cs - 4096)
            f.write(hdr)
            for (p, k), phys in placed.items():
                data = self.parts[p][k * self.cs:(k + 1) * self.cs]
                # A chunk of zeros stays a hole of the image.
                if data and data.count(0) != len(data):
                    f.seek(phys * self.cs)
                    f.write(data)
        self.placed = placed
        return placed


def vomo_extract(medium, out, partition=0):
    """The partition of a Vomo medium put back together in logical order (for sleuthkit)."""
    with open(medium, "rb") as f:
        hdr = f.read(4096)
        cs = vomo_geometry(os.path.getsize(medium))[0]
        begin, end = struct.unpack_from("<QQ", hdr, 0x200 + 128 * partition + 32)
        cmap = struct.unpack_from("<1024H", hdr, 0x800)
        n = -(-(end - begin) // cs)
        data = bytearray(n * cs)
        for phys, e in enumerate(cmap):
            if e < 0xF000 and e >> 12 == partition and (e & 0x3FF) < n:
                f.seek(phys * cs)
                k = e & 0x3FF
                data[k * cs:(k + 1) * cs] = f.read(cs).ljust(cs, b"\0")
    with open(out, "wb") as g:
        g.write(bytes(data[:end - begin]))


def gpt_partitions(medium, sector=4096):
    """[(type GUID bytes, first LBA, last LBA, name)] of a GPT read at the given sector size,
    or None when the primary header is not valid."""
    import zlib
    with open(medium, "rb") as f:
        f.seek(sector)
        h = bytearray(f.read(sector))
        if h[:8] != b"EFI PART":
            return None
        size = struct.unpack_from("<I", h, 12)[0]
        crc = struct.unpack_from("<I", h, 16)[0]
        struct.pack_into("<I", h, 16, 0)
        if zlib.crc32(bytes(h[:size])) & 0xFFFFFFFF != crc:
            return None
        lba, count, esize = struct.unpack_from("<QII", h, 72)
        f.seek(lba * sector)
        ents = f.read(count * esize)
    out = []
    for i in range(count):
        e = ents[i * esize:(i + 1) * esize]
        if e[:16] != b"\0" * 16:
            first, last = struct.unpack_from("<QQ", e, 32)
            out.append((e[:16], first, last, e[56:128].decode("utf-16-le").rstrip("\0")))
    return out
