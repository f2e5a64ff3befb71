#!/usr/bin/env bash
# tolvar's storage services: a simulated device with a GPT disk (made by sgdisk), the NAND
# service and the secure co-processor; a host session asks a test plug-in to probe the
# storage and make the read-write RAM disk (the real imgattach), an update leaves a crash
# report and a history file on it, and "Reboot" ends the run: the monitor copies them onto
# the data partition before it asks for the reboot. The HFS Plus tools are recording
# stand-ins (Linux has none). $1 is the release build directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
source "$src/tools/demo.d/expect.inc"
root="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  # Eject the RAM disk (the simulated controller backs it with a host loop device).
  ram="$(/usr/bin/python3 -c 'import plistlib,sys
print(" ".join(m["device"] for m in plistlib.load(open(sys.argv[1],"rb")).get("mounts",[]) if m["path"]=="/mnt5"))' \
    "$root/mount-table.plist" 2>/dev/null)"
  for node in $ram; do ORVANE_ROOT="$root" "$build/imaging/attach/imgattach" -e "$node" >/dev/null 2>&1; done
  [ -n "${KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT

echo "-- a device directory: disk0 with System, Data and Update (sgdisk), a ready NAND service"
/usr/bin/python3 - "$root" "$build" "$src" <<'PY' || { echo "could not lay out the directory"; exit 1; }
import os, sys
sys.path.insert(0, os.path.join(sys.argv[3], "tests/support"))
os.environ["ORVANE_BUILD_DIR"] = sys.argv[2]
from devdir import DeviceDir, entry, ossel_manager
dev = DeviceDir(sys.argv[1], keep=True)
dev.install_file(os.path.join(sys.argv[2], "tests/storage/tolvar_storage_plugin.tolvar"),
                 "/usr/libexec/tolvar/plugins/storage.tolvar", mode=0o755)
dev.add_disk(0, 48, [(16, "AF00", "System"), (16, "AF00", "Data"), (0, "AF00", "Update")],
             loop=False)
dev.add_entry(entry("TavixNANDController", name="nand", properties={"TavixNANDStatus": "Ready"}))
dev.add_entry(ossel_manager())
dev.add_entry(entry("TavixMobileApNonce", name="ap-nonce"))  # the engine clears the boot nonce
os.makedirs(dev.host("/etc"), exist_ok=True)
with open(dev.host("/etc/fstab"), "w") as f:
    f.write("/dev/md0 / hfs ro 0 1\n")
dev.programs.pop("/usr/libexec/osseltool", None)
dev.write()
dev.install_standins()
dev.install_standin("osseltool", "/usr/libexec/osseltool")
PY
echo "\$ sgdisk -p dev/disk0"
sgdisk -p "$root/dev/disk0" | sed -n '/^Number/,$p' | sed 's/^/   /'

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
echo "-- tolvar started in it on 127.0.0.1:$port (device waits compressed 100 times)"
ORVANE_ROOT="$root" ORVANE_TOLVAR_PORT="$port" ORVANE_TIME_SCALE=100 ORVANE_DEVICE_WAIT_LIMIT=30 \
  setsid "$build/restore/daemon/tolvar" >"$root/tolvar.out" 2>&1 &
pid=$!

/usr/bin/python3 - "$port" "$root" "$src/tools/demo.d" <<'PY'
import os, sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[3])
from tolvar_host import Session

port, root = int(sys.argv[1]), sys.argv[2]
request = Session(port, wait=30, timeout=20).request

print("-- the host session")
request({"Request": "StorageProbe"})
request({"Request": "StorageMakeRamdisk"})
os.makedirs(os.path.join(root, "mnt5/checkpoint"), exist_ok=True)
with open(os.path.join(root, "mnt5/update-crash.ips"), "w") as f:
    f.write('{"bug_type":"109","name":"suvel"}\n')
with open(os.path.join(root, "mnt5/checkpoint/ota_patch.txt"), "w") as f:
    f.write("[02:00:00.0000-GMT]{1>2} CHECKPOINT BEGIN: PATCH\n")
print("   (the update writes mnt5/update-crash.ips and mnt5/checkpoint/ota_patch.txt)")
request({"Request": "Reboot"}, answer=False)
PY
check_status 0 $? "the host session"

for _ in $(seq 1 300); do
  [ -s "$root/power-requests.log" ] && break
  sleep 0.05
done
echo "-- the monitor's sync at the end of the run"
grep -E "OSSEL OS is|will be synced to|mounted on /mnt2|^Copying|Total files" "$root/tolvar.out" \
  | sed 's/^/   /'
echo "-- the device's mount table (/mount-table.plist)"
/usr/bin/python3 - "$root/mount-table.plist" <<'PY'
import plistlib, sys
for m in plistlib.load(open(sys.argv[1], "rb")).get("mounts", []):
    print("   %-14s on %-6s (%s%s)" % (m["device"], m["path"], m["type"],
                                    ", read-only" if m["read-only"] else ""))
PY
echo "\$ ls -ln mnt2/mobile/Library/Logs/Faultlogs"
ls -ln "$root/mnt2/mobile/Library/Logs/Faultlogs" | sed 's/^/   /'
echo "-- the boot nonce, cleared by the checkpoint engine at start (/ap-nonce.plist)"
/usr/bin/python3 -c 'import plistlib,sys; print("   clear-count: %s" % plistlib.load(open(sys.argv[1],"rb")).get("clear-count"))' \
  "$root/ap-nonce.plist" 2>/dev/null || echo "   (not cleared)"
echo "-- the power request: $(cat "$root/power-requests.log" 2>/dev/null || echo none)"
grep -qx "reboot" "$root/power-requests.log" 2>/dev/null || demo_fail "no reboot was requested"
[ -s "$root/mnt2/mobile/Library/Logs/Faultlogs/update-crash.ips" ] ||
  demo_fail "the crash report was not copied onto the data partition"
grep -q "will be synced to" "$root/tolvar.out" || demo_fail "the monitor did not sync the RAM disk"
demo_end
