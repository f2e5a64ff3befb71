#!/usr/bin/env bash
# Firmware update: the restore daemon runs on a simulated device and a plug-in calls its
# firmware update as the update plug-in does. The boot images land on the NVMe firmware
# node re-encoded with the device's boot nonce (openssl reads them back); on a
# storage-processor device the boot block is padded to 4096; the older NOR takes the boot
# ticket but refuses a firmware image of the ticket's type.
# $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
export PYTHONPATH="$src/tests/support:$src/tests/daemon:$src/tests/firmware"
export ORVANE_BUILD_DIR="$build" ORVANE_SOURCE_DIR="$src"
python3 - <<'PY'
import hashlib
import firmware_e2e_test as fw

OFF = fw.OTHERS_OFF


def device(storage, **kw):
    t = fw.FirmwareTest()
    d = t.device(storage, **kw).start(server_only=True)
    return t, d, d.connect()


print("-- NVMe: first stage + three images, boot-nonce %s" % fw.NONCE.hex())
t, d, c = device(["TavixEmbeddedNVMeController"])
r = c.request({"Request": "DemoFirmware", "Options": dict(OFF), "Brum": fw.vessa("illb", 200),
               "Images": [fw.vessa("ibot", 600), fw.vessa("dtre", 90), fw.vessa("logo", 300)]})
print("   result %s, progress %s" % (r["Result"], " ".join(r["Progress"])))
stored, rest = fw.split(t.node(d, "/dev/disk1"))
print("   /dev/disk1: %d images (%s bytes), then %s" %
      (len(stored), "+".join(str(len(s)) for s in stored), rest.hex()))
n = c.request({"Request": "DemoFirmwareNode", "Path": "/dev/disk1"})
print("   the daemon's decoder reads BNCN: %s" % ", ".join(x.hex() for x in n["Nonces"]))
print("   $ openssl asn1parse (first image, restore-info section)")
lines = fw.asn1parse(stored[0]).splitlines()
start = next(i for i, line in enumerate(lines) if ":VSXR" in line) - 2
for line in lines[start:]:
    print("     " + line.strip())
print("   registry fw-write-done = %s" %
      t.registry_props(d, "TavixEmbeddedNVMeController").get("fw-write-done"))
d.close()

print("-- storage processor: boot images of 4094 bytes on /dev/disk2")
t, d, c = device(["VSKStorage"])
r = c.request({"Request": "DemoFirmware", "Options": dict(OFF),
               "Brum": fw.vessa_sized("illb", 2047),
               "Images": {"Vorn": fw.vessa_sized("ibot", 2047), "RestoreLogo": fw.vessa("logo", 50)}})
boot, rest = fw.split(t.node(d, "/dev/disk2"))
print("   result %s; /dev/disk2: %d images, then %d zero bytes (2 end of contents + %d padding)"
      % (r["Result"], len(boot), len(rest), len(rest) - 2))
s = d.devdir.read_sysctl()
print("   debug.VSKFW=%d debug.VSKBrum=%d" % (s["debug.VSKFW"], s["debug.VSKBrum"]))
d.close()

print("-- older NOR: the ticket goes out as a SCAB image, a SCAB firmware image is refused")
ticket = b"personalised ticket bytes"
t, d, c = device(["TavixOrdlNORAccess"], chosen={"root-ticket-hash": hashlib.sha1(ticket).digest()},
                 plugins=("demo.tolvar",))
c.request({"Request": "DemoTicket", "Ticket": ticket})
r = c.request({"Request": "DemoFirmware", "Options": dict(OFF), "Brum": fw.ordl("illb", b"\1" * 10),
               "Images": [fw.ordl("ibot", b"\2" * 20)]})
print("   result %s; the NOR's calls:" % r["Result"])
for line in open(d.devdir.host("/ordl-nor/calls.log")):
    print("     selector %s type %s, %s bytes" % tuple(line.split()))
r = c.request({"Request": "DemoFirmware", "Options": dict(OFF), "Brum": fw.ordl("illb", b"\1" * 10),
               "Images": [fw.ordl("SCAB", b"\3")]})
print("   with a SCAB firmware image: result %s, %s" % (r["Result"], r["Error"]))
d.close()
PY
