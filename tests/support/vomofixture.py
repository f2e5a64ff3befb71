#!/usr/bin/python3
"""A Vomo medium holding the device's partitions as HFS Plus volumes, for tests.

    vomofixture.py OUT [--size MIB] [--sizes S,D,B,U] [--seed N]   writes it, prints its JSON

build(path) writes a sparse image of a Vomo medium (the header and chunk map of
hfsfixture.VomoMedium, chunks scattered) whose partitions, in this order, are the HFS Plus
volumes System, Data, Baseband Data and Update (hfsfixture.Volume, 4096-byte blocks, each
named as its partition, with a few files), and returns its description:
    {"path", "size", "chunk_size", "partitions": [{"name", "size", "uuid", "files":
     {path: sha256}}, ...]}
The image is meant for a loop device of 4096-byte sectors (attach(), `losetup -b 4096`) or
for "/dev/disk0" of a device directory as a file; the simulated Vomo driver
(devices/vomodrv/vomo_nodes.cc) presents it as the view disk0s1 and the nodes disk0s1s1 to
disk0s1s4. header(path) reads the header back (the partitions' byte ranges, GUIDs and names,
and the chunk map) for comparisons; partition_bytes() a partition's bytes through its chunks.
"""
import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hfsfixture"))
import hfsfixture as hf  # noqa: E402

ROLES = ("System", "Data", "Baseband Data", "Update")
# Sizes of the volumes in MiB, in role order; the rest of the medium stays free.
DEFAULT_SIZES = (64, 192, 16, 32)
BLOCK = 4096


class NamedMedium(hf.VomoMedium):
    """hfsfixture's medium with partition names and identities of our choosing; chunks that
    hold only zeros stay holes of the image."""

    def __init__(self, media_size, names, seed=7):
        super().__init__(media_size, seed=seed)
        self.names = list(names)
        self.uuids = [uuid.UUID(bytes=hashlib.sha256(b"%d/%d" % (seed, i)).digest()[:16],
                                version=4) for i in range(len(names))]

    def header(self, cmap):
        import zlib
        h = bytearray(super().header(cmap))
        for p, name in enumerate(self.names):
            off = 0x200 + 128 * p
            h[off + 16:off + 32] = self.uuids[p].bytes
            h[off + 56:off + 128] = name.encode("utf-16-le").ljust(72, b"\0")[:72]
        struct.pack_into("<I", h, 44, 0)
        struct.pack_into("<I", h, 44, zlib.crc32(bytes(h)) & 0xFFFFFFFF)
        return bytes(h)

    def write(self, path):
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
                if data and data.count(0) != len(data):
                    f.seek(phys * self.cs)
                    f.write(data)
        self.placed = placed
        return placed


def volume(name, size_mib, seed):
    v = hf.Volume(block_size=BLOCK, size=size_mib << 20, name=name, journal=True)
    files = {}
    d = v.mkdir(v.root, "etc")
    for i, (parent, fname, length) in enumerate(((v.root, "readme.txt", 900),
                                                  (d, "config.plist", 5000),
                                                  (v.root, "big.bin", 300000))):
        data = hashlib.sha256(("%s/%d/%d" % (name, seed, i)).encode()).digest() * (length // 32 + 1)
        data = data[:length]
        v.file(parent, fname, data)
        files[("etc/" if parent is d else "") + fname] = hashlib.sha256(data).hexdigest()
    tmp = "/tmp/vomofixture-%d-%s.img" % (os.getpid(), name.replace(" ", "_"))
    v.write(tmp)
    with open(tmp, "rb") as f:
        img = f.read()
    os.remove(tmp)
    return img, files


def build(path, size_mib=512, sizes=DEFAULT_SIZES, names=ROLES, seed=7):
    """Writes the medium at path; returns its description (see the module text)."""
    m = NamedMedium(size_mib << 20, names, seed=seed)
    desc = {"path": path, "size": size_mib << 20, "chunk_size": m.cs, "partitions": []}
    for name, mib in zip(names, sizes):
        img, files = volume(name, mib, seed)
        m.add(img)
        desc["partitions"].append({"name": name, "size": len(img), "files": files})
    m.write(path)
    for p, u in zip(desc["partitions"], m.uuids):
        p["uuid"] = str(u).upper()
    return desc


def header(path):
    """{"partitions": [{"name", "uuid", "begin", "end"}], "chunk_map": [...]} of the valid
    header (main, else backup), or None."""
    import zlib
    size = os.path.getsize(path)
    cs = hf.vomo_geometry(size)[0]
    with open(path, "rb") as f:
        for where in (0, cs - 4096):
            f.seek(where)
            h = bytearray(f.read(4096))
            if h[:16] != hf.VOMO_CHECKSUMMED:
                continue
            crc = struct.unpack_from("<I", h, 44)[0]
            struct.pack_into("<I", h, 44, 0)
            if zlib.crc32(bytes(h)) & 0xFFFFFFFF != crc:
                continue
            count = struct.unpack_from("<I", h, 40)[0]
            parts = []
            for p in range(min(count, 8)):
                off = 0x200 + 128 * p
                begin, end = struct.unpack_from("<QQ", h, off + 32)
                parts.append({"name": h[off + 56:off + 128].decode("utf-16-le").rstrip("\0"),
                              "uuid": str(uuid.UUID(bytes=bytes(h[off + 16:off + 32]))).upper(),
                              "begin": begin, "end": end})
            return {"partitions": parts, "chunk_map": list(struct.unpack_from("<1024H", h, 0x800)),
                    "chunk_size": cs, "raw": bytes(h)}
    return None


def partition_bytes(path, index, hdr=None):
    """Partition `index`'s bytes, read through the chunk map."""
    hdr = hdr or header(path)
    cs = hdr["chunk_size"]
    p = hdr["partitions"][index]
    n = -(-(p["end"] - p["begin"]) // cs)
    data = bytearray(n * cs)
    with open(path, "rb") as f:
        for phys, e in enumerate(hdr["chunk_map"]):
            if e < 0xF000 and e >> 12 == index and (e & 0x3FF) < n:
                f.seek(phys * cs)
                k = e & 0x3FF
                data[k * cs:(k + 1) * cs] = f.read(cs).ljust(cs, b"\0")
    return bytes(data[:p["end"] - p["begin"]])


def attach(path):
    """A loop device of 4096-byte sectors over the image (root only); detach with
    `losetup -d`."""
    r = subprocess.run(["losetup", "-b", str(BLOCK), "--find", "--show", path],
                       capture_output=True, text=True, check=True)
    return r.stdout.strip()


def main():
    ap = argparse.ArgumentParser(description="Writes a Vomo medium with the four volumes.")
    ap.add_argument("out")
    ap.add_argument("--size", type=int, default=512, help="medium size in MiB")
    ap.add_argument("--sizes", default=",".join(map(str, DEFAULT_SIZES)),
                    help="volume sizes in MiB, in role order (comma-separated)")
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    sizes = tuple(int(x) for x in a.sizes.split(","))
    print(json.dumps(build(a.out, a.size, sizes=sizes, seed=a.seed), indent=1))


if __name__ == "__main__":
    main()
