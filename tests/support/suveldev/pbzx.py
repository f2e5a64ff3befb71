"""Writes "pbzx" containers (none in the system writes them) over the output of xz(1).

A container is "pbzx", a big-endian u64 (the block size, not interpreted by readers), then
blocks: u64 raw size, u64 payload size, payload. A stored block's payload is its raw bytes
(the two sizes equal); a compressed one is one complete xz stream made by `xz -c`.
"""
import struct
import subprocess


def xz(data, *args):
    return subprocess.run(["xz", "-c", *args], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def block(raw, stored):
    payload = raw if stored else xz(raw)
    if not stored and len(payload) == len(raw):
        raise ValueError("an xz payload as long as its raw bytes would read as stored")
    return struct.pack(">QQ", len(raw), len(payload)) + payload


def container(blocks, block_size=0x800000):
    """blocks: (raw bytes, stored flag) pairs."""
    out = [b"pbzx", struct.pack(">Q", block_size)]
    out.extend(block(raw, stored) for raw, stored in blocks)
    return b"".join(out)
