#!/usr/bin/env bash
# suvel, a whole update: the restore daemon runs the update plug-in on a container device (the
# real velkverify, the stand-in mounts) holding a delta laid out by tests/support/suvelpkg with
# its assets: binary patches for the changed files, a "pbz" compressed archive of the new
# ones, the removal and link lists, the personalised bundle with its kernel cache and ticket,
# and the firmware the daemon's updaters write. The run patches, extracts and links into the
# system volume, installs the kernel cache, fstab and ticket, updates the firmware, verifies
# the result against post.qit, checks every volume again and cleans up: the handler succeeds,
# "ota-result" is "success" and the system volume holds the new tree. $1 is the release build
# directory.
set -uo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"
. "$(dirname "$0")/expect.inc"

whole_update() {
  ORVANE_BUILD_DIR="$build" ORVANE_SOURCE_DIR="$src" /usr/bin/python3 - "$src" <<'PY'
import filecmp, os, re, sys
sys.path.insert(0, os.path.join(sys.argv[1], "update/plugin/flow"))
from suvel_devices import SuvelDevice, breadcrumbs
old = {"System/Library/a.txt": b"old a\n" * 400, "System/Library/gone.txt": b"obsolete\n",
       "usr/bin/tool": b"tool\n", "usr/lib/tool-link": ("link", "/usr/bin/tool")}
new = {"System/Library/a.txt": b"new a\n" * 400, "System/Library/b.txt": b"added b\n",
       "usr/bin/tool": b"tool\n", "usr/lib/tool-link": ("link", "/usr/bin/tool"),
       "usr/lib/a-link": ("link", "/System/Library/a.txt")}
d = SuvelDevice()
try:
    d.add_container(real_attach=False)
    d.add_update(old=old, new=new, apply={"info_ints": {}})
    rc, out = d.run()
    keep = re.compile(r"Beginning system modification|Applying patches|percent 100%|"
                      r"Extracting|Deleted Update Filesystem|Success!|"
                      r"CHECKPOINT FAILURE:|FINISHED-ENGINES")
    for line in out.splitlines():
        if keep.search(line) and not re.match(r"(ota-|executing )", line):
            line = re.sub(r"^.*?suvel: (\w+\(\d+\): )?|^\[[^]]*\]\{[^}]*\} ", "", line)
            print("   " + line[:150])
    nv = d.nvram()
    print("   tolvar exit status %d (0: the handler's result 1, the update happened)" % rc)
    for n in ("ota-result", "auto-boot"):
        print("   %s: %s" % (n, nv.get(n, "(not set)")))
    print("   ota-breadcrumbs: %s" % breadcrumbs(nv))
    mnt1 = d.devdir.host("/mnt1")
    same = True
    for rel, content in new.items():
        p = os.path.join(mnt1, rel)
        ok = (os.readlink(p) == content[1]) if isinstance(content, tuple) else \
            (open(p, "rb").read() == content)
        print("   /mnt1/%-24s %s" % (rel, "as in the new tree" if ok else "DIFFERS"))
        same = same and ok
    gone = not os.path.lexists(os.path.join(mnt1, "System/Library/gone.txt"))
    print("   /mnt1/System/Library/gone.txt   %s" % ("removed" if gone else "STILL THERE"))
    sys.exit(0 if rc == 0 and nv.get("ota-result") == "success" and same and gone else 1)
finally:
    d.close()
PY
}

echo "-- a delta update with its assets on a container device"
echo "   \$ ORVANE_ROOT=DIR tolvar -server   (suvel.tolvar in /usr/libexec/tolvar/plugins/)"
expect_ok whole_update
demo_end
