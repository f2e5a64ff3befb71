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
from devdir import detach_loop, drop_stale_pages  # noqa: E402

ROLES = ("System", "Data", "Baseband Data", "Update")
# Sizes of the volumes in MiB, in role order; the rest of the medium stays free.
DEFAULT_SIZES = (64, 192, 16, 32)
BLOCK = 4096


class NamedMedium(hf.VomoMedium):
    """hfsfixture's medium with partition names and identities of our choosing."""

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


def volume(name, size_mib, seed):
    v = hf.Volume(block_size=BLOCK, size=size_mib << 20, name=name, journal=True)
    # Each volume its own identifier (its UUID): a converter refuses volumes that share one.
    v.volume_id = int.from_bytes(hashlib.sha256(("%s/%d" % (name, seed)).encode()).digest()[:8],
                                 "big")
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


def write_partition_bytes(path, index, offset, data, hdr=None):
    """Writes `data` at `offset` of partition `index`, through the chunk map (one chunk)."""
    hdr = hdr or header(path)
    cs = hdr["chunk_size"]
    k = offset // cs
    if (offset + len(data) - 1) // cs != k:
        raise ValueError("the bytes must lie in one chunk")
    for phys, e in enumerate(hdr["chunk_map"]):
        if e < 0xF000 and e >> 12 == index and (e & 0x3FF) == k:
            with open(path, "r+b") as f:
                f.seek(phys * cs + offset % cs)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            return
    raise ValueError("partition %d has no chunk %d" % (index, k))


def attach(path):
    """A loop device of 4096-byte sectors over the image (root only); detach with
    `losetup -d`."""
    r = subprocess.run(["losetup", "-b", str(BLOCK), "--find", "--show", path],
                       capture_output=True, text=True, check=True)
    drop_stale_pages(r.stdout.strip())
    return r.stdout.strip()


def fuse_possible():
    """Whether the view can be served here: root, /dev/fuse and losetup."""
    import shutil
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK) and
            bool(shutil.which("losetup")))


class Served:
    """A device directory's Vomo medium on disk0, its view served by the built vomoview:
    dev/disk0 and dev/rdisk0 are the medium (a loop device of 4096-byte sectors with
    loop=True, else the image file), dev/disk0s1 and dev/rdisk0s1 link to the served view,
    dev/disk0s1sK and dev/rdisk0s1sK to its partitions. close() ends the server and detaches
    the loop device. Needs root and /dev/fuse (fuse_possible())."""

    def __init__(self, dev, image=None, loop=True, kill_after_write=None, desc=None):
        self.dev = dev
        self.image = image or dev.host("/tmp/vomo-medium.img")
        self.desc = desc if desc is not None else (
            None if image else build(self.image))
        self.loop = attach(self.image) if loop else None
        self.mnt = dev.host("/tmp/vomoview")
        os.makedirs(self.mnt, exist_ok=True)
        target = self.loop or self.image
        for name in ("disk0", "rdisk0"):
            self._link(name, target)
        self.kill_after_write = kill_after_write
        self.start()

    def _link(self, name, target):
        link = self.dev.host("/dev/" + name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)

    def start(self):
        build_dir = os.environ.get("ORVANE_BUILD_DIR", "")
        args = [os.path.join(build_dir, "devices", "vomodrv", "vomoview")]
        if self.kill_after_write:
            args += ["--kill-after-write", str(self.kill_after_write)]
        subprocess.run(args + ["/dev/disk0", self.mnt], env=self.dev.env(), check=True,
                       timeout=60)
        self._link("disk0s1", os.path.join(self.mnt, "disk0s1"))
        self._link("rdisk0s1", os.path.join(self.mnt, "disk0s1"))
        self.relink()

    def relink(self):
        """Links the partitions the map holds now (after a change of their number)."""
        for k in range(1, 9):
            for name in ("disk0s1s%d" % k, "rdisk0s1s%d" % k):
                link = self.dev.host("/dev/" + name)
                if os.path.lexists(link):
                    os.remove(link)
        for f in os.listdir(self.mnt):
            if f.startswith("disk0s1s"):
                self._link(f, os.path.join(self.mnt, f))
                self._link("r" + f, os.path.join(self.mnt, f))

    def stop(self):
        subprocess.run(["umount", "-l", self.mnt], capture_output=True, timeout=60)

    def close(self):
        self.stop()
        if self.loop:
            detach_loop(self.loop)
            self.loop = None


def sfdisk_json(view_file):
    """sfdisk --json of a view file, read through a read-only loop device of 4096-byte
    sectors."""
    r = subprocess.run(["losetup", "-r", "-b", str(BLOCK), "--find", "--show", view_file],
                       capture_output=True, text=True, check=True)
    loop = r.stdout.strip()
    try:
        drop_stale_pages(loop)
        out = subprocess.run(["sfdisk", "--json", loop], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    finally:
        subprocess.run(["losetup", "-d", loop], capture_output=True)
    return json.loads(out)["partitiontable"]


def sleuth_files(volume):
    """{path: sha256} of the regular files sleuthkit finds on an HFS Plus volume (fsstat must
    read it; fls -r lists it; icat reads each file), leaving out the volume's own files."""
    subprocess.run(["fsstat", "-f", "hfs", volume], check=True, capture_output=True,
                   timeout=120)
    out = subprocess.run(["fls", "-r", "-p", "-f", "hfs", volume], check=True,
                         capture_output=True, text=True, timeout=120).stdout
    files = {}
    for line in out.splitlines():
        kind, rest = line.split(" ", 1)
        if not kind.startswith("r/r"):
            continue
        inum, path = rest.split(":\t", 1)
        if path.startswith("$") or path.startswith(".journal"):
            continue
        data = subprocess.run(["icat", "-f", "hfs", volume, inum.strip().rstrip("*").strip()],
                              check=True, capture_output=True, timeout=120).stdout
        files[path] = hashlib.sha256(data).hexdigest()
    return files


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
