#!/usr/bin/python3
"""Stand-in for the device's /usr/sbin/nvram in daemon tests: keeps NVRAM in the device
directory's nvram.plist (a flat dictionary). Forms: name=value, -s [name=value], -d name,
-c, -p, -xp. Values are stored as strings. Every call is appended to nvram-calls.log."""
import os
import plistlib
import sys

root = os.environ.get("ORVANE_ROOT", "/")
path = os.path.join(root, "nvram.plist")
with open(os.path.join(root, "nvram-calls.log"), "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
try:
    with open(path, "rb") as f:
        store = plistlib.load(f)
except FileNotFoundError:
    store = {}
args = sys.argv[1:]
if args and args[0] == "-s":
    args = args[1:]
if args and args[0] == "-d":
    store.pop(args[1], None)
elif args and args[0] == "-c":
    store = {}
elif args and args[0] == "-xp":
    sys.stdout.write(plistlib.dumps(store).decode())
elif args and args[0] == "-p":
    for k, v in store.items():
        print(f"{k}\t{v}")
elif args:
    name, sep, value = args[0].partition("=")
    if not sep:
        sys.exit(1)
    store[name] = value
tmp = path + ".tmp"
with open(tmp, "wb") as f:
    plistlib.dump(store, f)
os.replace(tmp, path)
