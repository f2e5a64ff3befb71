// The kernel's container file system on Linux: the mount call of type "velk" and its mount
// data record, served by a FUSE file-system server of our own.
//
// orv_mount() with type "velk" reads the 288-byte mount data record, starts a server process
// that opens the container and the volume with the libraries and answers the kernel's FUSE
// requests, and returns once the mount exists (or with the error that prevented it). A volume
// of a container that a server already serves (one with a volume mounted) is mounted by that
// server beside the others (server.h), so that several volumes of one container are mounted
// at once with one writer of the container. The server ends when the last of its directories
// is unmounted (umount, fusermount3 -u) or on SIGTERM, SIGINT or SIGHUP; each volume is then
// unmounted cleanly (a write-back that fails is logged and the server exits with status 1).
// The mount runs with default_permissions (the kernel checks every access against the mode
// bits), and with allow_other only when asked (orv_velk_mount_settings): without it only the
// mounting user reaches the files. A directory that still holds such a mount whose server
// died (no process holds its container's lock) is released (detached) by the next mount call
// on it.
//
// A device path names a container image or device ("/dev/disk1") for its first volume, or a
// volume "/dev/diskNsM" (M counted from 1), which is the container "/dev/diskN" and its
// volume slot M-1 when no file of that name exists. Paths go through the device directory
// (ORVANE_ROOT) like every other path of the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/plist/yk_base.h"

// Mount flags (the mount call's flags word, also at offset 4 of the record).
inline constexpr uint32_t ORV_MNT_RDONLY = 0x1;
inline constexpr uint32_t ORV_MNT_UPDATE = 0x10000;
inline constexpr uint32_t ORV_MNT_IGNORE_OWNERSHIP = 0x200000;

inline constexpr size_t VELK_MOUNT_DATA_SIZE = 288;
inline constexpr uint16_t VELK_MOUNT_UPDATE = 0;
inline constexpr uint16_t VELK_MOUNT_DEVICE = 1;
inline constexpr uint16_t VELK_MOUNT_SNAPSHOT = 2;
inline constexpr uint16_t VELK_MOUNT_CRYPTO_VIEW = 3;

// The record's first field is a 32-bit address; a process registers the device path string
// here and stores the returned reference (never 0) in that field. The string must live
// until the mount call returns.
uint32_t orv_mount_string_ref(const char* s);

// The mount call. Returns 0 or an ORV_E* error: 22 a bad record, 2 no such device, 19 a
// type other than "velk", 45 a kind not served, 16 the directory
// already holds a mount; the volume library's errors as they come.
//
// An update (kind 0, with the update flag) changes the volume mounted at dir by this call
// (22 when it holds none, or a snapshot view or crypto view): its container's changes are
// checkpointed, then the volume is read-only or read-write as the flags say. Switching to
// read-only is refused with 16 while a file is open for writing there; switching to read-write
// mounts a volume that was mounted read-only anew in the container library (16 while files are
// open on it, or while another volume or a view shares a container held read-only; the
// library's error when it cannot be written, e.g. 30 for a read-only image).
//
// A snapshot (kind 2) is mounted read-only by the server of the volume whose file system has
// the record's device number: 22 when that is not a mounted "velk" volume, or when the
// directory lies on that volume or on one of its snapshot views; 2 no snapshot of that name.
// Its mounted-from name is the snapshot's name, "@" and the volume's device path.
//
// A crypto view (kind 3): its root directory holds the container's special files "velk" and
// "nx", the device's blocks (the raw device layer opens them for a directory; a conversion
// writes through them unless the view is mounted read-only); 16 while a volume of the
// container is mounted, and a volume cannot be mounted while a view exists.
int orv_mount(const char* type, const char* dir, uint32_t flags, const void* data);

// Unmounts the file system at dir (the server then ends). Returns 0 or an ORV_E* error.
int orv_unmount(const char* dir);

// Unmounts the volume mounted at dir by the "velk" call and waits until its server has
// written the volume back and released its mount point and the volume's byte lock (holder.h;
// for the server's last volume also the container's lock), at most
// VELKFS_UNMOUNT_WAIT_S device seconds (then 60, timed out). waited_for gets the container file
// waited for. 22 when dir holds no volume of this call; the unmount's error as it comes. The
// volume's changes are committed before the unmount: when that commit fails the volume stays
// mounted (*kept, when given, is then true) and the commit's error is returned.
inline constexpr unsigned VELKFS_UNMOUNT_WAIT_S = 600;
int orv_unmount_wait(const char* dir, char* waited_for, size_t size, bool* kept = nullptr);

// Releases (detaches) a dead volume mount at dir (one whose server died: no server holds its
// container's lock, and the directory says "not connected"): 0 when dir is usable now, else
// the error of its status.
int orv_release_dead_mount(const char* dir);

// Settings of the volume mounts this process makes from now on: the commit interval in
// seconds (0: the default, 5), whether the server's library trace lines reach the caller's
// standard error while it mounts (else they go to "/var/log/velkattach.log" only), and whether
// the mount is made with allow_other (other users than the mounting one reach it, the kernel
// checking their access by the mode bits; FUSE allows it to root, and to other users only as
// its configuration says).
void orv_velk_mount_settings(uint32_t commit_s, bool verbose, bool allow_other = false);

// The file-system control call: request in the Linux ioctl form (direction, size, group and
// number as the request word gives them) issued on the path's file system. Returns 0 or an
// ORV_E* error (25 a file system that does not serve the request).
// Requests are given in the system's word (0x80000000 argument in, 0x40000000 argument out,
// size in bits 16-28, group and number below) and issued in the Linux form with the same
// group, number and size.
inline constexpr unsigned long VELK_FSCTL_REVERT_TO_SNAPSHOT = 0x80084a01ul;
inline constexpr unsigned long VELK_FSCTL_MAINTAIN_DIR_STATS = 0x80084a02ul;
inline constexpr unsigned long VELK_FSCTL_GET_DIR_STATS = 0x40184a03ul;
inline constexpr unsigned long VELK_FSCTL_SWITCH_CRYPTO = 0x80404a06ul;
inline constexpr unsigned long VELK_FSCTL_TYPENAME_OVERRIDE = 0x8010410aul;
// The Linux ioctl word of a request.
unsigned long orv_fsctl_linux_request(unsigned long request);
int orv_fsctl(const char* path, unsigned long request, void* data, uint32_t options);

// Whether the file system holding path is mounted read-only (statfs's read-only flag).
int orv_statfs_readonly(const char* path, bool* out);

// The mounted-from name of the file system holding path, from the mount table: for a volume
// mounted by the "velk" call the device path it was given. Returns 0 or an ORV_E* error.
int orv_statfs_mntfrom(const char* path, char* out, size_t size);

// The container volume management library's role look-up: the volumes of the container of
// device (a container or one of its volumes, "/dev/diskN" or "/dev/diskNsM") whose role
// carries role_bit, as an array of device path strings ("/dev/diskNsM") in slot order.
// Returns 0 (*out an array, possibly empty, for the caller to release) or an ORV_E* error.
int VelkVolumeRoleFind(const char* device, uint32_t role_bit, YkArrayRef* out);
