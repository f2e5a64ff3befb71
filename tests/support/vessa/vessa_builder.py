#!/usr/bin/python3
"""Builds signed-image fixtures: hand-built DER, certificates and signatures from openssl.

    vessa_builder.py OUTDIR [--trust-object FILE]

With --trust-object the manifest's body also holds the trust object's digest: an "rfta"
object whose "DGST" is the SHA-384 of FILE (the update's factory-data migration binds its
store to it). Writes into OUTDIR:
  root.der                 trust anchor (self-signed CA certificate, DER)
  other-root.der           another self-signed certificate of the same name
  manifest.der             signed manifest: root -> intermediate -> leaf chain, body signed
                           with SHA-384 by the leaf key; the leaf carries the certificate
                           properties extension (CERT_PROPERTIES_OID)
  image.der                container {payload, [0] manifest, [1] restore info}
  body-changed.der         manifest.der with one byte of the body changed after signing
  wrong-leaf.der           manifest whose chain ends in a leaf with another key
  certprop-differs.der     leaf demanding CHIP = 0x8011 while the manifest holds 0x8010
  certprop-missing.der     leaf demanding [0] (present) for ABSN, which the manifest lacks
  bad-*.der                damaged containers and manifests for the decode table
  manifest.sha384          hex digest of manifest.der
Every file is written atomically enough for a test (write then rename).
"""
import hashlib
import os
import subprocess
import sys
import tempfile

CERT_PROPERTIES_OID = "2.25.205835491386716312931474826437650733061"
OBJECT = "SYSB"


def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(ident, content):
    return ident + length(len(content)) + content


def high_ident(first, number):
    groups = []
    while True:
        groups.append(number & 0x7F)
        number >>= 7
        if number == 0:
            break
    groups.reverse()
    return bytes([first | 0x1F]) + bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def seq(*items):
    return tlv(b"\x30", b"".join(items))


def set_(*items):
    return tlv(b"\x31", b"".join(items))


def ia5(s):
    return tlv(b"\x16", s.encode() if isinstance(s, str) else s)


def octets(b):
    return tlv(b"\x04", b)


def integer(v):
    b = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")
    return tlv(b"\x02", b)


def boolean(v):
    return tlv(b"\x01", b"\xff" if v else b"\x00")


def ctx(n, content):
    return tlv(bytes([0xA0 | n]), content)


def code(s):
    return int.from_bytes(s.encode(), "big")


def prop(name, value, tag_name=None, extra=b""):
    """A property: [PRIVATE n] SEQUENCE { IA5String name; value }."""
    return tlv(high_ident(0xE0, code(tag_name or name)), seq(ia5(name), value, extra))


def manifest_body(manp, objects):
    return set_(prop("MANB", set_(prop("MANP", set_(*manp)), *objects)))


def default_body(trust_object=None):
    manp = [prop("CHIP", integer(0x8010)), prop("ECID", integer(0x1122334455)),
            prop("PROD", boolean(True)), prop("BMHS", octets(bytes(range(48)))),
            prop("SRVN", ia5("release"))]
    obj = prop(OBJECT, set_(prop("DGST", octets(b"\x11" * 48)), prop("EPRO", boolean(True))))
    other = prop("OTHR", set_(prop("DGST", octets(b"\x22" * 48))))
    objects = [obj, other]
    if trust_object is not None:
        objects.append(prop("rfta", set_(prop("DGST", octets(hashlib.sha384(trust_object)
                                                             .digest())),
                                         prop("EPRO", boolean(True)))))
    return manifest_body(manp, objects)


def manifest(body, signature, certs, version=0):
    return seq(ia5("VSXM"), integer(version), body, octets(signature), seq(*certs))


def payload(data, ptype="SYSB", type_string="VSXP", keybag=None, compression=None):
    parts = [ia5(type_string), ia5(ptype), ia5("1.0"), octets(data)]
    if keybag is not None:
        parts.append(octets(keybag))
    if compression is not None:
        parts.append(seq(integer(compression[0]), integer(compression[1])))
    return seq(*parts)


def restore_info():
    return seq(ia5("VSXR"), set_(prop("RNON", octets(b"\x5a" * 8)), prop("RNUM", integer(7))))


def container(pl, mf=None, ri=None):
    parts = [ia5("VSSA"), pl]
    if mf is not None:
        parts.append(ctx(0, mf))
    if ri is not None:
        parts.append(ctx(1, ri))
    return seq(*parts)


def run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_pki(work, leaves):
    """root -> intermediate -> each leaf (name, key name, certificate-properties DER)."""
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out",
        "root.pem", "-days", "3650", "-subj", "/CN=Test Root", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        cwd=work)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
        "-subj", "/CN=Test Intermediate", cwd=work)
    with open(os.path.join(work, "ca.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n")
    run("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key",
        "-CAcreateserial", "-out", "inter.pem", "-days", "3650", "-extfile", "ca.ext", cwd=work)
    for name, key, props in leaves:
        if not os.path.exists(os.path.join(work, key)):
            run("genrsa", "-out", key, "2048", cwd=work)
        run("req", "-new", "-key", key, "-out", name + ".csr", "-subj", "/CN=" + name, cwd=work)
        with open(os.path.join(work, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            f.write("%s=DER:%s\n" % (CERT_PROPERTIES_OID, props.hex(":")))
        run("x509", "-req", "-in", name + ".csr", "-CA", "inter.pem", "-CAkey", "inter.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "3650", "-extfile",
            name + ".ext", cwd=work)


def der_of(work, pem):
    out = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], cwd=work,
                         check=True, capture_output=True).stdout
    return out


def sign(work, key, data):
    path = os.path.join(work, "tbs.bin")
    with open(path, "wb") as f:
        f.write(data)
    return subprocess.run(["openssl", "dgst", "-sha384", "-sign", key, "tbs.bin"], cwd=work,
                          check=True, capture_output=True).stdout


def cert_props(manp_demands, objp_demands):
    return set_(prop("MANP", set_(*manp_demands)), prop("OBJP", set_(*objp_demands)))


def write(out, name, data):
    tmp = os.path.join(out, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(out, name))


def main():
    out = sys.argv[1]
    trust_object = None
    if "--trust-object" in sys.argv[2:]:
        with open(sys.argv[sys.argv.index("--trust-object") + 1], "rb") as f:
            trust_object = f.read()
    os.makedirs(out, exist_ok=True)
    ok_props = cert_props([prop("CHIP", integer(0x8010)), prop("ECID", ctx(1, b"")),
                           prop("PROD", ctx(0, b""))],
                          [prop("EPRO", boolean(True)), prop("DGST", ctx(0, b""))])
    differs = cert_props([prop("CHIP", integer(0x8011))], [])
    missing = cert_props([prop("ABSN", ctx(0, b""))], [])
    with tempfile.TemporaryDirectory() as work:
        make_pki(work, [("leaf", "leaf.key", ok_props), ("differs", "leaf.key", differs),
                        ("missing", "leaf.key", missing), ("other", "other.key", ok_props)])
        inter = der_of(work, "inter.pem")
        write(out, "root.der", der_of(work, "root.pem"))
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-root.key",
            "-out", "other-root.pem", "-days", "3650", "-subj", "/CN=Test Root", cwd=work)
        write(out, "other-root.der", der_of(work, "other-root.pem"))
        body = default_body(trust_object)
        sig = sign(work, "leaf.key", body)
        good = manifest(body, sig, [der_of(work, "leaf.pem"), inter])
        write(out, "manifest.der", good)
        write(out, "manifest.sha384", hashlib.sha384(good).hexdigest().encode())
        changed = bytearray(body)
        changed[-1] ^= 0x01
        write(out, "body-changed.der",
              manifest(bytes(changed), sig, [der_of(work, "leaf.pem"), inter]))
        write(out, "wrong-leaf.der", manifest(body, sig, [der_of(work, "other.pem"), inter]))
        write(out, "certprop-differs.der",
              manifest(body, sig, [der_of(work, "differs.pem"), inter]))
        write(out, "certprop-missing.der",
              manifest(body, sig, [der_of(work, "missing.pem"), inter]))

        data = bytes(range(256)) * 4
        pl = payload(data, keybag=b"\x01\x02", compression=(1, 4096))
        write(out, "image.der", container(pl, good, restore_info()))
        write(out, "image-payload-only.der", container(payload(data)))

        # Damaged forms for the decode table.
        img = container(pl, good, restore_info())
        write(out, "bad-short-length.der", img + b"\x00")
        write(out, "bad-manifest-version.der",
              container(pl, manifest(body, sig, [inter], version=1)))
        write(out, "bad-compression.der", container(payload(data, compression=(2, 1))))
        write(out, "bad-payload-type.der", container(payload(data, type_string="VSXQ")))
        write(out, "bad-container-type.der", seq(ia5("VSSB"), pl))
        write(out, "bad-manifest-trailing.der", good + b"\x00")
        mis = manifest_body([prop("CHIP", integer(1), tag_name="CHIQ")], [])
        write(out, "bad-property-code.der", manifest(mis, sig, [inter]))
        third = manifest_body([prop("CHIP", integer(1), extra=integer(2))], [])
        write(out, "bad-property-third.der", manifest(third, sig, [inter]))


if __name__ == "__main__":
    main()
