// Volume management of a Velk container through the container driver's user client.
//
// VelkVolumeDelete deletes the volume whose device node is given ("/dev/disk0s1s4": the
// volume in slot 3 of the container on disk0s1) and waits until its space is reaped: the
// volume's registry entry must be a "TavixVelkVolume" whose parent is the container's
// "TavixVelkContainer" entry, whose user client's method 1 deletes the volume in a slot.
// Returns 0, ORV_EINVAL for a node that is not such a volume, ORV_ENODEV when the registry
// has no entry for it, or the driver's error number (ORV_EBUSY while the container is in use).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int VelkVolumeDelete(const char* device_node);

#ifdef __cplusplus
}
#endif
