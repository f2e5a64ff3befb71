#!/usr/bin/python3
"""Lays out a simulated device directory by hand (on top of devdir.py).

    tests/support/mkdevdir.py DIR [--build BUILD_DIR] [--tolvar] [--plugin FILE ...]
                              [--nvram KEY=VALUE ...] [--bootargs TEXT] [--vomo]
                              [--container] [--update PKG --old OLD]

DIR is made if missing and kept afterwards. The built programs the system starts (nvram,
reboot, halt) are linked from BUILD_DIR (default $ORVANE_BUILD_DIR, else build/dev) at
their device paths. --tolvar adds what the restore daemon looks for at start-up: an
/etc/fstab, the USB multiplexer and watchdog registry entries and a baseband entry;
--plugin copies a plug-in into /usr/libexec/tolvar/plugins/ (repeatable); --nvram sets an
NVRAM variable (a string); --bootargs sets kern.bootargs; --vomo makes /dev/disk0 a Vomo
medium with System, Data, Baseband Data and Update as HFS Plus volumes (vomofixture.py), which
the simulated Vomo driver presents as disk0s1 and disk0s1s1 .. disk0s1s4, and links the
recording stand-ins of the mount and HFS Plus tools. --container makes /dev/disk0 a GPT
disk whose one partition holds a Velk container with the volumes System, Data, Baseband
Data and Update (disk0s1s1 .. disk0s1s4), made by velkdev and velkmake, with the real velkverify and,
where FUSE mounts are possible (root and /dev/fuse), the real velkattach (else the
recording stand-in, whose volumes are the directories mnt1/ and mnt2/), the NAND
controller and the stand-ins of the other system tools. --update PKG --old OLD (with
--container) does the update client's part for the package PKG that `suvel-dev payload
make OLD NEW PKG` built: OLD on the System volume, PKG at the update path
/private/var/Zupkit/update/source/, Update.plist, the System volume's pre.qit on the Update
volume, the signer's certificate (--cert, the one PKG was signed for) where the device
trusts it, and the personalised boot bundle the identity rows check, made for this device.
Then, for example:

    ORVANE_ROOT=DIR ORVANE_TOLVAR_PORT=62078 BUILD_DIR/restore/daemon/tolvar
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devdir import DeviceDir, entry  # noqa: E402
import plistxml  # noqa: E402


CONTAINER_TYPE = "7C3457EF-0000-11AA-AA11-00306543ECAC"
VELK_FS = "/System/Library/Filesystems/velk.fs/"
VOLUMES = ("System", "Data", "Baseband Data", "Update")
# Where the daemon mounts each volume.
VOLUME_MOUNTS = {"System": "/mnt1", "Data": "/mnt1/private/var",
                 "Baseband Data": "/mnt1/private/var/wireless/baseband_data", "Update": "/mnt2"}
UPDATE_PATH = "/private/var/Zupkit/update/"
CERTIFICATE = "/System/Library/Tethra/CorvelRuveriraDirivi.pem"
UPDATER_LIBRARIES = ("/usr/lib/libUartprog.dylib", "/usr/lib/libTapmend.dylib",
                     "/usr/lib/libTavixSWDHIDFlashUpdater.dylib",
                     "/usr/lib/updaters/libChipward.dylib")


def host_run(cmd, **kw):
    """A host tool on host paths."""
    env = dict(os.environ)
    env.pop("ORVANE_ROOT", None)
    return subprocess.run(cmd, check=True, capture_output=True, env=env, timeout=600, **kw)


def fuse_mounts_possible():
    return (os.geteuid() == 0 and os.access("/dev/fuse", os.R_OK | os.W_OK)
            and shutil.which("umount") is not None)


def add_container(dev, build):
    """disk0: a GPT disk whose one partition holds a container with the four volumes. Returns
    whether the real velkattach is installed."""
    size = 512 * len(VOLUMES) + 64
    dev.add_disk(0, size + 16, [(size, CONTAINER_TYPE, "Container")], loop=False)
    dev.write()
    # The container and its first volume through the partition node (the test build's
    # velkdev, as the daemon's storage tests make it), the others by velkmake -A.
    subprocess.run([os.path.join(build, "tests/support/velkdev/velkdev"), "newfs",
                    "/dev/disk0s1", "-", "volname=" + VOLUMES[0]], check=True,
                   capture_output=True, env=dev.env(), timeout=300)
    for name in VOLUMES[1:]:
        subprocess.run([os.path.join(build, "container-tools/make/velkmake"), "-A", "-v", name,
                        "disk0s1"], check=True, capture_output=True, env=dev.env(),
                       stdin=subprocess.DEVNULL, timeout=300)
    from devdir import STANDINS
    dev.install_standins([n for n in STANDINS if n != "lsof"])
    dev.install("container-tools/check/velkverify", VELK_FS + "velkverify")
    dev.add_entry(entry("TavixNANDController", name="nand",
                        properties={"TavixNANDStatus": "Ready"}))
    real = fuse_mounts_possible()
    if real:
        dev.install("container-tools/attach/velkattach", VELK_FS + "velkattach")
    dev.write()
    return real


class Volumes:
    """The container's volumes mounted where the daemon mounts them, for the time the update
    client writes to them (the real velkattach), or the stand-in's directories."""

    def __init__(self, dev, build, real):
        self.dev, self.real = dev, real
        self.velkattach = os.path.join(build, "container-tools/attach/velkattach")
        self.mounted = []

    def __enter__(self):
        if self.real:
            for slot, name in enumerate(VOLUMES, 1):
                point = VOLUME_MOUNTS[name]
                os.makedirs(self.dev.host(point), exist_ok=True)
                subprocess.run([self.velkattach, "/dev/disk0s1s%d" % slot, point], check=True,
                               capture_output=True, env=self.dev.env(), timeout=300)
                self.mounted.append(point)
                if name == "System" and not os.path.lexists(self.dev.host("/mnt1/var")):
                    os.makedirs(self.dev.host("/mnt1/private/var"), exist_ok=True)
                    os.symlink("private/var", self.dev.host("/mnt1/var"))
        else:
            os.makedirs(self.dev.host("/mnt1/private/var/wireless"), exist_ok=True)
            if not os.path.lexists(self.dev.host("/mnt1/var")):
                os.symlink("private/var", self.dev.host("/mnt1/var"))
        return self

    def __exit__(self, *exc):
        for point in reversed(self.mounted):
            subprocess.run([self.velkattach, "--unmount", point], check=True,
                           capture_output=True, env=self.dev.env(), timeout=900)
        self.mounted = []


def lay_update(dev, build, package, old, cert, real):
    """The update client's part: the old system, the package, its property lists, pre.qit,
    the trusted certificate and the personalised bundle."""
    import plistlib
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "suvelpkg"))
    import applypkg
    suvel_dev = os.path.join(build, "tests/support/suveldev/suvel-dev")
    work = dev.host("/suvelpkg")
    os.makedirs(work, exist_ok=True)
    with Volumes(dev, build, real):
        mnt1, mnt2 = dev.host("/mnt1"), dev.host("/mnt2")
        host_run(["cp", "-a", old.rstrip("/") + "/.", mnt1])
        # What the System volume holds besides the system (the data volume's mount point)
        # stays out of pre.qit, as post.qit leaves it out of the new system.
        arch = host_run([suvel_dev, "archive", "create", mnt1]).stdout
        host_run([suvel_dev, "qit", "gen", os.path.join(mnt2, "pre.qit")], input=arch)
        plist = {"update-path": UPDATE_PATH, "apply-options": {}, "BaseUpdate": True,
                 "personalization-variant": applypkg.VARIANTS[0]}
        for path in (os.path.join(mnt2, "Update.plist"),
                     dev.host("/mnt1/private/var/Zupkit/Update.plist")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                plistxml.dump(plist, f)
        scratch = dev.host("/mnt1" + UPDATE_PATH)
        os.makedirs(scratch, exist_ok=True)
        host_run(["cp", "-a", package.rstrip("/"), os.path.join(scratch, "source")])
        boot = os.path.join(scratch, "target/boot")
        applypkg.bundle(boot, work)
        # The firmware the daemon's updaters flash: the test images, kept in the bundle (on
        # the data volume, so that neither tree has to carry them).
        images = {key: ("/mnt1" + UPDATE_PATH + "target/boot/firmware/" + name, kind)
                  for key, (name, kind) in applypkg.FIRMWARE_IMAGES.items()}
        written = applypkg.firmware(boot, images)
        for key, (path, _) in images.items():
            os.makedirs(os.path.dirname(dev.host(path)), exist_ok=True)
            with open(dev.host(path), "wb") as f:
                f.write(written[key])
    os.makedirs(os.path.dirname(dev.host(CERTIFICATE)), exist_ok=True)
    shutil.copyfile(cert, dev.host(CERTIFICATE))
    applypkg.personalize(dev, work)
    # The devices the firmware updaters write to: the simulated SPI NOR flash and the
    # updater library stand-in at each library path.
    updater = os.path.join(build, "restore/daemon/firmware/tolvar_updater_sim.so")
    for lib in UPDATER_LIBRARIES:
        dev.install_file(updater, lib, mode=0o755)
    dev.add_entry(entry("TavixEmbeddedSimpleSPINORFlasherDriver"))
    dev.chosen.update({"boot-nonce": bytes.fromhex("a1b2c3d4e5f60718")})
    dev.write()


def lay_out(path, build, tolvar=False, plugins=(), nvram=None, bootargs="", vomo=False,
            container=False, update=None):
    """Writes the device directory at path and returns its DeviceDir. update: (package,
    old tree, certificate) with container."""
    os.makedirs(path, exist_ok=True)
    os.environ["ORVANE_BUILD_DIR"] = os.path.abspath(build)
    dev = DeviceDir(path=os.path.abspath(path), keep=True)
    for p in plugins:
        dev.install_file(p, "/usr/libexec/tolvar/plugins/" + os.path.basename(p), mode=0o755)
    if tolvar:
        fstab = dev.host("/etc/fstab")
        os.makedirs(os.path.dirname(fstab), exist_ok=True)
        with open(fstab, "wb") as f:
            f.write(b"/dev/md0 / hfs ro 0 1\n")
        dev.add_entry(entry("RgService", name="baseband",
                            properties={"device-imei": b"356938035643809\x00"}))
        dev.add_entry(entry("TavixUSBDeviceMux"))
        dev.add_entry(entry("RgWatchDogTimer"))
    dev.nvram.update(nvram or {})
    dev.sysctl["kern.bootargs"] = bootargs
    dev.write()
    if container:
        real = add_container(dev, build)
        if update:
            lay_update(dev, build, *update, real=real)
    if vomo:
        import vomofixture
        vomofixture.build(dev.host("/dev/disk0"))
        dev.install_standins()
    return dev


def main(argv):
    ap = argparse.ArgumentParser(description="Lays out a simulated device directory.")
    ap.add_argument("dir")
    ap.add_argument("--build", default=os.environ.get("ORVANE_BUILD_DIR") or "build/dev")
    ap.add_argument("--tolvar", action="store_true")
    ap.add_argument("--plugin", action="append", default=[])
    ap.add_argument("--nvram", action="append", default=[], metavar="KEY=VALUE")
    ap.add_argument("--bootargs", default="")
    ap.add_argument("--vomo", action="store_true",
                    help="make /dev/disk0 a Vomo medium with the four HFS Plus volumes")
    ap.add_argument("--container", action="store_true",
                    help="make /dev/disk0 a container disk with the four Velk volumes")
    ap.add_argument("--update", metavar="PKG",
                    help="lay out the package PKG (suvel-dev payload make) on the container")
    ap.add_argument("--old", metavar="OLD", help="the tree PKG was made from (with --update)")
    ap.add_argument("--cert", metavar="CERT", help="the signer's certificate (with --update)")
    ap.add_argument("--release", action="store_true",
                    help="only detach the loop devices the disk-image controller left attached "
                         "for DIR (the daemon's RAM disk, attached images), as a restart does")
    a = ap.parse_args(argv)
    if a.release:
        import devdir
        devdir.release(a.dir)
        return 0
    if a.update and not (a.container and a.old and a.cert):
        ap.error("--update wants --container, --old and --cert")
    if a.container and a.vomo:
        ap.error("--container and --vomo both make /dev/disk0")
    for p in (a.update, a.old):
        if p and not os.path.isdir(p):
            ap.error("no directory %s" % p)
    if a.cert and not os.path.isfile(a.cert):
        ap.error("no certificate file %s" % a.cert)
    nvram = {}
    for kv in a.nvram:
        key, sep, value = kv.partition("=")
        if not sep or not key:
            ap.error("--nvram wants KEY=VALUE, got %r" % kv)
        nvram[key] = value
    for p in a.plugin:
        if not os.path.isfile(p):
            ap.error("no plug-in file %s" % p)
    if not os.path.isdir(a.build):
        ap.error("no build directory %s" % a.build)
    lay_out(a.dir, a.build, a.tolvar, a.plugin, nvram, a.bootargs, a.vomo, a.container,
            (os.path.abspath(a.update), os.path.abspath(a.old), os.path.abspath(a.cert))
            if a.update else None)
    print(os.path.abspath(a.dir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
