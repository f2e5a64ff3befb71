"""A simulated device directory for end-to-end tests.

The system's programs resolve every absolute path inside the directory named by the
environment variable ORVANE_ROOT (see platform/base/sysroot.h). DeviceDir lays such a
directory out, fills the files the platform modules read, links the built programs at
the paths the system starts them from, and reads back what the programs changed.

Files (each documented in its platform module's header):
    registry.plist       device registry (platform/registry/registry.h)
    nvram.plist          NVRAM variables (platform/nvram/nvram_store.h)
    sysctl.plist         system-control values (platform/system/system.h)
    capabilities.plist   capability answers (platform/system/system.h)
    power-requests.log   reboot/halt requests, one per line (platform/system/system.h)
    ossel-state.plist    the simulated co-processor (devices/ossel/ossel_device.h)
    mount-table.plist    the device's mounts (platform/system/mount_table.h); read_mounts()
    ap-nonce.plist       the boot nonce (devices/apnonce/apnonce_device.h)
    standin/             what the recording stand-ins were asked (standin/standin.py):
                         install_standins() links them at the tools' paths (STANDINS),
                         standin_answer() sets their answers, standin_calls() reads them back
Directories made empty: dev, tmp, var/log, mnt1 .. mnt5, usr/sbin, sbin, usr/libexec.
ossel_arm_io() and ossel_manager() give the co-processor's registry entries; osseltool and
imgattach are linked at /usr/libexec/osseltool and /usr/sbin/imgattach by default.

Usage:
    from devdir import DeviceDir, entry, disk, media, partition_scheme

    with DeviceDir() as dev:                       # a fresh temporary directory
        dev.sysctl["kern.bootargs"] = "tolvar_debug=1"
        dev.nvram["ota-result"] = "exited"
        dev.add_entry(entry("RgWatchDogTimer"))   # a top-level registry entry
        dev.chosen["board-id"] = b"\\x08\\0\\0\\0"   # properties of RgDeviceTree:/chosen
        dev.add_entry(disk("disk0", partition_scheme("GUID", [
            media("System", "disk0s1"), media("Data", "disk0s2")])))
        dev.install("platform/nvram/nvram", "/usr/sbin/nvram")   # done by default
        dev.add_disk(2, 64, [(24, "0700", "Data"), (0, "AF00", "Rest")])  # loop disk
        dev.write()                                # writes the plist files
        subprocess.run([...], env=dev.env(time_scale=100))
        assert dev.read_nvram()["tolvar-exit-status"] == "256"
        assert dev.power_requests() == ["reboot"]

DeviceDir(path=None, keep=False): path=None makes a temporary directory, removed on exit
unless keep is true (or the environment sets ORVANE_KEEP_DEVDIR). Built programs are found
under ORVANE_BUILD_DIR (set by CTest for every test). By default the directory holds the
device tree root "device-tree" (class RgPlatformExpertDevice, serial number and model)
with the entries "chosen" (chip-id, board-id, unique-chip-id, development-cert) and
"options" (the NVRAM options entry), a power-management entry (RgPMU, matching
{"RgPMUBootErrorClear": 0}), the USB device controller (RgUSBDeviceController, which takes
the USB device description), the resource "RgNVRAM", the usual system-control values
(kern.bootargs empty, kern.boottime = now, hw.model, hw.machine, kern.osversion,
vm.shared_region_trace_level) and the capability answers UniqueDeviceID,
DeviceClassNumber and VessaSupported; change the dictionaries before write().
"""
import json
import os
import plistlib
import plistxml
import shutil
import subprocess
import tempfile
import time

# Built programs linked by default: device path -> path under ORVANE_BUILD_DIR.
DEFAULT_PROGRAMS = {
    "/usr/sbin/nvram": "platform/nvram/nvram",
    "/sbin/reboot": "platform/system/reboot",
    "/sbin/halt": "platform/system/halt",
    "/usr/libexec/osseltool": "hardware/coprocessor/osseltool",
    "/usr/sbin/imgattach": "imaging/attach/imgattach",
}


# Tools with no build of their own here: the recording stand-in (standin/standin.py) is
# linked at these device paths by install_standins().
STANDIN_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin",
                              "standin.py")
STANDINS = {
    "plusverify": "/sbin/plusverify",
    "plusattach": "/sbin/plusattach",
    "plusmake": "/sbin/plusmake",
    "mount": "/sbin/mount",
    "umount": "/sbin/umount",
    "velkattach": "/System/Library/Filesystems/velk.fs/velkattach",
    "velkmigrate": "/System/Library/Filesystems/velk.fs/velkmigrate",
    "plusprobe": "/System/Library/Filesystems/hfs.fs/Contents/Resources/plusprobe",
    # The open-file listing lives on the system volume: a test that mounts a real volume at
    # /mnt1 places it there itself.
    "lsof": "/mnt1/usr/sbin/lsof",
}


def entry(cls, name=None, properties=None, children=None, superclasses=None, location=None,
          path=None, set_result=None):
    """A registry entry dictionary in the format of registry.plist."""
    e = {"class": cls}
    if name is not None:
        e["name"] = name
    if superclasses:
        e["superclasses"] = list(superclasses)
    if location is not None:
        e["location"] = str(location)
    if path is not None:
        e["path"] = path
    e["properties"] = dict(properties or {})
    if children:
        e["children"] = list(children)
    if set_result is not None:
        e["set-result"] = set_result
    return e


def media(name, bsd_name, leaf=True, content_hint=None, children=None, properties=None):
    """A storage media entry (class RgMedia) with its "BSD Name", "Leaf" and, when given,
    "Content Hint" properties; the device node is /dev/<bsd_name>."""
    props = {"BSD Name": bsd_name, "Leaf": bool(leaf)}
    if content_hint is not None:
        props["Content Hint"] = content_hint
    props.update(properties or {})
    return entry("RgMedia", name=name, properties=props, children=children)


SCHEME_CLASSES = {"GUID": "RgGUIDPartitionScheme", "MBR": "RgFDiskPartitionScheme",
                  "container": "TavixVelkContainer"}


def partition_scheme(kind, children):
    """A partition-scheme entry ("GUID", "MBR" or "container") over partition media."""
    cls = SCHEME_CLASSES.get(kind, kind)
    return entry(cls, superclasses=["RgPartitionScheme"], children=children)


def disk(bsd_name="disk0", scheme=None, name=None):
    """A whole-disk media entry (not a leaf) holding a partition scheme, e.g.
    disk(scheme=partition_scheme("GUID", [media("System", "disk0s1"), ...]))."""
    return media(name or bsd_name, bsd_name, leaf=False, children=[scheme] if scheme else None,
                 properties={"Whole": True})


def gas_gauge_entries(adapter=0, external=False):
    """The battery's registry entries: the gauge driver's service (TavixHDQGasGaugeControl,
    devices/gasgauge/gauge_sim.h), the built-in power source (RgPMPowerSource) and the root
    power domain (RgPMrootDomain) whose messages are posted through registry-interest.log."""
    return [entry("TavixHDQGasGaugeControl"),
            entry("RgPMPowerSource", properties={"built-in": True, "AdapterInfo": adapter,
                                                  "TavixRawExternalConnected": external}),
            entry("RgPMrootDomain")]


def ossel_arm_io(has_art=True, fw_loaded=None):
    """The device-tree entry "arm-io" holding the co-processor node "ossel" (properties
    "has-art" and, when given, "osselfw-loaded" as 4 little-endian bytes)."""
    props = {}
    if has_art:
        props["has-art"] = b"\x01\0\0\0"
    if fw_loaded is not None:
        props["osselfw-loaded"] = fw_loaded if isinstance(fw_loaded, bytes) else \
            int(fw_loaded).to_bytes(4, "little")
    return entry("RgPlatformDevice", name="arm-io", children=[
        entry("RgPlatformDevice", name="ossel", properties=props)])


def ossel_manager():
    """The co-processor manager service (served by devices/ossel, linked into osseltool)."""
    return entry("TavixOsselManager", superclasses=["TavixOSSELManager"])


class DeviceDir:
    def __init__(self, path=None, keep=False):
        self._temp = path is None
        self.root = path or tempfile.mkdtemp(prefix="orvane-dev-")
        self.keep = keep or bool(os.environ.get("ORVANE_KEEP_DEVDIR"))
        self.build_dir = os.environ.get("ORVANE_BUILD_DIR", "")
        self.chosen = {
            "chip-id": (0x8301).to_bytes(4, "little"),
            "board-id": (0x08).to_bytes(4, "little"),
            "unique-chip-id": (0x1122334455667788).to_bytes(8, "little"),
            "development-cert": b"\x01",
        }
        self.device_tree = entry(
            "RgPlatformExpertDevice", name="device-tree",
            properties={"RgPlatformSerialNumber": "ORV0000TEST", "model": "N27aAP"},
            children=[entry("RgService", name="chosen"), entry("RgDTNVRAM", name="options")])
        self.registry = {
            "entries": [self.device_tree,
                        entry("RgPMU", properties={"RgPMUBootErrorClear": 0}),
                        entry("RgUSBDeviceController")],
            "resources": ["RgNVRAM"],
        }
        self.nvram = {}
        self.sysctl = {
            "kern.bootargs": "",
            "kern.boottime": int(time.time()) - 60,
            "kern.osversion": "21R100",
            "hw.model": "N27aAP",
            "hw.machine": "Watch7,1",
            "vm.shared_region_trace_level": 1,
        }
        self.capabilities = {
            "UniqueDeviceID": "00008301-1122334455667788",
            "DeviceClassNumber": 6,
            "VessaSupported": True,
        }
        self.programs = dict(DEFAULT_PROGRAMS)
        self.loops = []  # loop devices made by add_disk, detached by close()
        for d in ("dev", "tmp", "var/log", "mnt1", "mnt2", "mnt3", "mnt4", "mnt5", "usr/sbin",
                  "sbin", "usr/libexec"):
            os.makedirs(self.host(d), exist_ok=True)

    # -- paths and programs

    def host(self, device_path):
        """The host path of a device path ("/mnt1/x" -> <root>/mnt1/x)."""
        return os.path.join(self.root, device_path.lstrip("/"))

    def install(self, build_relative, device_path):
        """Links a built program (path under ORVANE_BUILD_DIR) at a device path."""
        self.programs[device_path] = build_relative
        self._link(build_relative, device_path)

    def install_file(self, host_source, device_path, mode=None):
        """Copies a host file to a device path (fixtures, scripts standing in for tools)."""
        dst = self.host(device_path)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(host_source, dst)
        if mode is not None:
            os.chmod(dst, mode)

    def _link(self, build_relative, device_path):
        src = os.path.join(self.build_dir, build_relative)
        dst = self.host(device_path)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.lexists(dst):
            os.remove(dst)
        os.symlink(src, dst)

    SWDFLASH_PLUGIN_DIR = "/usr/local/share/zandor/swdflashplugins/"

    FLASH_PLUGINS = ("wireprog-a", "wireprog-b", "wireprog-c", "wireprog-d")

    def install_flash_plugins(self, names=FLASH_PLUGINS):
        """Links built flash-programmer bundles (probe/flashers/<name>.plugin) into the
        plug-in directory where the probe library's loader looks for them."""
        for name in names:
            self._link(os.path.join("probe", "flashers", name + ".plugin"),
                       self.SWDFLASH_PLUGIN_DIR + name + ".plugin")

    def install_standins(self, names=None):
        """Links the recording stand-in at the device paths of STANDINS (or of `names`)."""
        for name in names or STANDINS:
            self.install_standin(name, STANDINS[name])

    def install_standin(self, name, device_path):
        """Links the recording stand-in at any device path, as the tool `name` (the link's
        last component must be `name`)."""
        assert os.path.basename(device_path) == name
        dst = self.host(device_path)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.lexists(dst):
            os.remove(dst)
        os.symlink(STANDIN_SCRIPT, dst)

    def standin_answer(self, name, **answer):
        """Sets what stand-in `name` answers: exit=N, stdout=text, fail_on={arg: N},
        read_input=True."""
        os.makedirs(self.host("standin"), exist_ok=True)
        with open(self.host("standin/%s.json" % name), "w") as f:
            json.dump({k.replace("_", "-"): v for k, v in answer.items()}, f)

    def standin_calls(self, name):
        """The recorded calls of stand-in `name`: a list of {"argv": [...], ...}."""
        try:
            with open(self.host("standin/%s.log" % name)) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def read_mounts(self):
        """The device's mount table (platform/system/mount_table.h): a list of dicts."""
        return self._load("mount-table.plist").get("mounts", [])

    # -- registry helpers

    def add_entry(self, e):
        """Adds a top-level registry entry (see entry())."""
        self.registry["entries"].append(e)
        return e

    def add_device_tree_entry(self, e):
        """Adds an entry under the device-tree root (reachable as RgDeviceTree:/<name>)."""
        self.device_tree.setdefault("children", []).append(e)
        return e

    # -- writing and reading back

    def write(self):
        """Writes the plist files and links the programs (call again after changes)."""
        for child in self.device_tree["children"]:
            if child.get("name") == "chosen":
                child["properties"] = dict(self.chosen)
        self._dump("registry.plist", self.registry)
        self._dump("nvram.plist", self.nvram)
        self._dump("sysctl.plist", self.sysctl)
        self._dump("capabilities.plist", self.capabilities)
        if self.build_dir:
            for device_path, rel in self.programs.items():
                self._link(rel, device_path)
        return self

    def _dump(self, name, value):
        tmp = self.host(name + ".tmp")
        with open(tmp, "wb") as f:
            plistxml.dump(value, f, fmt=plistlib.FMT_XML)
        os.replace(tmp, self.host(name))

    def _load(self, name):
        try:
            with open(self.host(name), "rb") as f:
                return plistlib.load(f)
        except FileNotFoundError:
            return {}

    def read_nvram(self):
        return self._load("nvram.plist")

    def read_registry(self):
        return self._load("registry.plist")

    def read_sysctl(self):
        return self._load("sysctl.plist")

    def power_requests(self):
        """Recorded power requests, one string per request ("reboot", "halt -q")."""
        try:
            with open(self.host("power-requests.log")) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def env(self, time_scale=None, extra=None):
        """os.environ with ORVANE_ROOT set (and ORVANE_TIME_SCALE when given), and
        ORVANE_DEVICE_WAIT_LIMIT 30 unless the environment sets it."""
        e = dict(os.environ, ORVANE_ROOT=self.root)
        # The device waits for storage (NAND service, disk nodes) give up after 30 device
        # seconds instead of the device's 10 minutes, so a directory without internal
        # storage does not hold every run's final sync; tests of the waits set their own.
        e.setdefault("ORVANE_DEVICE_WAIT_LIMIT", "30")
        if time_scale is not None:
            e["ORVANE_TIME_SCALE"] = str(time_scale)
        if extra:
            e.update(extra)
        return e

    # -- disks

    @staticmethod
    def loop_devices_available():
        """Whether this machine lets the test make loop devices (losetup and root)."""
        if os.geteuid() != 0 or not shutil.which("losetup"):
            return False
        r = subprocess.run(["losetup", "-f"], capture_output=True)
        return r.returncode == 0

    def add_disk(self, number, size_mib, partitions=None, loop=True):
        """Makes disk `number` of size_mib MiB: a sparse backing file under tmp/, attached as
        a loop device when `loop` (dev/diskN and dev/rdiskN then link to it; close()
        detaches it), else dev/diskN is the file itself. `partitions` is a list of
        (size_mib or 0 for the rest, sgdisk type code, name) laid out as a GPT by sgdisk.
        Returns the host path of the disk (loop device or file)."""
        backing = self.host("tmp/disk%d.img" % number)
        with open(backing, "wb") as f:
            f.truncate(size_mib << 20)
        if partitions:
            args = ["sgdisk"]
            for i, (size, code, name) in enumerate(partitions, 1):
                args += ["-n", "%d:0:%s" % (i, "+%dM" % size if size else "0"),
                         "-t", "%d:%s" % (i, code), "-c", "%d:%s" % (i, name)]
            subprocess.run(args + [backing], check=True, capture_output=True)
        target = backing
        if loop:
            r = subprocess.run(["losetup", "--find", "--show", backing], capture_output=True,
                               text=True, check=True)
            target = r.stdout.strip()
            self.loops.append(target)
            drop_stale_pages(target)
        for name in ("disk%d" % number, "rdisk%d" % number):
            link = self.host("dev/" + name)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(target, link)
        return target

    def controller_loops(self):
        return controller_loops(self.root, exclude=self.loops)

    # -- context manager

    def close(self):
        for dev in self.loops + self.controller_loops():
            detach_loop(dev)
        self.loops = []
        if self._temp and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.write()

    def __exit__(self, *exc):
        self.close()
        return False



def controller_loops(root, exclude=()):
    """The host loop devices the disk-image controller attached for the device directory at
    root (the RAM disk the daemon makes, images imgattach attached) and still holds: a real
    device loses them when it goes down; a run that ends without ejecting them must not leave
    them attached on the host."""
    try:
        with open(os.path.join(root, "registry.plist"), "rb") as f:
            reg = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError):
        reg = {}
    found = []
    for e in reg.get("entries", []) if isinstance(reg, dict) else []:
        if not isinstance(e, dict) or e.get("class") not in ("KDIRAMBackingStore",
                                                              "KDIFileBackingStore"):
            continue
        loop = (e.get("properties") or {}).get("backing-loop-device", "")
        if isinstance(loop, str) and loop.startswith("/dev/loop") and \
                "/" not in loop[len("/dev/"):] and loop not in exclude:
            # Only while it is still over what the controller gave it: its memory or an
            # image of this directory (the number may have gone to another user since).
            back = read_text("/sys/block/%s/loop/backing_file" % loop[len("/dev/"):]) or ""
            if back.startswith("/memfd:imgattach-") or \
                    back.startswith(os.path.realpath(root) + "/"):
                found.append(loop)
    # The controller's memory disks carry the directory's path in their names: those a run
    # left without a registry entry (cut while one was being attached) are its own too.
    found += [l for l in memory_loops(root) if l not in found and l not in exclude]
    return found


def memory_loops(root, below=False):
    """The host loop devices over memory the disk-image controller made for the device
    directory at root (with `below`, for any device directory inside root), whether its
    registry still names them or not."""
    real = os.path.realpath(root)
    kinds = ("ram", "deciphered", "inflated")
    names = {"/memfd:imgattach-%s:%s%s" % (kind, real, gone)
             for kind in kinds for gone in ("", " (deleted)")}
    prefixes = tuple("/memfd:imgattach-%s:%s/" % (kind, real) for kind in kinds)
    found = []
    try:
        blocks = sorted(os.listdir("/sys/block"))
    except OSError:
        return found
    for name in blocks:
        if not name.startswith("loop"):
            continue
        back = (read_text("/sys/block/%s/loop/backing_file" % name) or "").rstrip("\n")
        if back in names or (below and back.startswith(prefixes)):
            found.append("/dev/" + name)
    return found


def release(root):
    """Detaches what the disk-image controller left attached for the device directory at
    root; for directories a test made by other means (mkdevdir.py) before it removes them."""
    for loop in controller_loops(root):
        detach_loop(loop)

def detach_loop(loop, seconds=60):
    """Detaches a loop device, again while it is busy: a lazily unmounted partition or a
    server still ending holds it a moment, and a refused detach would leave it set up over an
    image that no one removes."""
    backing = "/sys/block/%s/loop/backing_file" % os.path.basename(loop)
    ours = read_text(backing)
    deadline = time.monotonic() + seconds
    while True:
        subprocess.run(["losetup", "-d", loop], capture_output=True, timeout=60)
        # Another run may set the freed device up at once: only our image is waited for.
        now = read_text(backing)
        if now is None or now != ours or time.monotonic() > deadline:
            return
        time.sleep(0.1)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def drop_stale_pages(loop):
    """Drops what the kernel still caches for a loop device just set up: a device number
    used before may hold pages of the image it had then."""
    subprocess.run(["blockdev", "--flushbufs", loop], capture_output=True, timeout=60)
