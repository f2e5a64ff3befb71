#!/usr/bin/python3
"""Lays out a simulated device directory by hand (on top of devdir.py).

    tests/support/mkdevdir.py DIR [--build BUILD_DIR] [--tolvar] [--plugin FILE ...]
                              [--nvram KEY=VALUE ...] [--bootargs TEXT] [--vomo]

DIR is made if missing and kept afterwards. The built programs the system starts (nvram,
reboot, halt) are linked from BUILD_DIR (default $ORVANE_BUILD_DIR, else build/dev) at
their device paths. --tolvar adds what the restore daemon looks for at start-up: an
/etc/fstab, the USB multiplexer and watchdog registry entries and a baseband entry;
--plugin copies a plug-in into /usr/libexec/tolvar/plugins/ (repeatable); --nvram sets an
NVRAM variable (a string); --bootargs sets kern.bootargs; --vomo makes /dev/disk0 a Vomo
medium with System, Data, Baseband Data and Update as HFS Plus volumes (vomofixture.py), which
the simulated Vomo driver presents as disk0s1 and disk0s1s1 .. disk0s1s4, and links the
recording stand-ins of the mount and HFS Plus tools. Then, for example:

    ORVANE_ROOT=DIR ORVANE_TOLVAR_PORT=62078 BUILD_DIR/restore/daemon/tolvar
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devdir import DeviceDir, entry  # noqa: E402


def lay_out(path, build, tolvar=False, plugins=(), nvram=None, bootargs="", vomo=False):
    """Writes the device directory at path and returns its DeviceDir."""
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
    a = ap.parse_args(argv)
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
    lay_out(a.dir, a.build, a.tolvar, a.plugin, nvram, a.bootargs, a.vomo)
    print(os.path.abspath(a.dir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
