#!/usr/bin/python3
"""A recording stand-in for a tool of the simulated device.

Linked at a tool's device path (for example "<ORVANE_ROOT>/sbin/plusverify"), it takes its
name from the link and, inside the device directory named by ORVANE_ROOT:
  - appends one JSON line {"argv": [...arguments...], "input-sha256": "..." (when its input
    was read)} to "/standin/<name>.log";
  - answers from "/standin/<name>.json" when present: {"exit": N (default 0), "stdout":
    text, "fail-on": {argument: exit status} (an argument among its own that picks another
    status), "fail-while": {"path": device path, "contains": text, "exit": status,
    "argument": an argument (optional)} (the status while the file holds the text, for
    calls with that argument: a failure from a given step of a run on), "read-input": true
    (read standard input whole and record its SHA-256)}.
Tools that mount act on the device's mount table ("/mount-table.plist", the format of
platform/system/mount_table.h) when they succeed:
  plusattach, velkattach  [-o rdonly] device mount-point   record the mount (type "hfs"/"velk")
  mount -u -r|-w device mount-point                        change the read-only flag
  mount -t TYPE -u -o... (6) device mount-point            likewise (-ordonly or -orw)
  mount -t TYPE device mount-point                         mount through the device's own
        tool: type "velk" runs "/System/Library/Filesystems/velk.fs/velkattach", type "hfs"
        runs "/sbin/plusattach" (each as found in the device directory: this stand-in or the
        real program) with the device and the mount point, and exits with its status; the
        tool puts the mount in the table (the stand-in records it, a real FUSE mount shows in
        the kernel's table). Without such a tool the mount is recorded here.
  umount mount-point                                       remove the last mount there
  plusprobe -J|-U mount-point    journaling on or off: sets "journaled" of the last mount
                                 there (exit 1 when nothing is mounted there)
  lsof                           prints the listing of open files: the answer's "stdout", or
                                 the listing's header line alone
Other names (plusverify, plusmake, velkmigrate, ...) only record and answer.
"""
import fcntl
import hashlib
import json
import os
import plistlib
import subprocess
import sys

# Device directories link to this file; the helper is beside its real directory.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), ".."))
import plistxml  # noqa: E402

MOUNT_TABLE = "mount-table.plist"
# The tools "mount -t TYPE" hands a mount to, by type.
ATTACH_TOOLS = {"velk": "/System/Library/Filesystems/velk.fs/velkattach",
                "hfs": "/sbin/plusattach"}
LSOF_HEADER = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"


def device_path(root, path):
    return os.path.join(root, path.lstrip("/"))


def update_mounts(root, change):
    path = device_path(root, MOUNT_TABLE)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        table = {}
        if os.path.exists(path):
            with open(path, "rb") as f:
                table = plistlib.load(f)
        mounts = list(table.get("mounts", []))
        ok = change(mounts)
        if not ok:
            return False
        table["mounts"] = mounts
        tmp = "%s.tmp.%d" % (path, os.getpid())
        with open(tmp, "wb") as f:
            plistxml.dump(table, f, fmt=plistlib.FMT_XML)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        return True


def main():
    root = os.environ.get("ORVANE_ROOT", "")
    if not root:
        sys.stderr.write("stand-in: ORVANE_ROOT is not set\n")
        return 70
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    sdir = device_path(root, "standin")
    os.makedirs(sdir, exist_ok=True)
    answer = {}
    apath = os.path.join(sdir, name + ".json")
    if os.path.exists(apath):
        with open(apath) as f:
            answer = json.load(f)
    record = {"argv": args}
    if answer.get("read-input"):
        record["input-sha256"] = hashlib.sha256(sys.stdin.buffer.read()).hexdigest()
    with open(os.path.join(sdir, name + ".log"), "a") as f:
        f.write(json.dumps(record) + "\n")
    status = int(answer.get("exit", 0))
    for arg, code in answer.get("fail-on", {}).items():
        if arg in args:
            status = int(code)
    cond = answer.get("fail-while")
    if cond and (cond.get("argument") is None or cond["argument"] in args):
        try:
            with open(device_path(root, cond["path"]), "rb") as f:
                if cond["contains"].encode() in f.read():
                    status = int(cond.get("exit", 1))
        except OSError:
            pass
    if answer.get("stdout"):
        sys.stdout.write(answer["stdout"])
    elif name == "lsof":
        sys.stdout.write(LSOF_HEADER)
    sys.stdout.flush()
    if status != 0:
        return status
    for path, text in answer.get("write-files", {}).items():
        host = device_path(root, path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(text)

    if name in ("plusattach", "velkattach"):
        rest = list(args)
        read_only = False
        if len(rest) >= 2 and rest[0] == "-o":
            read_only = "rdonly" in rest[1].split(",")
            rest = rest[2:]
        if len(rest) != 2:
            sys.stderr.write("%s: usage: %s [-o rdonly] device mount-point\n" % (name, name))
            return 64
        dev, mnt = rest
        os.makedirs(device_path(root, mnt), exist_ok=True)
        entry = {"device": dev, "path": mnt.rstrip("/") or "/",
                 "type": "hfs" if name == "plusattach" else "velk", "read-only": read_only}
        update_mounts(root, lambda m: m.append(entry) or True)
    elif name == "mount":
        # mount -u -r|-w device mount-point, or the in-place update with every option pair:
        # mount -t TYPE -u -o... (six pairs) device mount-point.
        if len(args) == 4 and args[0] == "-t" and args[1] != "-u":
            return mount_with_tool(root, args[1], args[2], args[3])
        if len(args) == 4 and args[0] == "-u" and args[1] in ("-r", "-w"):
            read_only = args[1] == "-r"
        elif (len(args) == 11 and args[0] == "-t" and args[2] == "-u" and
              all(a.startswith("-o") for a in args[3:9]) and
              ("-ordonly" in args[3:9]) != ("-orw" in args[3:9])):
            read_only = "-ordonly" in args[3:9]
        else:
            sys.stderr.write("mount: usage: mount -u -r|-w device mount-point\n")
            return 64
        mnt = args[-1].rstrip("/") or "/"

        def remount(mounts):
            for m in reversed(mounts):
                if m.get("path") == mnt:
                    m["read-only"] = read_only
                    return True
            return False
        if not update_mounts(root, remount):
            sys.stderr.write("mount: %s: not mounted\n" % mnt)
            return 32
    elif name == "umount":
        mnt = (args[-1] if args else "").rstrip("/") or "/"

        def remove(mounts):
            for i in range(len(mounts) - 1, -1, -1):
                if mounts[i].get("path") == mnt:
                    del mounts[i]
                    return True
            return False
        if not update_mounts(root, remove):
            return 1
    elif name == "plusprobe":
        if len(args) != 2 or args[0] not in ("-J", "-U"):
            sys.stderr.write("plusprobe: usage: plusprobe -J|-U mount-point\n")
            return 64
        mnt = args[1].rstrip("/") or "/"

        def journal(mounts):
            for m in reversed(mounts):
                if m.get("path") == mnt:
                    m["journaled"] = args[0] == "-J"
                    return True
            return False
        if not update_mounts(root, journal):
            sys.stderr.write("plusprobe: %s: not mounted\n" % mnt)
            return 1
    return 0


def mount_with_tool(root, fstype, dev, mnt):
    """mount -t TYPE DEVICE DIR: the device's attach tool for the type mounts, else the
    mount is recorded here."""
    tool = ATTACH_TOOLS.get(fstype)
    if tool and os.access(device_path(root, tool), os.X_OK):
        sys.stdout.flush()
        return subprocess.run([device_path(root, tool), dev, mnt]).returncode
    os.makedirs(device_path(root, mnt), exist_ok=True)
    entry = {"device": dev, "path": mnt.rstrip("/") or "/", "type": fstype, "read-only": False}
    update_mounts(root, lambda m: m.append(entry) or True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
