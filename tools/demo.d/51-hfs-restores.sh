#!/usr/bin/env bash
# blockcast and HFS Plus: an HFS Plus image (made by xorriso) restored hidden, then restored
# as a case-sensitive (HFSX) volume, and what sleuthkit sees of each: nothing of the hidden
# one, an HFSX volume with every name and every file's bytes of the other; plusverify
# checks the converted volume. $1 is the release build directory.
set -uo pipefail
source "$(dirname "$0")/expect.inc"
build="$1"
bc="$build/imaging/restore/blockcast"
mk="$build/tests/support/imgfixture/img_mkimage"
pv="$build/imaging/hfsplus/plusverify"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev" "$root/sbin" "$root/tmp"
for t in xorriso sgdisk fsstat fls icat; do
  command -v "$t" >/dev/null || { echo "   ($t not installed: skipped)"; exit 0; }
done
ln -s "$(realpath "$pv")" "$root/sbin/plusverify"

echo "-- an HFS Plus volume from xorriso: names whose case order and binary order differ"
tree="$root/tmp/tree"
mkdir -p "$tree/Letters/Deep"
for i in $(seq 1 60); do
  for p in a B c D; do echo "$p$i" >"$tree/Letters/$p$i.txt"; done
done
echo "read me" >"$tree/Readme"
echo "apple" >"$tree/apple"
head -c 200000 /dev/urandom >"$tree/Letters/Deep/Zed.bin"
xorriso -outdev "$root/tmp/hfs.iso" -hfsplus on -map "$tree" / >/dev/null 2>&1
python3 - "$root/tmp/hfs.iso" "$root/tmp/hfs.raw" <<'EOF'
import struct, sys
b = open(sys.argv[1], "rb").read()
for off in range(0, len(b) - 1536, 2048):
    h = b[off + 1024:off + 1536]
    if h[:2] == b"H+" and struct.unpack(">H", h[2:4])[0] == 4:
        bs, total = struct.unpack(">II", h[40:48])
        open(sys.argv[2], "wb").write(b[off:off + bs * total])
        break
EOF
"$mk" "$root/tmp/hfs.raw" "$root/tmp/hfs.img"
ls -l "$root/tmp/hfs.raw" "$root/tmp/hfs.img" | awk '{print "   " $5 "  " $9}' | sed "s|$root||"
names=$(cd "$tree" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
echo "   $(wc -l <<<"$names") files"

echo "-- the simulated disk /dev/disk2: 40 MiB, two 16 MiB partitions of type Tavix_HFS"
truncate -s 40M "$root/dev/disk2"
ln -s disk2 "$root/dev/rdisk2"
sgdisk -n 1:2048:+16M -t 1:AF00 -n 2:34816:+16M -t 2:AF00 "$root/dev/disk2" >/dev/null
export ORVANE_ROOT="$root"

signature() { # the two bytes at 1024 into the partition that starts at sector $1
  dd if="$root/dev/disk2" bs=1 skip=$(($1 * 512 + 1024)) count=2 status=none | od -An -tx1 |
    tr -d ' \n'
}

echo "\$ blockcast restore --source /tmp/hfs.img --target /dev/disk2s1 --hidden --noprompt"
expect_ok "$bc" restore --source /tmp/hfs.img --target /dev/disk2s1 --hidden --noprompt
sig=$(signature 2048)
echo "   signature at byte 1024: $sig (H+ inverted is b7d4)"
[ "$sig" = b7d4 ] || demo_fail "the hidden volume's signature is $sig"
echo "\$ fsstat -o 2048 disk2   (sleuthkit finds no file system there)"
expect_status 1 fsstat -o 2048 "$root/dev/disk2"

echo "\$ blockcast restore --source /tmp/hfs.img --target /dev/disk2s2 --erase --format HFSX --noprompt"
expect_says 0 "Rebuilding catalog" "$bc" restore --source /tmp/hfs.img --target /dev/disk2s2 \
  --erase --format HFSX --noprompt
sig=$(signature 34816)
echo "   signature at byte 1024: $sig (HX is 4858)"
[ "$sig" = 4858 ] || demo_fail "the converted volume's signature is $sig"
echo "\$ fsstat -o 34816 disk2"
expect_says 0 "File System Type: HFSX" fsstat -o 34816 "$root/dev/disk2"
echo "\$ fls -r -p -o 34816 disk2   (regular files, the system files left out)"
listing=$(fls -r -p -o 34816 "$root/dev/disk2" | awk -F'\t' '$1 ~ /^r\/r/ && $2 !~ /(^|\/)\$/')
printf '%s\n' "$listing" | head -n 4 | sed 's/^/   /'
echo "   ... $(wc -l <<<"$listing") files"
got=$(printf '%s\n' "$listing" | cut -f2 | LC_ALL=C sort)
[ "$got" = "$names" ] && echo "   every name of the tree is listed" ||
  demo_fail "fls lists other names than the tree holds"
echo "-- icat of every file, compared with the tree"
bad=0
while IFS=$'\t' read -r head name; do
  inode=$(awk '{print $2}' <<<"$head" | tr -d ':')
  icat -o 34816 "$root/dev/disk2" "$inode" | cmp -s - "$tree/$name" || bad=$((bad + 1))
done <<<"$listing"
[ "$bad" -eq 0 ] && echo "   every file's bytes are the tree's" || demo_fail "$bad files differ"
echo "\$ plusverify -n /dev/disk2s2"
expect_says 0 "appears to be OK" "$pv" -n /dev/disk2s2
demo_end
