"""Registry entries of a simulated sensor co-processor (devices/buttons/zelo_device.h) with
canned replies for the button tool, and independent renderings of what the tool prints."""
import struct

from devdir import entry


def stats_record(click_word=7):
    rec = bytearray(282)
    struct.pack_into("<QQQQ", rec, 0, 1000, 9000, 1500, 42)
    for n in range(3):
        struct.pack_into("<QQ", rec, 88 + 16 * n, 2000 + n, 3000 + n)
        struct.pack_into("<QQ", rec, 136 + 16 * n, 2100 + n, 3100 + n)
        struct.pack_into("<QQ", rec, 184 + 16 * n, 100 + n, 200 + n)
    struct.pack_into("<I", rec, 233, click_word)
    struct.pack_into("<QII", rec, 266, 500, 3, 4)   # second scan before finger-on: wraps
    return bytes(rec)


def asset_table():
    t = bytearray(1200)
    for i in range(48):
        struct.pack_into("<BiQQi", t, i * 25, i % 2, 0x18000 if i == 30 else i * 0x10000,
                         i, 1000 + i, i - 5)
    return bytes(t)


def profile_record(header, seq, ts, payload=b""):
    return struct.pack("<IIQ", header, seq, ts) + payload.ljust(32, b"\0")


def interface(name, sid, replies=None, results=None, children=None, extra=None):
    props = {"service_id": sid, "replies": replies or {}}
    if results:
        props["results"] = results
    if extra:
        props.update(extra)
    return entry("TavixZeloInterface", name=name, properties=props, children=children)


def coprocessor(scan_d0=b"\x01\x02\x03", fail=None, hid_fail=None, queue=None):
    """Top-level entries: button, speaker, qov and profile services and the HID device.
    fail maps (service, command) to a forced result code."""
    fail = fail or {}

    def res(svc):
        return {f"0x{c:x}": code for (s, c), code in fail.items() if s == svc}

    recs = profile_record(0x00020100 | 3, 1, 77, struct.pack("<6I", 255, 1, 2, 3, 4, 5))
    recs += profile_record(0x01010106, 2, 78)
    client = entry("TavixZeloUserClient", name="ProfilerClient",
                   properties={"method-replies": {"9": [profile_record(0x08000106, 9, 99)]},
                               "queue": queue or []})
    reports = {f"0x{i:x}": bytes(range(i & 0x1f, (i & 0x1f) + 20)) for i in
               (0xE0, 0xB4, 0xE1, 0xE2, 0xE3, 0xE4)}
    hid_props = {"LocationID": 12, "feature-reports": reports}
    if hid_fail:
        hid_props["report-results"] = hid_fail
    return [
        interface("IMBRA_imbra-button", 12,
                  {"0xd7": stats_record(), "0xd0": scan_d0, "0xd1": b"button d1 text\x00\x01",
                   "0xd8": asset_table()}, res("imbra-button")),
        interface("IMBRA_btmspk", 13, {"0xd0": b"\x10" * 18}, res("btmspk")),
        interface("qov", 14, {"0xd0": b"Q"}, res("qov")),
        interface("IMBRA_profile", 15, {"0xd1": [recs + b"\0\0\0\0"]}, res("profile"),
                  children=[client]),
        entry("TavixZeloHIDDevice", name="ZeloHID", superclasses=["RgHIDDevice"],
              properties=hid_props),
    ]


def hex_dump(data, label=None):
    out = []
    for off in range(0, len(data), 16):
        run = data[off:off + 16]
        line = (label + " " if label else "") + "%08x: " % off
        for i in range(16):
            line += "%02x " % run[i] if i < len(run) else "   "
            if i == 7:
                line += " "
        line += " | "
        for i, b in enumerate(run):
            line += chr(b) if 33 <= b <= 126 else "."
            if i == 7:
                line += " "
        out.append(line)
    return out
