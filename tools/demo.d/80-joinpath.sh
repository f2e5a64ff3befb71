#!/usr/bin/env bash
# joinpath: symbolic and hard links in a device directory, the "link" personality, a prompt.
# $1 is the release build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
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
check_status 0 "${PIPESTATUS[0]}"
[ "$(readlink "$root/usr/bin/motd")" = /etc/motd ] || demo_fail "no symbolic link to /etc/motd"
echo "\$ link /etc/motd /usr/bin/motd.hard   (started as \"link\": one hard link)"
ORVANE_ROOT="$root" "$bin/link" /etc/motd /usr/bin/motd.hard 2>&1 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[0]}"
[ "$(stat -c %i "$root/etc/motd")" = "$(stat -c %i "$root/usr/bin/motd.hard" 2>/dev/null)" ] ||
  demo_fail "no hard link was made"
echo "\$ joinpath -s /etc/motd /usr/bin/motd   (exists: not replaced)"
ORVANE_ROOT="$root" "$bin/joinpath" -s /etc/motd /usr/bin/motd 2>&1 | sed 's/^/   /'
check_status 1 "${PIPESTATUS[0]}"
echo "\$ echo y | joinpath -siv /etc /usr/bin/motd"
echo y | ORVANE_ROOT="$root" "$bin/joinpath" -siv /etc /usr/bin/motd 2>&1 | sed 's/^/   /'
check_status 0 "${PIPESTATUS[1]}"
echo
[ "$(readlink "$root/usr/bin/motd")" = /etc ] || demo_fail "the answered prompt did not replace the link"
echo "-- the device directory"
show
demo_end
