// The FUSE server behind the "velk" mount call (internal to container-tools/velkfs).
#pragma once

#include <csignal>
#include <cstdint>

#include "platform/velkfs/snapshot.h"

struct velk_t;

struct velkfs_config {
  bool readonly;
  bool allow_other;    // other users reach the mount (the kernel checks the mode bits)
  bool ignore_owners;  // every object reported as owned by owner_uid and owner_gid
  uint32_t owner_uid, owner_gid;
  uint32_t commit_s;  // the commit interval in device seconds (0: the default)
  // The end of the last volume's session, called once no request is taken any more, the
  // volume is out of the simulated kernel and the container committed, before the FUSE mount
  // point is released, with that volume (the first one or one mounted since; nullptr: none).
  // Returns 0 or the error of writing it back. Volumes that end before it are unmounted by the
  // server (velk_unmount) and their container committed.
  int (*finish)(void* ctx, velk_t* last);
  void* finish_ctx;
};

// Opens the volume of a device path ("/dev/diskN" first volume, "/dev/diskNsM" slot M-1).
// *lock_fd gets a descriptor holding an exclusive lock on the container's file (closed by
// the caller after the volume is unmounted; on failure the caller closes it when not -1).
int velkfs_open_volume(const char* device, bool readonly, velk_t** out, int* lock_fd);

// Mounts v (the volume of the device path fsname) in the simulated kernel (as the "fs" type)
// and a FUSE session for it at the host directory host_dir, reports 0 or the error through
// ready(ctx, err) once the mount exists or has failed, then answers requests through the
// simulated kernel's calls until every volume it serves is unmounted or the process gets
// SIGTERM, SIGINT or SIGHUP (which the caller has blocked in every thread; further signals are
// ignored). Other volumes of the same container join through the volume request below; each
// holds its slot's byte lock (holder.h) while it is served. Changes are committed at most
// cfg.commit_s after they are made, and on fsync. After a signal every volume's changes are
// committed, then cfg.finish runs for the last, then the mount points are released. Returns 0
// or an ORV_E* error: the session's, else the error of the last volume's write-back (its last
// commit, then cfg.finish), which is also logged. The last volume stays mounted unless
// cfg.finish unmounts it.
int velkfs_serve(velk_t* v, const char* host_dir, const char* fsname, const velkfs_config& cfg,
                 void (*ready)(void* ctx, int err), void* ctx);

// The request for a read-only view of a snapshot, issued on the live volume's root directory:
// the server mounts a second session of its own at dir (an absolute host path) that shows the
// named snapshot. flags are the mount flags (the ignore-ownership flag counts), uid and gid
// the view's owners, options VELKFS_ARG_* bits.
struct velkfs_view_arg {
  char name[SNAPSHOT_NAME_BYTES];
  char dir[1024];
  uint32_t flags, uid, gid, options;
};
// The session is mounted with allow_other.
inline constexpr uint32_t VELKFS_ARG_ALLOW_OTHER = 0x1;
unsigned long velkfs_view_request();

// The request for another volume of the served container, issued on the root directory of a
// volume the server has mounted: the server mounts the volume of device (a volume device path
// of the same container) in a session of its own at dir (an absolute host path), with the mount
// flags (read-only and ignore-ownership count), owners and options (VELKFS_ARG_* bits).
// Answered once the mount exists or
// has failed: 16 the volume is already mounted, 30 a read-write volume of a container the
// server holds read-only, 2 no volume in that slot, 22 a bad argument or another container.
// The directory may lie on a volume of the server (the mount is made beside the serving
// thread).
struct velkfs_volume_arg {
  char device[1024];
  char dir[1024];
  uint32_t flags, uid, gid, options;
};
unsigned long velkfs_volume_request();

// The update request of a mount (the mount call's update kind), issued on the root directory of
// a volume the server has mounted: the container's changes are committed (a checkpoint), then
// the volume's session is read-only or read-write as flags say (the read-only flag counts). A
// volume that the container library has mounted read-only is mounted read-write anew (with its
// container, when the server holds that read-only): 16 while files are open through the session
// or a view, another volume or a mount being made shares what must be mounted anew; the
// library's errors as they come (the volume then stays read-only). 22 on a view.
struct velkfs_update_arg {
  uint32_t flags;
};
unsigned long velkfs_update_request();

// The signals that end a mount like an unmount.
void velkfs_end_signals(sigset_t* set);

// The crypto view of a container (the device itself, a disk or an image file): opens it
// (read-only or read-write, as the mount asks) under a shared lock (16 while a volume of it
// is mounted), then serves a session holding the special files "velk" and "nx" until the
// directory is unmounted.
int velkfs_open_crypto_view(const char* device, bool readonly, int* fd);
int velkfs_serve_crypto_view(int fd, const char* host_dir, const char* fsname,
                             const velkfs_config& cfg, void (*ready)(void* ctx, int err),
                             void* ctx);
