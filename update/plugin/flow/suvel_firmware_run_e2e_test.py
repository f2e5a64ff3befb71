"""The firmware task of suvel.tolvar in whole runs inside tolvar (suvel_devices.py: container
storage on a disk image file with the velkattach stand-in, the real velkverify, the daemon's
own updaters over the simulated storage and baseband of tests/firmware), with a delta update
whose assets install the new tree (tests/support/suvelpkg --apply):

FactoryData: the device has sealing-map entries (/kwelm.plist) and the ticket carries the
trust object's digest: the update's temporary store replaces the system volume's
factory-data directory and the trust object is stored in it; without the entries the
directory is not touched.

Volumes: the baseband asking for the data volume with a baseband data size of 0 needs no
baseband data volume; a needed baseband data volume that does not exist stops the run at
the storage rows (1010), before the firmware task.

Progress: the updaters' operations as the callback sees them, each of 0 to 5 recording its
point once however often it is reported, and the secure element's operation 6 none."""
import hashlib
import os
import plistlib
import plistxml
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from suvel_devices import CONTAINER_VOLUMES, SuvelDevice, breadcrumbs  # noqa: E402

OLD = {"System/Library/a.txt": b"old a\n", "usr/bin/tool": b"tool\n"}
NEW = {"System/Library/a.txt": b"new a\n", "System/Library/b.txt": b"added b\n",
       "usr/bin/tool": b"tool\n"}
FACTORY = "/mnt1/System/Library/Caches/com.tavix.factorydata"
TRUST_OBJECT = b"the trust object of this update\n" * 8


def failures(out):
    return re.findall(r"CHECKPOINT FAILURE:\(FAILURE:(\d+)\) SUVEL:\[0x[0-9A-F]+\] (\S+)", out)


def ecid(dev):
    return int.from_bytes(dev.chosen["unique-chip-id"], "little")


def write_plist(dev, path, value):
    with open(dev.host(path), "wb") as f:
        plistxml.dump(value, f)


class Whole(unittest.TestCase):
    def run_update(self, volumes=CONTAINER_VOLUMES, arrange=None, **update):
        sys.stderr.write("container device: velkattach stand-in, disk image file\n")
        d = SuvelDevice()
        self.addCleanup(d.close)
        d.add_container(volumes=volumes, real_attach=False)
        self.dev = d.devdir
        if "factory_data" in update:
            # The store is sealed to this device.
            update["factory_data"] = dict(update["factory_data"], ecid=ecid(d.devdir))
        d.add_update(old=OLD, new=NEW, firmware=True, apply={"info_ints": {}}, **update)
        if arrange:
            arrange(d.devdir)
        rc, out = d.run(timeout=600)
        return d, rc, out

    def succeeded(self, d, rc, out):
        self.assertEqual(failures(out), [], out[-4000:])
        self.assertEqual(rc, 0, out[-4000:])
        self.assertEqual(d.nvram().get("ota-result"), "success")
        with open(d.devdir.host("/mnt1/System/Library/b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"added b\n")


class FactoryData(Whole):
    def test_store_replaces_the_directory_and_holds_the_trust_object(self):
        records = {"cls1": {"one": b"sealed record\n"}}

        def arrange(dev):
            write_plist(dev, "/kwelm.plist", {"SealingMap": {str(ecid(dev)): ["cls1"]}})
            # The system volume's factory data before the update: replaced whole.
            os.makedirs(dev.host(FACTORY), exist_ok=True)
            with open(dev.host(FACTORY + "/old-record"), "wb") as f:
                f.write(b"old factory data\n")

        d, rc, out = self.run_update(arrange=arrange, factory_data={
            "trust_object": TRUST_OBJECT, "records": records})
        self.succeeded(d, rc, out)
        self.assertNotIn("Kwelm is not supported", out)
        self.assertNotIn("Failed to migrate Kwelm data", out)
        top = d.devdir.host(FACTORY)
        self.assertEqual(sorted(os.listdir(top)), ["kwelm-store.plist"])
        self.assertEqual([n for n in os.listdir(os.path.dirname(top))
                          if n.startswith("com.tavix.factorydata")], ["com.tavix.factorydata"])
        with open(os.path.join(top, "kwelm-store.plist"), "rb") as f:
            store = plistlib.load(f)
        self.assertEqual(store["Format"], "KWS1")
        self.assertEqual(store["ECID"], ecid(d.devdir))
        self.assertEqual(store["TrustObjectDigest"], hashlib.sha384(TRUST_OBJECT).digest())
        self.assertEqual(store["Records"]["cls1"]["one"]["Data"], b"sealed record\n")
        self.assertEqual(store["Records"]["trustobject"]["current"],
                         {"Data": TRUST_OBJECT, "Signed": False})

    def test_without_sealing_map_entries_nothing_is_touched(self):
        def arrange(dev):
            os.makedirs(dev.host(FACTORY), exist_ok=True)
            with open(dev.host(FACTORY + "/old-record"), "wb") as f:
                f.write(b"old factory data\n")

        d, rc, out = self.run_update(arrange=arrange, factory_data={})
        self.succeeded(d, rc, out)
        self.assertIn("Kwelm is not supported.", out)
        self.assertEqual(os.listdir(d.devdir.host(FACTORY)), ["old-record"])


# A container without the baseband data volume (its node stays empty).
NO_BASEBAND_VOLUME = tuple(v for v in CONTAINER_VOLUMES if v != "Baseband Data")


def baseband_requirements(size):
    """The simulated baseband asks for the data volume and a baseband data volume of `size`
    bytes (0: none)."""
    def arrange(dev):
        write_plist(dev, "/baseband.plist", {"RequireDataPartitionMount": True,
                                             "RequiredRemoteFSPartitionSize": size})
    return arrange


class Volumes(Whole):
    def test_data_volume_with_baseband_size_0_needs_no_baseband_volume(self):
        d, rc, out = self.run_update(volumes=NO_BASEBAND_VOLUME, arrange=baseband_requirements(0))
        self.succeeded(d, rc, out)
        self.assertIn("exec CopyPartitionMountRequirements", self.read(d, "/baseband.log"))
        self.assertIn("stage 2 of 2", self.read(d, "/baseband.log"))
        self.assertNotIn("Not all partitions required for firmware update are mounted", out)

    def test_needed_baseband_volume_missing_stops_before_the_firmware_task(self):
        # The firmware task's own check of the needed volumes' nodes (1078) is not reached:
        # the storage rows asked the same question first and stop at 0x51b.
        d, rc, out = self.run_update(volumes=NO_BASEBAND_VOLUME,
                                     arrange=baseband_requirements(4096))
        self.assertEqual(failures(out), [("1010", "update_required_baseband")], out[-4000:])
        self.assertIn("baseband data filesystem is required but does not exist", out)
        self.assertNotIn("dispatch_firmware_update", out)
        self.assertNotEqual(d.nvram().get("ota-result"), "success")
        self.assertEqual(rc, 1)  # the handler's result 2

    def read(self, d, path):
        with open(d.devdir.host(path), "rb") as f:
            return f.read().decode(errors="replace")


class Progress(Whole):
    def test_each_operation_records_its_point_once(self):
        # With the Brenn controller the secure element's updater runs too (operation 6).
        def arrange(dev):
            from devdir import entry
            dev.add_entry(entry("TavixBrennControl"))
            dev.write()

        d, rc, out = self.run_update(arrange=arrange)
        self.succeeded(d, rc, out)
        lines = re.findall(r"firmware_update_progress\(\d+\): (?:operation (\d+) progress"
                           r"|Recording trace point (\d+))", out)
        ops = [int(o) for o, _ in lines if o]
        self.assertEqual(ops.count(0), 2, ops)  # the boot images: start and end
        self.assertIn(6, ops)
        recorded = [int(p) for _, p in lines if p]
        firsts = []
        for op in ops:
            if op not in firsts:
                firsts.append(op)
        # One point per new operation of 0 to 5, in the order they came; none for 6.
        self.assertEqual(recorded, [27 + op for op in firsts if op <= 5])
        crumbs = breadcrumbs(d.nvram())
        for op in firsts:
            if op <= 5:
                self.assertEqual(crumbs.count(27 + op), 1, crumbs)


if __name__ == "__main__":
    import skipmain
    skipmain.main()