#!/usr/bin/env bash
# osseltool's signature check of a 10 MiB signed firmware with a 4096-bit key (the
# measurement dump: manifest hash, chain and signature for both objects) beside
# "openssl dgst -sha1 -verify" plus "openssl asn1parse" on the same file (aim: within 1.5x
# their sum); imgattach attach plus eject of ram://5120 beside "losetup --find --show" plus
# "losetup -d" on a file of the same size (aim: within 3x). Runs in the same process tree,
# 5 rounds each. Usage: bench/ossel_imgattach_vs_peers.sh [release build dir]
set -uo pipefail
build="$(cd "${1:-build/release}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$build/hardware/coprocessor/osseltool" ] || { echo "missing osseltool (build the release preset)"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export PYTHONPATH="$src/tests/support:$src/tests/support/vessa" ORVANE_BUILD_DIR="$build"
python3 - "$root" <<'PY'
import os, subprocess, sys, tempfile
import ossel_firmware as of
from devdir import DeviceDir, ossel_arm_io, ossel_manager
root = sys.argv[1]
with tempfile.TemporaryDirectory() as work:
    of.make_pki(work, bits=4096)
    inter, leaf = of.der(work, "inter.pem"), of.der(work, "leaf-inter.pem")
    img, mf = of.firmware(work, [inter, leaf], data=os.urandom(10 * 1024 * 1024 - 16384))
    dev = DeviceDir(root, keep=True)
    dev.add_device_tree_entry(ossel_arm_io())
    dev.add_entry(ossel_manager())
    with open(os.path.join(work, "root.der"), "wb") as f:
        f.write(of.der(work, "root.pem"))
    dev.install_file(os.path.join(work, "root.der"), "/usr/share/ossel/root-ca.der")
    dev.write()
    with open(dev.host("/fw.vessa"), "wb") as f:
        f.write(img)
    subprocess.run(["openssl", "x509", "-in", os.path.join(work, "leaf-inter.pem"), "-pubkey",
                    "-noout", "-out", dev.host("/leaf.pub")], check=True)
    with open(dev.host("/body.bin"), "wb") as f:
        f.write(img)
    with open(dev.host("/body.sig"), "wb") as f:
        f.write(of.sign(work, os.path.join(work, "leaf.key"), img))
PY
t() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 )); }
best() { local b=999999999 v; for _ in 1 2 3 4 5; do v=$("$@"); [ "$v" -lt "$b" ] && b=$v; done; echo "$b"; }
ours() { ORVANE_ROOT="$root" t "$root/usr/libexec/osseltool" --dump-fw /fw.vessa; }
peer() {
  local a b
  a=$(t openssl dgst -sha1 -verify "$root/leaf.pub" -signature "$root/body.sig" "$root/body.bin")
  b=$(t openssl asn1parse -inform DER -in "$root/fw.vessa")
  echo $(( a + b ))
}
o=$(best ours); p=$(best peer)
awk -v o="$o" -v p="$p" 'BEGIN { printf "signature check, 10 MiB, RSA-4096: osseltool %d us, openssl dgst+asn1parse %d us, ratio %.2f (aim <= 1.5)\n", o, p, o / p }'
if [ -w /dev/loop-control ]; then
  attach() {
    local t0 t1 out disk
    t0=$(date +%s%N)
    out=$(ORVANE_ROOT="$root" "$root/usr/sbin/imgattach" -nomount ram://5120)
    disk=$(echo "$out" | awk '{print $1}')
    ORVANE_ROOT="$root" "$root/usr/sbin/imgattach" -e "$disk" >/dev/null
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 ))
  }
  loset() {
    local t0 t1 dev
    truncate -s 2621440 "$root/ram.img"
    t0=$(date +%s%N)
    dev=$(losetup --find --show "$root/ram.img")
    losetup -d "$dev"
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 ))
  }
  o=$(best attach); p=$(best loset)
  awk -v o="$o" -v p="$p" 'BEGIN { printf "attach+eject ram://5120: imgattach %d us, losetup %d us, ratio %.2f (aim <= 3)\n", o, p, o / p }'
else
  echo "attach+eject: loop devices unavailable here, skipped"
fi
