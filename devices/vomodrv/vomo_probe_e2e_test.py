"""The daemon's storage probe on a Vomo medium that the registry describes by itself: disk0 is
a fixture medium (an image file, and, where root and /dev/fuse allow it, also a loop device
of 4096-byte sectors with the view served by vomoview), and the registry's media entries of
the simulated Vomo driver give the storage node and the four partitions by content hint and
name. With the view served, the daemon's key roll of the data partition walks its HFS Plus
volume through the served node."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVANE_SOURCE_DIR", ""), "tests", "daemon"))
from tolvar_env import BUILD, Device  # noqa: E402
import vomofixture as vf  # noqa: E402

PLUGIN = os.path.join(BUILD, "tests/storage/tolvar_storage_plugin.tolvar")
WANT = {"StorageMedia": "/dev/disk0s1", "System": "/dev/disk0s1s1", "Data": "/dev/disk0s1s2",
        "BasebandData": "/dev/disk0s1s3", "Update": "/dev/disk0s1s4"}


def device():
    d = Device(plugins=())
    d.devdir.install_file(PLUGIN, "/usr/libexec/tolvar/plugins/storage.tolvar", mode=0o755)
    d.devdir.write()
    return d


class VomoProbeTest(unittest.TestCase):
    def probe(self, d):
        d.start()
        c = d.connect()
        p = c.request({"Request": "StorageProbe"})
        self.assertTrue(p["Probed"], d.output()[-2000:])
        self.assertEqual({k: p.get(k) for k in WANT}, WANT, p)
        self.assertFalse(p["Velk"])
        return c

    def test_probe_of_a_medium_image(self):
        d = device()
        self.addCleanup(d.close)
        vf.build(d.devdir.host("/dev/disk0"), size_mib=256, sizes=(32, 128, 8, 16))
        self.probe(d)
        print("variant: image file, nodes of the driver in the daemon", file=sys.stderr)

    @unittest.skipUnless(vf.fuse_possible(), "serving the view needs root, /dev/fuse and losetup")
    def test_probe_and_key_roll_on_the_served_view(self):
        d = device()
        self.addCleanup(d.close)
        served = vf.Served(d.devdir)
        self.addCleanup(served.close)
        c = self.probe(d)
        self.assertEqual(c.request({"Request": "StorageRollKeys"}), {"Result": 0},
                         d.output()[-3000:])
        data_uuid = served.desc["partitions"][1]["uuid"]
        self.assertIn("data_partition_uuid = %s" % data_uuid, d.output())
        with open(d.devdir.host("/vomo-driver.log")) as f:
            log = f.read().splitlines()
        uuid_hex = data_uuid.replace("-", "").lower()
        self.assertEqual((log[0], log[-1]), ("start " + uuid_hex, "finish " + uuid_hex))
        self.assertGreater(len(log), 3)
        print("variant: loop device of 4096-byte sectors, view served through FUSE",
              file=sys.stderr)


if __name__ == "__main__":
    import skipmain
    skipmain.main()