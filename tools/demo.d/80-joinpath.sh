#!/usr/bin/env bash
# joinpath: symbolic and hard links in a device directory, the "link" personality, a prompt.
# $1 is the release build directory.
set -uo pipefail
build="$1"
bin="$build/services/link"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/etc"
echo "hello" > "$root/etc/motd"
show() { (cd "$root" && find . -mindepth 1 | sort | while read -r p; do
  if [ -L "$p" ]; then echo "   $p -> $(readlink "$p")"; else echo "   $p ($(stat -c '%h link(s)' "$p"))"; fi
done); }
echo "\$ joinpath -sv /etc/motd /usr/bin/motd"
ORVANE_ROOT="$root" "$bin/joinpath" -sv /etc/motd /usr/bin/motd 2>&1 | sed 's/^/   /'
echo "\$ link /etc/motd /usr/bin/motd.hard   (started as \"link\": one hard link)"
ORVANE_ROOT="$root" "$bin/link" /etc/motd /usr/bin/motd.hard 2>&1 | sed 's/^/   /'
echo "\$ joinpath -s /etc/motd /usr/bin/motd   (exists: not replaced)"
ORVANE_ROOT="$root" "$bin/joinpath" -s /etc/motd /usr/bin/motd 2>&1 | sed 's/^/   /'
echo "   exit status ${PIPESTATUS[0]}"
echo "\$ echo y | joinpath -siv /etc /usr/bin/motd"
echo y | ORVANE_ROOT="$root" "$bin/joinpath" -siv /etc /usr/bin/motd 2>&1 | sed 's/^/   /'
echo
echo "-- the device directory"
show
