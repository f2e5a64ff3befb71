"""Simulated devices for running suvel.tolvar inside tolvar: the daemon's device directory
(tests/daemon/tolvar_env.py) with the plug-in installed, the NAND controller, and internal
storage of either kind."""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, os.path.join(SRC, "tests", "daemon"))

from devdir import STANDINS, entry  # noqa: E402
from tolvar_env import BUILD, Device  # noqa: E402

SUVEL = os.path.join(BUILD, "update/plugin/flow/suvel.tolvar")
VELKDEV = os.path.join(BUILD, "tests/support/velkdev/velkdev")
VELKMAKE = os.path.join(BUILD, "container-tools/make/velkmake")
SUVEL_DEV = os.path.join(BUILD, "tests/support/suveldev/suvel-dev")
VELKATTACH = os.path.join(BUILD, "container-tools/attach/velkattach")
IMGATTACH = os.path.join(BUILD, "imaging/attach/imgattach")
UPDATER_SIM = os.path.join(BUILD, "restore/daemon/firmware/tolvar_updater_sim.so")
# Where the daemon's peripheral updaters look for their libraries (add_update(firmware=True)).
UPDATER_LIBRARIES = ("/usr/lib/libUartprog.dylib", "/usr/lib/libTapmend.dylib",
                     "/usr/lib/libTavixSWDHIDFlashUpdater.dylib",
                     "/usr/lib/updaters/libChipward.dylib")
FIRMWARE_NONCE = bytes.fromhex("a1b2c3d4e5f60718")
# The stand-ins a suvel device gets: all but lsof, whose place is the system volume (a test
# that wants it there installs it), so that the system volume holds only the system the
# update's Qit files describe.
SYSTEM_STANDINS = [n for n in STANDINS if n != "lsof"]
CONTAINER_TYPE = "7C3457EF-0000-11AA-AA11-00306543ECAC"
VELK_FS = "/System/Library/Filesystems/velk.fs/"
# The system's file-system table in the default trees (the stash and its write-back keep it).
FSTAB = (b"/dev/disk0s1s1 / velk ro 0 1\n"
         b"/dev/disk0s1s2 /private/var velk rw,nosuid,nodev 0 2\n")
# The container's volumes, in the order they are made (disk0s1s1 .. disk0s1s4).
CONTAINER_VOLUMES = ("System", "Data", "Baseband Data", "Update")
# The engine's failures of a run of the default update (add_update()) while the rows that
# install the payload only log: post.qit describes the new tree, the system volume still
# holds the old one, and the main table ends at the post-update verification.
UNINSTALLED_PAYLOAD_FAILURES = [("1040", "verify_postqit")]


def breadcrumbs(nv):
    """The trace points of NVRAM "ota-breadcrumbs" ("2:" then one base64 character per point
    from 1 to 37, "|n|" for the others)."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    text = nv.get("ota-breadcrumbs", "")
    assert text.startswith("2:"), text
    return [int(m.group(1)) if m.group(1) else alphabet.index(m.group(2)) + 1
            for m in re.finditer(r"\|(\d+)\||(.)", text[2:])]


def write_tree(top, tree):
    """Writes suvelpkg tree entries (relative path -> bytes, or ("link", target)) below top."""
    for rel, content in tree.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, tuple):
            os.symlink(content[1], path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def fuse_mounts_possible():
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
            and shutil.which("umount") is not None and shutil.which("flock") is not None)


class SuvelDevice(Device):
    """A device with suvel.tolvar in the daemon's plug-in directory, the NAND controller and
    the recording stand-ins; storage comes from add_container()."""

    # The update's device waits (the firmware task's 1800 s above all) bound work that ends
    # in a passing run, however loaded the host: device seconds are host seconds. A test
    # that looks at such a time-out sets a scale of its own on its device.
    time_scale = 1

    def __init__(self, nvram=None):
        super().__init__(nvram=nvram, plugins=())
        dev = self.devdir
        dev.install_file(SUVEL, "/usr/libexec/tolvar/plugins/suvel.tolvar", mode=0o755)
        dev.add_entry(entry("TavixNANDController", name="nand",
                            properties={"TavixNANDStatus": "Ready"}))
        self.disk = None
        self.real_attach = False
        self.fuse_mounts = []

    def add_container(self, volumes=CONTAINER_VOLUMES, real_attach=None, system_quota=None):
        """disk0: a GPT image whose one partition holds a container with `volumes` (made in
        place through the partition node and by velkmake, as the daemon's storage tests do),
        the real velkverify and, where FUSE mounting is possible (or as asked), the real
        velkattach; else the stand-in. `system_quota` (as "32m") bounds the first volume."""
        dev = self.devdir
        # A container holds one volume per 512 MiB of its size (sparse files).
        size = 512 * len(volumes) + 64
        self.disk = dev.add_disk(0, size + 16, [(size, CONTAINER_TYPE, "Container")], loop=False)
        dev.write()
        env = dev.env()
        first = "volname=" + volumes[0] + (",fsquota=" + system_quota if system_quota else "")
        subprocess.run([VELKDEV, "newfs", "/dev/disk0s1", "-", first],
                       check=True, capture_output=True, env=env, timeout=120)
        for name in volumes[1:]:
            subprocess.run([VELKMAKE, "-A", "-v", name, "disk0s1"], check=True,
                           capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
        dev.install_standins(SYSTEM_STANDINS)
        dev.install("container-tools/check/velkverify", VELK_FS + "velkverify")
        self.real_attach = fuse_mounts_possible() if real_attach is None else real_attach
        if self.real_attach:
            dev.install("container-tools/attach/velkattach", VELK_FS + "velkattach")
            self.volumes = volumes
            self.mount_volumes()
        else:
            # The stand-in's mount points are the device directory's own: what the system
            # volume holds below the other volumes' mount points lies there.
            os.makedirs(dev.host("/mnt1/private/var/wireless"), exist_ok=True)
            os.symlink("private/var", dev.host("/mnt1/var"))
        return self.disk

    # ---- the real velkattach (add_container): the container's volumes stay mounted where a
    # run mounts them while the test lays out the device and after the run, so that what the
    # test writes lands on them and what the run left can be read; a run starts with none.
    VOLUME_MOUNTS = {"System": "/mnt1", "Data": "/mnt1/private/var",
                     "Baseband Data": "/mnt1/private/var/wireless/baseband_data",
                     "Update": "/mnt2"}

    def mount_volumes(self):
        dev = self.devdir
        mounted = set(self.kernel_mounts())
        for slot, name in enumerate(self.volumes, 1):
            point = self.VOLUME_MOUNTS.get(name)
            if point is None or os.path.realpath(dev.host(point)) in mounted:
                continue
            os.makedirs(dev.host(point), exist_ok=True)
            subprocess.run([VELKATTACH, "/dev/disk0s1s%d" % slot, point], check=True,
                           capture_output=True, env=dev.env(), timeout=120)
            if name == "System" and not os.path.lexists(dev.host("/mnt1/var")):
                os.makedirs(dev.host("/mnt1/private/var"), exist_ok=True)
                os.symlink("private/var", dev.host("/mnt1/var"))

    def unmount_volumes(self):
        root = os.path.realpath(self.dir)
        for path in self.kernel_mounts():
            if path[len(root):] not in self.VOLUME_MOUNTS.values():
                continue
            subprocess.run([VELKATTACH, "--unmount", path[len(root):]], check=True,
                           capture_output=True, env=self.devdir.env(), timeout=900)

    def velk_mounts(self):
        """The real velkattach's mounts in the device directory, (device, mount point) in the
        order they were made."""
        root = os.path.realpath(self.dir)
        with open("/proc/self/mounts") as f:
            rows = [line.split() for line in f]
        return [(r[0], r[1].replace("\\040", " ")[len(root):]) for r in rows
                if r[2] == "fuse.velk" and r[1].startswith(root + "/")]

    def start(self, *args, **kw):
        if self.real_attach:
            self.unmount_volumes()
        return super().start(*args, **kw)

    def add_vomo(self, loop=False, size_mib=512, sizes=None):
        """disk0: a fixture Vomo medium (tests/support/vomofixture.py) of size_mib MiB whose
        partitions System, Data, Baseband Data and Update are HFS Plus volumes (of `sizes` MiB,
        by default the fixture's), as an image file or, when asked, on a loop device of
        4096-byte sectors; the HFS Plus tools are the stand-ins. A medium that is converted to
        a container needs 512 MiB per volume (size_mib)."""
        import vomofixture
        dev = self.devdir
        image = dev.host("tmp/vomo.img")
        self.vomo = vomofixture.build(image, size_mib=size_mib,
                                      sizes=sizes or vomofixture.DEFAULT_SIZES)
        self.disk = image
        target = image
        if loop:
            target = vomofixture.attach(image)
            dev.loops.append(target)
        for name in ("disk0", "rdisk0"):
            os.symlink(target, dev.host("dev/" + name))
        dev.write()
        dev.install_standins(SYSTEM_STANDINS)
        os.makedirs(dev.host("/mnt1/private/var/wireless"), exist_ok=True)
        os.symlink("private/var", dev.host("/mnt1/var"))
        return image

    def add_update(self, old=None, new=None, firmware=True, firmware_images=None, fstab=FSTAB,
                   **options):
        """Lays out an update from an old and a new tree (tests/support/suvelpkg) after the
        storage: the old tree on the system volume, the package below its update path, the
        property lists, pre.qit and the signer's certificate. The trees are dictionaries
        relative path -> bytes (a file) or ("link", target); by default a small system whose
        new version changes a file, adds one and carries an absolute link. Returns the
        package's source directory (host path). The personalised bundle is laid out and the
        device made the one it was personalised for, unless bundle=False. Unless firmware=False (or without a bundle), the firmware the
        daemon's updaters ask for is added too (applypkg.firmware, its images in both trees,
        `firmware_images` replacing the default set) with the devices of tests/firmware they
        write to: the simulated SPI NOR flash (its registry property "FLASH"), the baseband
        simulator's defaults and the updater library stand-in; the images and stages are kept
        in self.firmware."""
        sys.path.insert(0, os.path.join(SRC, "tests", "support", "suvelpkg"))
        import suvelpkg
        if old is None:
            old = {"System/Library/a.txt": b"old a\n", "usr/bin/tool": b"tool\n",
                   "usr/lib/tool-link": ("link", "/usr/bin/tool")}
        if new is None:
            new = {"System/Library/a.txt": b"new a\n", "System/Library/b.txt": b"added b\n",
                   "usr/bin/tool": b"tool\n", "usr/lib/tool-link": ("link", "/usr/bin/tool"),
                   "usr/lib/a-link": ("link", "/System/Library/a.txt")}
        # Both trees carry the system's fstab (`fstab`, unless they name one or it is None):
        # the stash keeps it and the finishing rows write it back.
        if fstab is not None:
            old = dict({"private/etc/fstab": fstab}, **old)
            new = dict({"private/etc/fstab": fstab}, **new)
        firmware = firmware and (options.get("bundle", True) or options.get("apply") is not None)
        if firmware:
            sys.path.insert(0, os.path.join(SRC, "tests", "support", "suvelpkg"))
            import applypkg
            tree = applypkg.firmware_tree(firmware_images)
            old = dict(old, **tree)
            new = dict(new, **tree)
        # What the system volume already holds outside the data volume (the test's stand-ins
        # of system tools) belongs to both versions, as on a device: post.qit describes it.
        extras = self.system_volume_entries()
        old = dict(extras, **old)
        new = dict(extras, **new)
        trees = os.path.join(self.dir, "trees")
        for label, tree in (("old", old), ("new", new)):
            write_tree(os.path.join(trees, label), tree)
        # The identity rows need the personalised bundle and a device it was made for.
        options.setdefault("bundle", True)
        source = suvelpkg.build(SUVEL_DEV, self.devdir.host("/"), os.path.join(trees, "old"),
                                os.path.join(trees, "new"), **options)
        if options["bundle"] or options.get("apply") is not None:
            import applypkg
            applypkg.personalize(self.devdir, self.devdir.host("/suvelpkg"))
            self.devdir.write()
        if firmware:
            self.add_firmware(options.get("update_path", suvelpkg.DEFAULT_UPDATE_PATH),
                              firmware_images)
        return source

    def system_volume_entries(self):
        """The files and links on the system volume (/mnt1) outside private/ and var, as
        suvelpkg tree entries."""
        tree = {}
        top = self.devdir.host("/mnt1")
        for base, dirs, files in os.walk(top):
            rel_base = os.path.relpath(base, top)
            if rel_base == ".":
                dirs[:] = [d for d in dirs if d not in ("private", "var")]
                files = [f for f in files if f != "var"]
            for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
                p = os.path.join(base, name)
                rel = os.path.normpath(os.path.join(rel_base, name))
                if os.path.islink(p):
                    tree[rel] = ("link", os.readlink(p))
                else:
                    with open(p, "rb") as f:
                        tree[rel] = f.read()
        return tree

    def add_firmware(self, update_path, images):
        import applypkg
        dev = self.devdir
        boot = dev.host("/mnt1/" + update_path.strip("/") + "/target/boot")
        self.firmware = applypkg.firmware(boot, images)
        for lib in UPDATER_LIBRARIES:
            dev.install_file(UPDATER_SIM, lib, mode=0o755)
        dev.add_entry(entry("TavixEmbeddedSimpleSPINORFlasherDriver"))
        dev.chosen.update({"boot-nonce": FIRMWARE_NONCE})
        dev.write()

    def flash(self):
        """What the firmware update wrote to the simulated SPI NOR flash (bytes, or b"")."""
        for e in self.devdir.read_registry()["entries"]:
            if e["class"] == "TavixEmbeddedSimpleSPINORFlasherDriver":
                return e.get("properties", {}).get("FLASH", b"")
        return b""

    def run(self, timeout=900, env=None):
        self.start(server_only=True, env=env)
        rc = self.proc.wait(timeout=timeout)
        if self.real_attach:
            self.left_mounted = self.velk_mounts()  # what the run left mounted
            self.mount_volumes()
        return rc, self.output()

    def kernel_mounts(self):
        """The FUSE mounts inside the device directory, deepest first."""
        root = os.path.realpath(self.dir)
        out = []
        with open("/proc/self/mounts") as f:
            for line in f:
                parts = line.split()
                path = parts[1].replace("\\040", " ")
                if path.startswith(root + "/"):
                    out.append(path)
        return sorted(out, key=len, reverse=True)

    def close(self):
        self.stop()
        # What the run left mounted: the kernel's FUSE mounts and the RAM disk's loop device.
        for path in self.kernel_mounts():
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=60)
        if self.disk and self.real_attach:
            subprocess.run(["flock", self.disk, "true"], capture_output=True, timeout=120)
        for m in self.devdir.read_mounts():
            if m.get("path") == "/mnt5":
                subprocess.run([IMGATTACH, "-e", m["device"]], env=self.devdir.env(),
                               capture_output=True)
        super().close()


# -- Faults and power cuts of a run.

NVRAM_TOOL = os.path.join(BUILD, "platform/nvram/nvram")


def nvram_fault(dev, variable):
    """The device's nvram program fails every call that names `variable` (deleting it, or
    setting it as "variable=value"); every other call goes to the real program."""
    path = dev.host("/usr/sbin/nvram")
    os.remove(path)
    with open(path, "w") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do\n  case "$a" in\n    "%s"|"%s="*)\n'
                '      echo "nvram: error on variable %s" >&2; exit 1;;\n  esac\ndone\n'
                'exec "%s" "$@"\n' % (variable, variable, variable, NVRAM_TOOL))
    os.chmod(path, 0o755)


def _descendants(pid):
    out = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        return out
    for k in kids:
        out += [k] + _descendants(k)
    return out


def _gone(pid):
    """Whether a process has ended (gone, or a zombie whose files are closed)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def power_cut(d, pattern, nth=1, timeout=600):
    """Starts the daemon of `d` and, once its output matches `pattern` (a regular expression)
    `nth` times, kills it and every process below it with SIGKILL, as a power cut does, and
    waits until they have ended (so that nothing holds the device's disks any more). Returns
    the output up to the cut."""
    import signal
    import time
    d.start(server_only=True)
    deadline = time.time() + timeout
    while len(re.findall(pattern, d.output())) < nth:
        if d.proc.poll() is not None:
            raise AssertionError("the run ended before the cut:\n" + d.output()[-3000:])
        if time.time() > deadline:
            raise AssertionError("no cut point within %d s" % timeout)
        time.sleep(0.005)
    below = _descendants(d.proc.pid)
    for pid in below:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    d.stop()
    deadline = time.time() + 120
    while not all(_gone(pid) for pid in below):
        if time.time() > deadline:
            raise AssertionError("processes of the device still run after the cut")
        time.sleep(0.01)
    return d.output()


def next_boot(dev):
    """What a boot after a power cut finds: the engine's RAM disk gone (the stand-in mounts
    stay in the mount table, as a cut leaves them) and the boot time moved on."""
    for m in dev.read_mounts():
        if m.get("path") == "/mnt5":
            r = subprocess.run([IMGATTACH, "-e", m["device"]], env=dev.env(),
                               capture_output=True, timeout=120)
            if r.returncode != 0 or os.path.lexists(dev.host(m["device"])):
                raise AssertionError("the RAM disk %s could not be detached: %s" % (
                    m["device"], r.stderr.decode(errors="replace")))
    dev.sysctl["kern.boottime"] += 600
    dev._dump("sysctl.plist", dev.sysctl)
