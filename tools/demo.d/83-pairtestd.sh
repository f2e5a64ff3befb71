#!/usr/bin/env bash
# pairtestd: the relay between a diagnostics client and the scripted paired phone: a message
# out and its response back, a failed send (not repeated), and "wakeDevice" while locked and
# unlocked. $1 is the release build directory.
set -uo pipefail
build="$1"
source "$(dirname "$0")/expect.inc"
bin="$build/services/diagnostics"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
cat > "$root/script.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>
 <dict><key>client</key><dict><key>messageName</key><string>runBatteryTest</string></dict>
   <key>expectsResponse</key><true/></dict>
 <dict><key>result</key><true/></dict>
 <dict><key>respond</key><dict><key>messageName</key><string>batteryTestPassed</string></dict></dict>
 <dict><key>client</key><dict><key>messageName</key><string>uploadLogs</string></dict></dict>
 <dict><key>result</key><false/></dict>
 <dict><key>keyBag</key><integer>1</integer></dict>
 <dict><key>phone</key><dict><key>messageName</key><string>wakeDevice</string></dict>
   <key>expectsResponse</key><true/></dict>
 <dict><key>keyBag</key><integer>0</integer></dict>
 <dict><key>phone</key><dict><key>messageName</key><string>wakeDevice</string></dict>
   <key>expectsResponse</key><true/></dict>
 <dict><key>phone</key><dict><key>messageName</key><string>showResults</string></dict>
   <key>expectsResponse</key><true/></dict>
</array></plist>
PLIST
# The entitlement policy admits the simulator's own executable as the local client.
mkdir -p "$root/etc/pairtestd"
cat > "$root/etc/pairtestd/entitlements.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$(readlink -f "$bin/pairtestd-sim")</key>
 <dict><key>com.tavix.pairtestd.client</key><true/></dict></dict></plist>
PLIST
echo "\$ pairtestd-sim script.plist"
ORVANE_ROOT="$root" "$bin/pairtestd-sim" "$root/script.plist" >"$root/out" 2>&1
check_status 0 $?
sed 's/^/   /' "$root/out"
for want in 'client > answer: success 1, message "batteryTestPassed"' \
    'client > answer: success 0, message ""' 'messageName = deviceIsLocked;' \
    'messageName = messageReceived;' 'client < showResults (expects response: 1)'; do
  grep -qF "$want" "$root/out" || demo_fail "the relay's run does not show: $want"
done
# The failed send is not repeated.
[ "$(grep -c 'phone < uploadLogs' "$root/out")" -eq 1 ] || demo_fail "the failed send was repeated"
demo_end
