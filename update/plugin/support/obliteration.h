// The obliteration check: a device that runs one of two named builds on a data volume of
// data-protection version 3 or lower is not updated but erased.
//
// is_obliteration_needed creates the probe file SUVEL_OBLITERATION_PROBE, asks the volume's
// protection level through it (orv_fs_protection_level: a setting of the simulated device,
// "unknown" without one), reads "ProductBuildVersion" of the system version file under the
// root, and removes the probe again. trigger_vistrel_obliteration stores the preference
// file {"ObliterateOnLaunch": true} under the root, mode 0600 from the start, then gives it
// to the device's user "mobile" (501:501 when the account is unknown) and sets 0600; true
// when the file was stored. The root path ends in "/" ("/mnt1/"); a path that does not fit
// its 1024 bytes is refused, never cut. Every line goes through logfunction.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define SUVEL_OBLITERATION_PROBE "/mnt1/private/var/.cp_check"
#define SUVEL_SYSTEM_VERSION_FILE "System/Library/Keelwork/SystemVersion.plist"
#define SUVEL_VISTREL_PREFERENCES "var/mobile/Library/Preferences/com.tavix.vistrel.plist"

bool is_obliteration_needed(const char* root_path);
bool trigger_vistrel_obliteration(const char* root_path);

#ifdef __cplusplus
}
#endif
