#!/usr/bin/env bash
# Creating and looking up 10^4 and 10^5 entries on a volume (one directory, and a tree of
# directories of 100 entries; case-sensitive and case-insensitive volumes) through velkdev's
# batch mode, beside mke2fs -t ext4 -d building an image of the same tree, in the same run.
# ratio is our create time over mke2fs's (below 1: faster); a mke2fs run stopped at 120 s
# counts as 120 s. Usage: bench/volume_vs_mke2fs.sh [release build dir] [counts]
set -uo pipefail
build="${1:-build/release}"
counts="${2:-10000 100000}"
velkdev="$build/tests/support/velkdev/velkdev"
[ -x "$velkdev" ] || { echo "missing $velkdev (build the release preset first)"; exit 1; }
command -v mke2fs >/dev/null || { echo "mke2fs is needed (e2fsprogs)"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }

printf "%-8s %-5s %-11s %9s %9s %9s %8s\n" entries shape volume create_s lookup_s mke2fs_s ratio
for n in $counts; do
  for shape in flat tree; do
    # The tree on the host for mke2fs, and the two command lists for velkdev.
    rm -rf "$root/src" && mkdir -p "$root/src"
    /usr/bin/python3 - "$root" "$n" "$shape" <<'PY'
import os, sys
root, n, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
mk, look = [], []
for i in range(n):
    d = "/d" if shape == "flat" else "/t%d" % (i // 100)
    if i == 0 or (shape == "tree" and i % 100 == 0):
        mk.append("mkdir " + d)
        os.makedirs(root + "/src" + d, exist_ok=True)
    p = "%s/File%06d" % (d, i)
    mk.append("touch " + p)
    look.append("stat " + p.lower())
    open(root + "/src" + p, "w").close()
open(root + "/create.txt", "w").write("\n".join(mk) + "\n")
open(root + "/lookup.txt", "w").write("\n".join(look) + "\n")
open(root + "/lookup_exact.txt", "w").write("\n".join(l.replace(l.split()[1], p) for l, p in zip(look, [x.split()[1] for x in mk if x.startswith("touch")])) + "\n")
PY
    # mke2fs -d grows steeply with one large directory: it gets at most 120 s.
    t0=$(now)
    timeout 120 mke2fs -q -F -t ext4 -d "$root/src" "$root/ext4.img" 2G >/dev/null 2>&1
    st=$?
    t1=$(now)
    ext=$(secs "$t0" "$t1")
    [ $st = 124 ] && ext=120
    for vol in sensitive insensitive; do
      opts="-"
      look="$root/lookup_exact.txt"
      if [ $vol = insensitive ]; then opts="case=insensitive"; look="$root/lookup.txt"; fi
      "$velkdev" newfs "$root/v.img" 2g "$opts" >/dev/null 2>&1
      t0=$(now)
      "$velkdev" "$root/v.img" batch < "$root/create.txt" >/dev/null 2>&1
      t1=$(now)
      "$velkdev" "$root/v.img" batch < "$look" >/dev/null 2>&1
      t2=$(now)
      c=$(secs "$t0" "$t1")
      l=$(secs "$t1" "$t2")
      printf "%-8s %-5s %-11s %9.2f %9.2f %9.2f %8.2f\n" "$n" "$shape" "$vol" "$c" "$l" "$ext" \
        "$(echo "$c / $ext" | bc -l)"
    done
  done
done
