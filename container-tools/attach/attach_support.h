// What velkattach needs around its command line: owner names from the device directory's
// user and group files, the role names, the root file system's device, the role look-up, the
// UUID of a volume from the device registry, and realpath/stat through the device directory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

// User (group false) or group name looked up in etc/passwd or etc/group of the device
// directory (the host's files without one).
bool attach_lookup_owner(const char* name, bool group, uint32_t* out);

// "SYSTEM" 1, "USER" 2, "RECOVERY" 4, "VM" 8, "PREBOOT" 16 (any case); 0 for other names.
uint32_t attach_role_bit(const char* name);

// The mounted-from name of "/" (0, or the failing call's result).
int attach_root_device(std::string* out);

// The first volume with the role on the root device's container: 0, ATTACH_ROLE_NONE when
// there is none, ATTACH_ROLE_BAD_NAME when the name does not convert, else the look-up status.
inline constexpr int ATTACH_ROLE_NONE = -1;
inline constexpr int ATTACH_ROLE_BAD_NAME = -2;
int attach_role_find(const char* root_device, uint32_t role, std::string* first);

// The UUID of the volume whose BSD name is device without "/dev/", from its registry entry
// ("UUID" of a "TavixVelkVolume"): 0, 2 no entry or no usable property, 22 an entry that is
// not a volume, or the parse failure.
int attach_volume_uuid(const char* device, uint8_t out[16]);

// Parses the 36-character text form of a UUID (22 on a malformed one).
int attach_uuid_parse(const char* s, uint8_t out[16]);

// realpath(3) of a path through the device directory; the result is a device path.
char* attach_realpath(const char* path, char* out, size_t size);
int attach_stat(const char* path, struct stat* st);
