#!/usr/bin/python3
"""Builds co-processor firmware fixtures: signed images in the platform's SHA-1 format.

    ossel_firmware.py OUTDIR

The DER writer is vessa_builder's; certificates and signatures come from openssl. Files:
  root.der             the root certificate (install at /usr/share/ossel/root-ca.der)
  fw.vessa             container {payload, [0] manifest}: chain intermediate + leaf (leaf
                       carries the manifest-constraints extension), body signed with SHA-1
                       by the leaf; objects "osli" (DGST) and "rosl" (DGST, snon)
  fw.sha1              hex SHA-1 of the manifest (what an ART's manifest hash must hold)
  rosl.nonce           hex of the rosl nonce
  bad-*.vessa          firmware the preflight must refuse (see BAD below)
Functions build ARTs (art()) for tests.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vessa_builder import (boolean, container, ia5, integer, manifest_body, octets,  # noqa: E402
                           payload, prop, seq, set_, tlv, write)

CONSTRAINTS_OID = "2.999.1.2.3.4.5.6.7.8"
CA_NAME = "Tavix Secure Boot Certification Authority"
ROSL_NONCE = bytes(range(100, 120))
OSLI_DIGEST = b"\x0a" * 20
ROSL_DIGEST = b"\x0b" * 20

BAD = ["bad-chain-1", "bad-chain-3", "bad-item-size", "bad-issuer", "bad-cn-utf8",
       "bad-key-params", "bad-manifest-byte", "bad-signature-byte"]


def run(*args, cwd, stdin=None):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True,
                          input=stdin).stdout


def conf(work, name, cn, mask="default"):
    path = os.path.join(work, name + ".cnf")
    with open(path, "w") as f:
        f.write("[req]\ndistinguished_name=dn\nprompt=no\nstring_mask=%s\n[dn]\nCN=%s\n" % (mask, cn))
    return path


def der(work, pem):
    return run("x509", "-in", pem, "-outform", "DER", cwd=work)


def read_tlv(b, off=0):
    """(header length, content length) of the item at off."""
    n = b[off + 1]
    if n < 0x80:
        return 2, n
    k = n & 0x7F
    return 2 + k, int.from_bytes(b[off + 2:off + 2 + k], "big")


def split_cert(cert):
    """tbs bytes, signature algorithm bytes of a certificate."""
    h, _ = read_tlv(cert)
    th, tl = read_tlv(cert, h)
    tbs = cert[h:h + th + tl]
    ah, al = read_tlv(cert, h + th + tl)
    alg = cert[h + th + tl:h + th + tl + ah + al]
    return tbs, alg


def resign(work, tbs, key):
    """A certificate of the given to-be-signed bytes, signed with SHA-1 by key."""
    sig = sign(work, key, tbs)
    alg = seq(tlv(b"\x06", bytes.fromhex("2a864886f70d010105")), b"\x05\x00")
    return seq(tbs, alg, tlv(b"\x03", b"\x00" + sig))


def sign(work, key, data):
    path = os.path.join(work, "tbs.bin")
    with open(path, "wb") as f:
        f.write(data)
    return run("dgst", "-sha1", "-sign", key, "tbs.bin", cwd=work)


def make_pki(work, constraints=b"\x31\x00", bits=2048):
    run("req", "-x509", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", "root.key", "-out",
        "root.pem", "-days", "3650", "-config", conf(work, "root", "Test Firmware Root"),
        "-addext", "basicConstraints=critical,CA:TRUE", cwd=work)
    for name, cn, mask in (("inter", CA_NAME, "default"), ("inter-utf8", CA_NAME, "utf8only"),
                           ("other", "Another Authority", "default")):
        run("req", "-new", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-config", conf(work, name, cn, mask), cwd=work)
        with open(os.path.join(work, "ca.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\n")
        run("x509", "-req", "-sha1", "-in", name + ".csr", "-CA", "root.pem", "-CAkey", "root.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "3650", "-extfile", "ca.ext",
            cwd=work)
    run("genrsa", "-out", "leaf.key", str(bits), cwd=work)
    run("req", "-new", "-key", "leaf.key", "-out", "leaf.csr", "-config",
        conf(work, "leaf", "Firmware Signing"), cwd=work)
    with open(os.path.join(work, "leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n%s=DER:%s\n" % (CONSTRAINTS_OID, constraints.hex(":")))
    for issuer in ("inter", "inter-utf8", "other"):
        run("x509", "-req", "-sha1", "-in", "leaf.csr", "-CA", issuer + ".pem", "-CAkey",
            issuer + ".key", "-CAcreateserial", "-out", "leaf-%s.pem" % issuer, "-days", "3650",
            "-extfile", "leaf.ext", cwd=work)


def firmware_body(mix=False):
    manp = [prop("CHIP", integer(0x8960))]
    if mix:
        manp.append(prop("AMNM", boolean(True)))
    osli = prop("osli", set_(prop("DGST", octets(OSLI_DIGEST))))
    rosl = prop("rosl", set_(prop("DGST", octets(ROSL_DIGEST)), prop("snon", octets(ROSL_NONCE))))
    return manifest_body(manp, [osli, rosl])


def firmware(work, certs, body=None, key="leaf.key", data=b"\xee" * 4096, flip=None):
    body = body or firmware_body()
    sig = sign(work, os.path.join(work, key), body)
    if flip == "signature":
        sig = bytes([sig[0] ^ 1]) + sig[1:]
    mf = seq(ia5("VSXM"), integer(0), body, octets(sig), seq(*certs))
    if flip == "manifest":
        # One byte of the signed body changed after signing.
        i = mf.index(OSLI_DIGEST)
        mf = mf[:i] + bytes([mf[i] ^ 1]) + mf[i + 1:]
    return container(payload(data, ptype="rkos"), mf), mf


def art(manifest_hash=b"", nonce=b"", counter=1, subcounters=(), version=0, extra=b"",
        counter_bytes=None):
    """An ART: subcounters are (index, value) pairs (index below 31)."""
    subs = b"".join(tlv(bytes([0xC0 | i]), v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))
                    for i, v in subcounters)
    ctr = tlv(b"\x02", counter_bytes) if counter_bytes is not None else integer(counter)
    body = seq(ctr, octets(manifest_hash), octets(b"\x00" * 20), octets(nonce), set_(subs) + extra)
    return seq(integer(version), body, octets(b"trailer"))


def build(out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        make_pki(work)
        inter, leaf = der(work, "inter.pem"), der(work, "leaf-inter.pem")
        write(out, "root.der", der(work, "root.pem"))
        img, mf = firmware(work, [inter, leaf])
        write(out, "fw.vessa", img)
        write(out, "fw.sha1", hashlib.sha1(mf).hexdigest().encode())
        write(out, "rosl.nonce", ROSL_NONCE.hex().encode())
        write(out, "fw-mix.vessa", firmware(work, [inter, leaf], body=firmware_body(mix=True))[0])
        write(out, "bad-chain-1.vessa", firmware(work, [leaf])[0])
        write(out, "bad-chain-3.vessa", firmware(work, [inter, inter, leaf])[0])
        # An intermediate whose whole encoding is 131,072 bytes (one past the largest).
        tbs, _ = split_cert(inter)
        alg = seq(tlv(b"\x06", bytes.fromhex("2a864886f70d010105")), b"\x05\x00")
        k = 131072 - len(tbs) - len(alg) - 16
        while len(seq(tbs, alg, tlv(b"\x03", b"\x00" * k))) < 131072:
            k += 1
        big_cert = seq(tbs, alg, tlv(b"\x03", b"\x00" * k))
        assert len(big_cert) == 131072
        write(out, "bad-item-size.vessa", firmware(work, [big_cert, leaf])[0])
        write(out, "bad-issuer.vessa", firmware(work, [inter, der(work, "leaf-other.pem")])[0])
        write(out, "bad-cn-utf8.vessa", firmware(work, [der(work, "inter-utf8.pem"),
                                                        der(work, "leaf-inter-utf8.pem")])[0])
        # The leaf's key parameters changed from NULL to an empty OCTET STRING, re-signed.
        ltbs, _ = split_cert(leaf)
        marker = bytes.fromhex("06092a864886f70d0101010500")
        assert marker in ltbs
        bad_tbs = ltbs.replace(marker, marker[:-2] + b"\x04\x00")
        write(out, "bad-key-params.vessa",
              firmware(work, [inter, resign(work, bad_tbs, os.path.join(work, "inter.key"))])[0])
        write(out, "bad-manifest-byte.vessa", firmware(work, [inter, leaf], flip="manifest")[0])
        write(out, "bad-signature-byte.vessa", firmware(work, [inter, leaf], flip="signature")[0])


if __name__ == "__main__":
    build(sys.argv[1])
