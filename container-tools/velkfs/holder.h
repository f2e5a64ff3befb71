// Who holds a container: the file whose exclusive lock stands for the exclusive use of a
// container, and the "velk" mount that holds it.
//
// A container is locked on its own file or device node; a container in a partition of a disk
// ("/dev/diskNsK" with no file of its own) is locked on the whole disk's file, and a volume
// node "/dev/diskNsM" with no file of its own stands for the container "/dev/diskN". A mount's
// server holds an exclusive flock on that file while the volume is mounted, and every program
// that writes a container takes the same lock: a second writer gets 16.
//
// Device paths go through the device directory (ORVANE_ROOT). Thread-compatible.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// "/dev/diskNsM" split into the container's path and the volume slot (M-1); false for other
// names. The container is a whole disk ("/dev/diskN") or a partition of one ("/dev/diskNsK",
// whose volumes are "/dev/diskNsKsM").
bool velkfs_split_volume(const std::string& dev, std::string* container, uint32_t* slot);

// The container and volume slot a volume device path stands for: a path that names a file is
// a container and its first volume (slot 0), else the split of "/dev/diskNsM" (false for other
// names).
bool velkfs_volume_of(const std::string& device, std::string* container, uint32_t* slot);

// The byte locks of served volumes, on a descriptor of the container's lock file: hold (0, or
// the error: 16 when a conflicting lock exists), release, and whether a server holds the
// slot's byte now (false also when it cannot be told).
int velkfs_hold_volume(int fd, uint32_t slot);
void velkfs_release_volume(int fd, uint32_t slot);
bool velkfs_volume_held(int fd, uint32_t slot);

// The container's device path of a device path (the path itself when it names a file), and
// the path of the file the container is locked on.
std::string velkfs_container_of(const std::string& device);
std::string velkfs_lock_file(const std::string& device);

// An exclusive flock (not waiting) on the lock file of device: 0 and *fd (close it to
// release), 16 when another holder has it, else the open's error.
int velkfs_lock_container(const std::string& device, int* fd);

// The host directory of the "velk" mount whose container is device's (empty: none), and every
// such directory in the mount table's order (mounts whose server died among them).
std::string velkfs_mount_holding(const std::string& device);
std::vector<std::string> velkfs_mounts_holding(const std::string& device);

// Takes the exclusive lock of device's container for a program that writes it. On 16,
// *holder is the host directory of the "velk" mount that holds the container (empty when the
// holder is not a mount, or cannot be told).
int velkfs_take_container(const std::string& device, int* fd, std::string* holder);

// A mount table entry of this process's view (/proc/self/mountinfo): its device number, mount
// point, type and source, unescaped. Entries come in the table's order (later entries stack
// over earlier ones). Returns 0 or the error of reading the table.
struct velkfs_mount_entry {
  uint64_t dev;
  std::string point, type, source;
};
int velkfs_each_mount(const std::function<void(const velkfs_mount_entry&)>& fn);

// The type a volume's FUSE mount has in the host's table.
inline constexpr const char* VELKFS_MOUNT_TYPE = "fuse.velk";

// For a program about to write the container of device: takes its exclusive lock into *fd
// (kept until the program ends) and returns true; when a holder has it, prints
// "PROG: DEVICE is in use by the volume mounted at DIR (Resource busy)" (or "by another
// program" without a mount) and returns false. Other errors leave *fd -1 and return true:
// the program's own open reports them.
bool velkfs_claim_container(const char* prog, const char* device, int* fd);
