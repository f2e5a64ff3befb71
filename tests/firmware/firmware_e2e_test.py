"""The firmware update end to end: `tolvar -server` runs in a simulated device directory with
the firmware demo plug-in, which calls tolvar_update_device_firmware with a filled callback
table as the update plug-in does. What the boot-image writer stored is read back from the
device directory, through the daemon's own signed-image decoder (the plug-in's
"DemoFirmwareNode") and with `openssl asn1parse`."""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", ""), "tests/daemon"))
from tolvar_env import Device  # noqa: E402
from devdir import entry  # noqa: E402

BUILD = os.environ.get("ORVANE_BUILD_DIR", "")
PLUGIN = os.path.join(BUILD, "tests/firmware/tolvar_firmware_plugin.tolvar")
NONCE = bytes.fromhex("a1b2c3d4e5f60718")
# Every other updater off: this run is about the boot images.
OTHERS_OFF = {k: False for k in ("Gas Gauge", "IR MCU", "Baseband", "Brenn", "SWDHID", "TCON",
                                 "Sarn", "Tarvel", "SE", "ZUK", "USBC")}


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def ia5(s):
    return tlv(0x16, s.encode())


def vessa(kind, size):
    """A signed-image container (unsigned here: the writer does not verify) of one payload."""
    payload = tlv(0x30, ia5("VSXP") + ia5(kind) + ia5("1") + tlv(0x04, kind.encode()[:1] * size))
    return tlv(0x30, ia5("VSSA") + payload)


def vessa_sized(kind, total):
    for n in range(total, 0, -1):
        if len(vessa(kind, n)) == total:
            return vessa(kind, n)
    raise ValueError(total)


def split(node):
    """The DER elements stored one after another, and what follows them."""
    out, at = [], 0
    while at + 2 <= len(node) and node[at] == 0x30:
        first = node[at + 1]
        if first < 0x80:
            hdr, n = 2, first
        else:
            k = first & 0x7F
            hdr, n = 2 + k, int.from_bytes(node[at + 2:at + 2 + k], "big")
        out.append(node[at:at + hdr + n])
        at += hdr + n
    return out, node[at:]


def code(s):
    return int.from_bytes(s.encode(), "big")


def ordl(kind, payload):
    """An Ordl image: header, a TYPE tag and a DATA tag (little-endian words)."""
    def le(v):
        return v.to_bytes(4, "little")

    def tag(c, data):
        total = 12 + (len(data) + 15) // 16 * 16
        return le(code(c)) + le(total) + le(len(data)) + data + bytes(total - 12 - len(data))
    body = tag("TYPE", le(code(kind))) + tag("DATA", payload)
    return le(code("Ordl")) + le(20 + len(body)) + le(len(body)) + le(0) + le(code(kind)) + body


def asn1parse(data):
    with tempfile.NamedTemporaryFile(suffix=".der") as f:
        f.write(data)
        f.flush()
        return subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", f.name],
                              check=True, capture_output=True, text=True).stdout


class FirmwareTest(unittest.TestCase):
    def device(self, storage, chosen=None, ossel=False, plugins=()):
        d = Device(plugins=plugins)
        self.addCleanup(d.close)
        dev = d.devdir
        dev.install_file(PLUGIN, "/usr/libexec/tolvar/plugins/firmware.tolvar", mode=0o755)
        dev.chosen.update({"boot-nonce": NONCE})
        dev.chosen.update(chosen or {})
        for cls in storage:
            dev.add_entry(entry(cls))
        if ossel:
            dev.add_entry(entry("TavixOSSELManager"))
        dev.sysctl.update({"debug.VSKFW": 0, "debug.VSKBrum": 0})
        dev.write()
        for node in ("/dev/disk1", "/dev/disk2"):
            open(dev.host(node), "wb").close()
        return d

    def node(self, d, path):
        with open(d.devdir.host(path), "rb") as f:
            return f.read()

    def registry_props(self, d, cls):
        for e in d.devdir.read_registry()["entries"]:
            if e["class"] == cls:
                return e.get("properties", {})
        return {}

    def test_nvme_images_reencoded_with_the_boot_nonce(self):
        d = self.device(["TavixEmbeddedNVMeController"]).start(server_only=True)
        c = d.connect()
        images = [vessa("ibot", 600), vessa("dtre", 90), vessa("logo", 300)]
        r = c.request({"Request": "DemoFirmware", "Options": dict(OTHERS_OFF),
                       "Brum": vessa("illb", 200), "Images": images})
        self.assertEqual((r["Result"], r["Error"]), (True, ""))
        self.assertEqual(r["Progress"][0], "0:0")
        self.assertEqual(r["Progress"][-1], "0:100")
        # Our decoder, inside the daemon, reads the nonce back from every image.
        n = c.request({"Request": "DemoFirmwareNode", "Path": "/dev/disk1"})
        self.assertEqual(n["Nonces"], [NONCE] * 4)
        self.assertEqual(n["Rest"], b"\x00\x00")
        # openssl reads the same images independently.
        stored, rest = split(self.node(d, "/dev/disk1"))
        self.assertEqual(len(stored), 4)
        self.assertEqual(rest, b"\x00\x00")
        for image in stored:
            text = asn1parse(image)
            self.assertIn(":VSXR", text)
            self.assertIn(":BNCN", text)
            self.assertIn("[HEX DUMP]:" + NONCE.hex().upper(), text)
        self.assertIs(self.registry_props(d, "TavixEmbeddedNVMeController").get("fw-write-done"),
                      True)

    def test_storage_processor_padding_rows(self):
        d = self.device(["VSKStorage"]).start(server_only=True)
        c = d.connect()
        for total, padding in ((4094, 4096), (4000, 94)):
            with self.subTest(total=total):
                for node in ("/dev/disk1", "/dev/disk2"):
                    open(d.devdir.host(node), "wb").close()
                half = total // 2
                r = c.request({"Request": "DemoFirmware", "Options": dict(OTHERS_OFF),
                               "Brum": vessa_sized("illb", half),
                               "Images": {"Vorn": vessa_sized("ibot", total - half),
                                          "RestoreLogo": vessa("logo", 50)}})
                self.assertEqual((r["Result"], r["Error"]), (True, ""))
                boot, rest = split(self.node(d, "/dev/disk2"))
                self.assertEqual(len(boot), 2)
                self.assertEqual(rest, bytes(2 + padding))
                fw, rest = split(self.node(d, "/dev/disk1"))
                self.assertEqual(len(fw), 1)
                self.assertEqual(rest, b"\x00\x00")
                sysctl = d.devdir.read_sysctl()
                self.assertEqual((sysctl["debug.VSKFW"], sysctl["debug.VSKBrum"]), (1, 1))

    def test_ordl_nor_refuses_the_ticket_type_except_for_the_ticket(self):
        ticket = b"personalised ticket bytes"
        d = self.device(["TavixOrdlNORAccess"],
                        chosen={"root-ticket-hash": hashlib.sha1(ticket).digest()},
                        plugins=("demo.tolvar",)).start(server_only=True)
        c = d.connect()
        self.assertTrue(c.request({"Request": "DemoTicket", "Ticket": ticket})["Updated"])
        brum, fw = ordl("illb", b"\x01" * 10), ordl("ibot", b"\x02" * 20)
        r = c.request({"Request": "DemoFirmware", "Options": dict(OTHERS_OFF), "Brum": brum,
                       "Images": [fw]})
        self.assertEqual((r["Result"], r["Error"]), (True, ""))
        calls = open(d.devdir.host("/ordl-nor/calls.log")).read().split("\n")
        self.assertEqual([line.split()[:2] for line in calls if line],
                         [["0", "illb"], ["1", "SCAB"], ["1", "ibot"]])
        self.assertEqual(self.node(d, "/ordl-nor/boot.bin"), brum)
        # Progress: the ticket counts as the second of three.
        self.assertEqual(r["Progress"], ["0:0", "0:66", "0:100"])
        r = c.request({"Request": "DemoFirmware", "Options": dict(OTHERS_OFF), "Brum": brum,
                       "Images": [fw, ordl("SCAB", b"\x03")]})
        self.assertFalse(r["Result"])
        self.assertIn("error writing image", r["Error"])

    def test_spi_gets_first_stage_and_vorn_joined(self):
        d = self.device(["TavixEmbeddedSimpleSPINORFlasherDriver"]).start(server_only=True)
        c = d.connect()
        brum, vorn = vessa("illb", 120), vessa("ibot", 130)
        r = c.request({"Request": "DemoFirmware", "Options": dict(OTHERS_OFF), "Brum": brum,
                       "Images": {"Vorn": vorn}})
        self.assertEqual((r["Result"], r["Error"]), (True, ""))
        flash = self.registry_props(d, "TavixEmbeddedSimpleSPINORFlasherDriver")["FLASH"]
        parts, rest = split(flash)
        self.assertEqual((len(parts), rest), (2, b""))
        self.assertIn(":illb", asn1parse(parts[0]))
        self.assertIn(":ibot", asn1parse(parts[1]))
        self.assertIn("[HEX DUMP]:" + NONCE.hex().upper(), asn1parse(parts[1]))

    def test_coprocessor_image_and_tz0_size(self):
        d = self.device(["TavixEmbeddedNVMeController"], ossel=True)
        os.makedirs(d.devdir.host("/mnt2/usr/standalone/firmware"))
        d.start(server_only=True)
        c = d.connect()
        image = vessa("ossl", 3000)
        options = dict(OTHERS_OFF, **{"System Root": "/mnt2", "TZ0RequiredCapacity": 4194304})
        r = c.request({"Request": "DemoFirmware", "Options": options,
                       "Brum": vessa("illb", 20), "Images": [vessa("ibot", 20)], "OSSEL": image})
        self.assertEqual((r["Result"], r["Error"]), (True, ""))
        self.assertEqual(self.node(d, "/mnt2/usr/standalone/firmware/ossel-firmware.vessa"), image)
        self.assertEqual(d.nvram().get("com.tavix.System.tz0-size"), "4194304")


if __name__ == "__main__":
    import skipmain
    skipmain.main()