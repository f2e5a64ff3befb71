#!/usr/bin/python3
"""imgattach end to end: RAM disks and raw images on real loop devices in a device
directory, the registry media the daemon looks for, eject, and the usage errors."""
import hmac
import os
import plistlib
import subprocess
import time
import unittest

from devdir import DeviceDir

LOOP = os.path.exists("/dev/loop-control") and os.access("/dev/loop-control", os.W_OK) \
    and os.geteuid() == 0


ENCRYPT = os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""),
                       "tests/support/imgfixture/img_encrypt")
MKIMAGE = os.path.join(os.environ.get("ORVANE_BUILD_DIR", ""),
                       "tests/support/imgfixture/img_mkimage")


def run(dev, *args, stdin=None):
    r = subprocess.run([dev.host("/usr/sbin/imgattach")] + list(args), env=dev.env(),
                       capture_output=True, text=True, input=stdin, timeout=60)
    return r.returncode, r.stdout, r.stderr


def make_encrypted(dev, plain, keys, name="/enc.img"):
    """Enciphers `plain` with the data keys `keys` (hex72) under a passphrase, both handed to
    the fixture builder in files, never on a command line."""
    with open(dev.host("/keys.hex"), "w") as f:
        f.write(keys + "\n")
    with open(dev.host("/pass.txt"), "w") as f:
        f.write("fixture passphrase\n")
    subprocess.run([ENCRYPT, "--iterations", "1000", "--keys-file", dev.host("/keys.hex"),
                    "--passphrase-file", dev.host("/pass.txt"), plain, dev.host(name)],
                   check=True)
    os.remove(dev.host("/keys.hex"))


def write_gpt_disk(path):
    """A 4 MiB disk with a GPT of one basic-data partition, written by sfdisk."""
    with open(path, "wb") as f:
        f.truncate(4 << 20)
    subprocess.run(["sfdisk", "-q", path], check=True, capture_output=True, text=True,
                   input="label: gpt\nstart=2048, size=2048, "
                         "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")


def losetup_list():
    return subprocess.run(["losetup", "-l", "-n", "-O", "NAME"], capture_output=True,
                          text=True).stdout.split()


def loop_backed_by(loop, backing):
    """Whether `loop` is still set up over a file whose name contains `backing`. Other work
    on the machine may take the same loop device as soon as it is freed, so a freed loop
    device is told by its backing file, not by its name."""
    out = subprocess.run(["losetup", "-l", "-n", "-O", "NAME,BACK-FILE"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0] == loop and backing in parts[1]:
            return True
    return False


def keeper_running(dev):
    """Whether a keeper of this device directory's attached copies is alive (a process of
    imgattach whose environment names the device directory)."""
    mark = ("ORVANE_ROOT=" + dev.root).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "imgattach":
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if mark in env:
            return True
    return False


class Usage(unittest.TestCase):
    def test_usage_errors_and_statuses(self):
        with DeviceDir() as dev:
            dev.write()
            cases = [
                ([], 1, "imgattach: no image specified"),
                (["-nomount"], 1, "no image specified"),
                (["a", "b"], 1, "only one image may be specified"),
                (["-drivekey", "=x", "a"], 1, "unable to process -drivekey parameter \"=x\""),
                (["-encryption", "a" * 71, "a"], 1, "must be 72 ASCII chars"),
                (["-encryption", "x" * 72, "a"], 1, "improper encryption-key portion of string"),
                (["-shadow", "a"], 1, "-shadow option not supported"),
                (["-zzz"], 1, "unknown option \"-zzz\""),
                (["-help"], 0, "Usage:\timgattach [options] <image>"),
                (["-e", "disk1"], 0xC2, "eject requires input of the form /dev/diskX"),
                (["-e", "/dev/disk77"], 0xF0, "eject failed: error 0xe00002f0"),
            ]
            for args, status, msg in cases:
                with self.subTest(args):
                    rc, out, err = run(dev, *args)
                    self.assertEqual(rc, status, out + err)
                    self.assertIn(msg, err)
            # A key given on the command line or standard input is never echoed.
            key = "0123456789abcdef" * 4 + "01234567"
            rc, out, err = run(dev, "-encryption", "-", "-shadow", "x", stdin=key + "\n")
            self.assertNotIn(key[:16], out + err)

    def test_eject_refuses_devices_the_controller_did_not_make(self):
        with DeviceDir() as dev:
            dev.write()
            os.symlink("/dev/null", dev.host("/dev/disk9"))
            rc, _, err = run(dev, "-e", "/dev/disk9")
            self.assertEqual(rc, 5)
            self.assertIn("could not eject /dev/disk9", err)
            with open(dev.host("/dev/disk8"), "w"):
                pass
            rc, _, err = run(dev, "-e", "/dev/disk8")
            self.assertIn("doesn't appear to be a device node", err)
            self.assertEqual(rc, 0xC2)


@unittest.skipUnless(LOOP, "loop devices are not available here (needs root and /dev/loop-control)")
class LoopDisks(unittest.TestCase):
    def test_ram_disk_attach_use_and_eject(self):
        with DeviceDir() as dev:
            dev.write()
            rc, out, err = run(dev, "-nomount", "ram://5120")
            self.assertEqual(rc, 0, err)
            lines = out.splitlines()
            self.assertEqual(len(lines), 1)
            disk = lines[0].split("\t")[0].strip()
            self.assertEqual(lines[0], "%-20s\t%-31s\t" % (disk, " "))
            loop = os.readlink(dev.host(disk))
            try:
                size = subprocess.run(["blockdev", "--getsize64", loop], capture_output=True,
                                      text=True, check=True).stdout.strip()
                self.assertEqual(size, "2621440")
                lsblk = subprocess.run(["lsblk", "-b", "-n", "-o", "SIZE", loop],
                                       capture_output=True, text=True).stdout.strip()
                if lsblk:
                    self.assertEqual(lsblk, "2621440")
                with open(loop, "r+b") as f:
                    self.assertEqual(f.read(2621440), b"\0" * 2621440)
                    f.seek(4096)
                    f.write(b"kept" * 1024)
                    f.flush()
                    os.fsync(f.fileno())
                with open(loop, "rb") as f:
                    f.seek(4096)
                    self.assertEqual(f.read(4096), b"kept" * 1024)
                # The daemon finds the disk below the RAM backing store.
                with open(dev.host("/registry.plist"), "rb") as f:
                    reg = plistlib.load(f)
                stores = [e for e in reg["entries"] if e["class"] == "KDIRAMBackingStore"]
                self.assertEqual(len(stores), 1)
                self.assertEqual(stores[0]["children"][0]["properties"]["BSD Name"],
                                 disk[len("/dev/"):])
                self.assertIn(loop, losetup_list())
                self.assertTrue(loop_backed_by(loop, "imgattach-ram"))
            finally:
                rc, out, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, "%s ejected successfully.\n" % disk)
            self.assertFalse(loop_backed_by(loop, "imgattach-ram"))
            self.assertFalse(os.path.lexists(dev.host(disk)))
            with open(dev.host("/registry.plist"), "rb") as f:
                reg = plistlib.load(f)
            self.assertFalse([e for e in reg["entries"] if e["class"] == "KDIRAMBackingStore"])

    def test_raw_image_by_path_reads_back(self):
        with DeviceDir() as dev:
            dev.write()
            data = os.urandom(1 << 20)
            with open(dev.host("/raw.img"), "wb") as f:
                f.write(data)
            rc, out, err = run(dev, "/raw.img")
            self.assertEqual(rc, 0, err)
            disk = out.split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            try:
                self.assertEqual(subprocess.run(["cmp", loop, dev.host("/raw.img")]).returncode, 0)
                self.assertTrue(loop_backed_by(loop, dev.host("/raw.img")))
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            self.assertFalse(loop_backed_by(loop, dev.host("/raw.img")))

    def test_eject_waits_for_another_reader_to_let_go(self):
        # Another process (a device-event probe, say) still has the loop device open when
        # the eject comes: the kernel clears it only at that reader's last close, and the
        # eject reports success only once the image is free.
        with DeviceDir() as dev:
            dev.write()
            with open(dev.host("/held.img"), "wb") as f:
                f.write(os.urandom(1 << 20))
            rc, out, err = run(dev, "/held.img")
            self.assertEqual(rc, 0, err)
            disk = out.split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            holder = subprocess.Popen(["sh", "-c", "exec 3<\"$1\"; echo held; sleep 1", "sh",
                                       loop], stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(holder.stdout.readline(), "held\n")
                rc, out, err = run(dev, "-e", disk)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, "%s ejected successfully.\n" % disk)
                self.assertFalse(loop_backed_by(loop, dev.host("/held.img")))
            finally:
                holder.wait(timeout=60)
                holder.stdout.close()

    def test_partitioned_image_lists_its_partitions(self):
        # The whole disk with its scheme, then each partition with its type (sfdisk writes
        # the map: an independent writer).
        with DeviceDir() as dev:
            dev.write()
            write_gpt_disk(dev.host("/gpt.img"))
            rc, out, err = run(dev, "-nomount", "/gpt.img")
            self.assertEqual(rc, 0, err)
            lines = out.splitlines()
            disk = lines[0].split("\t")[0].strip()
            try:
                self.assertEqual(lines, ["%-20s\t%-31s\t" % (disk, "GUID_partition_scheme"),
                                         "%-20s\t%-31s\t" % (disk + "s1", "Microsoft Basic Data")])
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)

    def assert_nothing_attached(self, dev, image):
        self.assertEqual(subprocess.run(["losetup", "-j", dev.host(image)],
                                        capture_output=True, text=True).stdout, "")
        self.assertFalse([n for n in os.listdir(dev.host("/dev")) if n.startswith("disk")])
        with open(dev.host("/registry.plist"), "rb") as f:
            reg = plistlib.load(f)
        self.assertFalse([e for e in reg["entries"] if "BackingStore" in e["class"]])

    def test_encrypted_image_attaches_deciphered_and_writes_back(self):
        # A GPT disk written by sfdisk (an independent writer) with random data behind its
        # partition: the disk shows exactly its deciphered bytes, takes writes, and the image
        # holds them after the eject, enciphered in the blocks they fell in.
        with DeviceDir() as dev:
            dev.write()
            plain = dev.host("/gpt.raw")
            write_gpt_disk(plain)
            with open(plain, "r+b") as f:
                f.seek(1 << 20)
                f.write(os.urandom(1 << 20))
            keys = os.urandom(36).hex()
            make_encrypted(dev, plain, keys)
            with open(dev.host("/enc.img"), "rb") as f:
                enc = f.read()
            with open(plain, "rb") as f:
                data = bytearray(f.read())
            self.assertEqual(enc[:8], b"encrcdsa")
            # The header's key check of the data keys, computed independently.
            k = bytes.fromhex(keys)
            self.assertEqual(hmac.new(k[16:], k[:16] + b"key check", "sha1").digest(),
                             enc[48:68])
            self.assertNotIn(data[(1 << 20) + 100:(1 << 20) + 164], enc)
            rc, out, err = run(dev, "-nomount", "-encryption", "-", "/enc.img", stdin=keys + "\n")
            self.assertEqual(rc, 0, out + err)
            self.assertNotIn(keys[:16], out + err)
            lines = out.splitlines()
            disk = lines[0].split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            # A write across a block edge, and one in the last block.
            edits = [((1 << 20) + 4000, os.urandom(300)), (len(data) - 10, b"the end...")]
            try:
                self.assertEqual(lines, ["%-20s\t%-31s\t" % (disk, "GUID_partition_scheme"),
                                         "%-20s\t%-31s\t" % (disk + "s1", "Microsoft Basic Data")])
                self.assertEqual(subprocess.run(["cmp", loop, plain]).returncode, 0)
                self.assertTrue(loop_backed_by(loop, "imgattach-deciphered"))
                ro = subprocess.run(["blockdev", "--getro", loop], capture_output=True, text=True)
                self.assertEqual(ro.stdout.strip(), "0")
                with open(loop, "r+b") as f:
                    for off, b in edits:
                        f.seek(off)
                        f.write(b)
                        data[off:off + len(b)] = b
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            self.assertFalse(loop_backed_by(loop, "imgattach-deciphered"))
            self.assert_nothing_attached(dev, "/enc.img")
            with open(dev.host("/enc.img"), "rb") as f:
                after = f.read()
            # Only the enciphered blocks holding the writes changed (4096-byte blocks from the
            # data offset), and none of the written bytes is there in the clear.
            self.assertEqual(len(after), len(enc))
            base = int.from_bytes(enc[32:40], "big")
            changed = {(i - base) // 4096 for i in range(len(enc)) if enc[i] != after[i]}
            self.assertEqual(changed, {((1 << 20) + 4000) // 4096, ((1 << 20) + 4299) // 4096,
                                       (len(data) - 1) // 4096})
            self.assertNotIn(edits[0][1][:64], after)
            # Attached again: the disk holds the writes; wrong keys are still refused.
            rc, out, err = run(dev, "-encryption", "-", "/enc.img", stdin=os.urandom(36).hex())
            self.assertEqual(rc, 0xE2, out + err)
            rc, out, err = run(dev, "-nomount", "-encryption", "-", "/enc.img", stdin=keys + "\n")
            self.assertEqual(rc, 0, out + err)
            disk = out.split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            try:
                with open(loop, "rb") as f:
                    self.assertEqual(f.read(len(data)), bytes(data))
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            # Nothing was written: the image stays as it was.
            with open(dev.host("/enc.img"), "rb") as f:
                self.assertEqual(f.read(), after)

    def test_compressed_image_attaches_inflated_and_writes_back(self):
        with DeviceDir() as dev:
            dev.write()
            raw = dev.host("/disk.raw")
            write_gpt_disk(raw)
            with open(raw, "r+b") as f:
                f.seek(1 << 20)
                f.write(os.urandom(256 << 10))  # the rest stays zeros: it compresses
            with open(raw, "rb") as f:
                data = bytearray(f.read())
            subprocess.run([MKIMAGE, "--format", "PLIM", raw, dev.host("/disk.img")], check=True)
            with open(dev.host("/disk.img"), "rb") as f:
                image = f.read()
            self.assertEqual(image[:4], b"OVIM")
            self.assertLess(len(image), len(data) // 2)
            rc, out, err = run(dev, "-nomount", "/disk.img")
            self.assertEqual(rc, 0, out + err)
            disk = out.splitlines()[0].split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            try:
                self.assertEqual(subprocess.run(["cmp", loop, raw]).returncode, 0)
                self.assertTrue(loop_backed_by(loop, "imgattach-inflated"))
                with open(loop, "r+b") as f:
                    f.seek(3 << 20)
                    f.write(b"written through the disk" * 100)
                data[3 << 20:(3 << 20) + 2400] = b"written through the disk" * 100
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            self.assert_nothing_attached(dev, "/disk.img")
            with open(dev.host("/disk.img"), "rb") as f:
                after = f.read()
            # Made anew in its own format, compressed, and nothing left beside it.
            self.assertEqual(after[:4], b"OVIM")
            self.assertEqual(after[8:12], b"PLIM")
            self.assertLess(len(after), len(data) // 2)
            self.assertEqual([n for n in os.listdir(dev.host("/")) if "writeback" in n], [])
            rc, out, err = run(dev, "-nomount", "/disk.img")
            self.assertEqual(rc, 0, out + err)
            disk = out.splitlines()[0].split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            try:
                with open(loop, "rb") as f:
                    self.assertEqual(f.read(), bytes(data))
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)
            with open(dev.host("/disk.img"), "rb") as f:
                self.assertEqual(f.read(), after)  # nothing changed: not made anew

    def test_a_copy_whose_loop_device_is_cleared_elsewhere_is_written_back(self):
        # Not ejected through the controller: the keeper sees its loop device let go of the
        # copy and writes the copy back by itself.
        with DeviceDir() as dev:
            dev.write()
            plain = dev.host("/plain.raw")
            with open(plain, "wb") as f:
                f.write(os.urandom(1 << 20))
            keys = os.urandom(36).hex()
            make_encrypted(dev, plain, keys)
            rc, out, err = run(dev, "-nomount", "-encryption", "-", "/enc.img", stdin=keys + "\n")
            self.assertEqual(rc, 0, out + err)
            disk = out.split("\t")[0].strip()
            loop = os.readlink(dev.host(disk))
            self.assertTrue(keeper_running(dev))
            with open(loop, "r+b") as f:
                f.seek(5000)
                f.write(b"kept without an eject")
            subprocess.run(["losetup", "-d", loop], check=True)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and keeper_running(dev):
                time.sleep(0.1)
            self.assertFalse(keeper_running(dev))
            os.unlink(dev.host(disk))
            with open(dev.host("/registry.plist"), "rb") as f:
                reg = plistlib.load(f)
            reg["entries"] = [e for e in reg["entries"] if "BackingStore" not in e["class"]]
            with open(dev.host("/registry.plist"), "wb") as f:
                plistlib.dump(reg, f)
            rc, out, err = run(dev, "-nomount", "-encryption", "-", "/enc.img", stdin=keys + "\n")
            self.assertEqual(rc, 0, out + err)
            disk = out.split("\t")[0].strip()
            try:
                with open(os.readlink(dev.host(disk)), "rb") as f:
                    f.seek(5000)
                    self.assertEqual(f.read(21), b"kept without an eject")
            finally:
                rc, _, err = run(dev, "-e", disk)
            self.assertEqual(rc, 0, err)

    def test_wrong_keys_foreign_files_and_ram_disks_are_refused(self):
        with DeviceDir() as dev:
            dev.write()
            plain = dev.host("/plain.raw")
            with open(plain, "wb") as f:
                f.write(os.urandom(1 << 20))
            keys = os.urandom(36).hex()
            make_encrypted(dev, plain, keys)
            other = os.urandom(36).hex()
            with open(dev.host("/enc.img"), "rb") as f:
                damaged = bytearray(f.read())
            damaged[30] ^= 1
            with open(dev.host("/damaged.img"), "wb") as f:
                f.write(damaged)
            cases = [
                ("/enc.img", other, 0xE2, "the keys do not open the image",
                 "attach failed: error 0xe00002e2"),
                ("/enc.img", keys[:32] + other[32:], 0xE2, "the keys do not open the image",
                 "attach failed: error 0xe00002e2"),
                ("/plain.raw", keys, 0xC2, "the image is not an intact encrypted image",
                 "attach failed: error 0xe00002c2"),
                ("/damaged.img", keys, 0xC2, "the image is not an intact encrypted image",
                 "attach failed: error 0xe00002c2"),
                ("ram://2048", keys, 0xC7, "only an image file can be deciphered",
                 "attach failed: error 0xe00002c7"),
            ]
            for image, key, status, why, failed in cases:
                with self.subTest(image=image, status=status):
                    rc, out, err = run(dev, "-encryption", "-", image, stdin=key + "\n")
                    self.assertEqual(rc, status, out + err)
                    self.assertIn(why, err)
                    self.assertIn(failed, err)
                    self.assertEqual(out, "")
                    self.assertNotIn(key[:16], out + err)
            # Without -encryption an encrypted image is not shown enciphered either.
            rc, out, err = run(dev, "/enc.img")
            self.assertEqual(rc, 0xE2, out + err)
            self.assertIn("the image is encrypted: give its keys with -encryption", err)
            for image in ("/enc.img", "/plain.raw", "/damaged.img"):
                self.assert_nothing_attached(dev, image)

    def test_foreign_loop_device_is_not_ejected(self):
        with DeviceDir() as dev:
            dev.write()
            img = dev.host("/foreign.img")
            with open(img, "wb") as f:
                f.truncate(1 << 20)
            loop = subprocess.run(["losetup", "--find", "--show", img], capture_output=True,
                                  text=True, check=True).stdout.strip()
            try:
                os.symlink(loop, dev.host("/dev/disk5"))
                rc, _, err = run(dev, "-e", "/dev/disk5")
                self.assertEqual(rc, 5)
                self.assertIn("could not eject /dev/disk5", err)
                self.assertIn(loop, losetup_list())
            finally:
                subprocess.run(["losetup", "-d", loop])

    def test_bad_ram_sizes_fail(self):
        with DeviceDir() as dev:
            dev.write()
            for image in ("ram://0", "ram://x", "ram://99999999999"):
                with self.subTest(image):
                    rc, _, err = run(dev, image)
                    self.assertNotEqual(rc, 0)
                    self.assertIn("attach failed: error 0xe00002c2", err)


def can_hide_dev():
    if os.geteuid() != 0:
        return False
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev"],
                       capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(can_hide_dev(), "needs root and mount namespaces to hide the loop devices")
class WithoutLoopDevices(unittest.TestCase):
    def test_ram_disk_is_a_regular_file_and_said_so(self):
        with DeviceDir() as dev:
            dev.write()
            cmd = "mount -t tmpfs none /dev && exec %s -nomount ram://16" % \
                dev.host("/usr/sbin/imgattach")
            r = subprocess.run(["unshare", "-m", "sh", "-c", cmd], env=dev.env(),
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("loop devices are unavailable here: /dev/disk1 is a regular file",
                          r.stderr)
            self.assertTrue(r.stdout.startswith("/dev/disk1"))
            with open(dev.host("/dev/disk1"), "rb") as f:
                self.assertEqual(f.read(), b"\0" * 8192)

    def test_encrypted_image_is_a_read_only_file_of_its_deciphered_bytes(self):
        with DeviceDir() as dev:
            dev.write()
            data = os.urandom(100000)  # not whole sectors: zeros up to the next one
            with open(dev.host("/plain.raw"), "wb") as f:
                f.write(data)
            keys = os.urandom(36).hex()
            make_encrypted(dev, dev.host("/plain.raw"), keys)
            cmd = "mount -t tmpfs none /dev && exec %s -nomount -encryption - /enc.img" % \
                dev.host("/usr/sbin/imgattach")
            r = subprocess.run(["unshare", "-m", "sh", "-c", cmd], env=dev.env(), input=keys,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("/dev/disk1 is a regular file", r.stderr)
            with open(dev.host("/dev/disk1"), "rb") as f:
                self.assertEqual(f.read(), data + b"\0" * (512 - len(data) % 512))
            self.assertEqual(os.stat(dev.host("/dev/disk1")).st_mode & 0o222, 0)


if __name__ == "__main__":
    import skipmain
    skipmain.main()