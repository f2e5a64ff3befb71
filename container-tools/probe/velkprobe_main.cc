// velkprobe: the file-system utility of the container format. Reports the name (-p) or UUID
// (-k) of a volume from its registry entry, gives a container and its unencrypted volumes new
// random UUIDs (-s), and passes control requests to a mounted volume (-R, -M, -S, -O).
//
// Exit statuses: 255 -p recognised, 254 not recognised or a failure before any change, 253
// success of -k and -s, 252 failure of -s after the container was mounted, 1 usage, 0 success
// of -R, -M, -S and -O. Every message goes to standard output.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container-tools/velkfs/velkfs.h"
#include "container/core/nx.h"
#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

namespace {

// main returns these values unchanged as the process status, which holds eight bits, so 255 is the
// highest possible. Even the good results of -p, -k and -s are nonzero, so a caller has to compare
// numbers, not test for zero.
constexpr int kRecognised = 255, kUnrecognised = 254, kSuccess = 253, kFailed = 252;
constexpr const char* kVersion = "velk-249.50.183.1.1";

enum class mode { none, probe, uuid, set_uuids, revert, maintain, stats, type_name };

// Used in the usage text, the modifier string and the standard error message. main replaces it
// only after the standard options are handled, so a usage text printed by those still shows this
// default.
const char* g_prog = "velkprobe";

// Returns 1 so that callers can write "return usage()"; -h therefore also ends with status 1.
int usage() {
  printf("Usage: %s [[-p][-k] /dev/diskXsYsZ]|[-s /dev/diskXsY]|[-R SNAPSHOT][-M dir][-S dir]\n",
         g_prog);
  printf("   -p : probe for volume name\n");
  printf("   -k : get volume UUID\n");
  printf("   -s : set volume UUID(s) and container UUID to new random values\n");
  printf(
      "   -R SNAPSHOT : set the volume to revert to the snapshot named by SNAPSHOT on next "
      "mount.\n");
  printf("   -M dir : flag the named directory as \"maintain-dir-stats\".\n");
  printf("   -S dir : get the directory stats from dir.\n");
  printf(
      "   -O path [optional fs name] : override the fstypename for velk to be \"hfs\" (or the "
      "optional name given)\n");
  return 1;
}

// Fills all 16 bytes with random data, then sets the version 4 and variant bits of a random UUID.
// The masks keep the other bits: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
void random_uuid(uint8_t out[16]) {
  size_t got = 0;
  while (got < 16) {
    const ssize_t n = getrandom(out + got, 16 - got, 0);
    // getrandom may deliver fewer bytes than asked, so the next call continues behind those
    // already filled; an interrupted call adds nothing and is repeated.
    if (n > 0) got += static_cast<size_t>(n);
  }
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
}

// Gives the container and each unencrypted volume new random UUIDs.
int set_uuids(const char* device) {
  // The default name and version come to 31 characters, which with the terminator fill the buffer
  // exactly. A longer program name makes snprintf cut the end of the version.
  char modifier[32];
  snprintf(modifier, sizeof modifier, "%s (%s)", g_prog, kVersion);
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  nx_mount_options_parse("skipsanity", &nmo);
  nx_t* nx = nullptr;
  int err = nx_mount(device, &nmo, &nx);
  if (err) {
    printf("nx_mount() failed: %s\n", orv_strerror(err));
    return kUnrecognised;
  }
  // The count is read from the container's superblock, so it is capped by the constant before it
  // is used to index nx_fs_oid.
  const uint32_t max = std::min<uint32_t>(nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
  for (uint32_t i = 0; i < max; i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    // A zero slot holds no volume. Later slots may still be in use, so the loop goes on instead of
    // stopping.
    if (!oid) continue;
    velk_mount_options vmo;
    velk_mount_options_parse(nullptr, &vmo);
    velk_t* v = nullptr;
    err = velk_mount(nx, oid, &vmo, &v);
    // From here on a failure returns kFailed, not kUnrecognised. Volumes handled in earlier rounds
    // have already left their own transactions, and nothing here rolls them back.
    if (err) {
      printf("velk_mount() failed: %s\n", orv_strerror(err));
      nx_unmount(nx);
      return kFailed;
    }
    // The flag marks the unencrypted state, so a clear bit means encrypted. Such a volume keeps
    // its UUID without failing the run, and the container's UUID still changes.
    if (!(v->sb->velk_fs_flags & VELK_FS_UNENCRYPTED)) {
      printf("skipping encrypted volume: %s\n", v->sb->velk_volname);
      velk_unmount(v);
      continue;
    }
    uint64_t xid = 0;
    err = tx_enter(nx, &xid);
    if (err) {
      printf("tx_enter() failed: %s\n", orv_strerror(err));
      velk_unmount(v);
      nx_unmount(nx);
      return kFailed;
    }
    // The order is obj_modify, the change, obj_dirty, then tx_leave, all under the xid that
    // tx_enter gave. If obj_modify fails, the UUID is still untouched, but the transaction must be
    // left before the unmounts.
    err = obj_modify(&v->velk_obj, 1, xid);
    if (err) {
      printf("%s\n", orv_strerror(err));
      tx_leave(nx, xid, 0);
      velk_unmount(v);
      nx_unmount(nx);
      return kFailed;
    }
    random_uuid(v->sb->velk_vol_uuid);
    obj_dirty(&v->velk_obj, xid, 0);
    err = tx_leave(nx, xid, 0);
    if (err) {
      printf("tx_leave() failed: %s\n", orv_strerror(err));
      velk_unmount(v);
      nx_unmount(nx);
      return kFailed;
    }
    velk_update_modified_by(v, modifier);
    velk_unmount(v);
  }
  // The container's UUID comes last, in a transaction of its own, so an error return in the volume
  // loop leaves it as it was.
  uint64_t xid = 0;
  err = tx_enter(nx, &xid);
  if (err) {
    printf("tx_enter() failed: %s\n", orv_strerror(err));
    nx_unmount(nx);
    return kFailed;
  }
  random_uuid(nx->nx_sb->nx_uuid);
  err = tx_leave(nx, xid, 0);
  if (err) {
    printf("tx_leave() failed: %s\n", orv_strerror(err));
    nx_unmount(nx);
    return kFailed;
  }
  // Leaving a transaction does not yet finish it; kSuccess is returned only after this waiting
  // call has reported no error.
  err = tx_finish(nx, TX_FINISH_WAIT);
  if (err) {
    printf("tx_finish() failed: %s\n", orv_strerror(err));
    nx_unmount(nx);
    return kFailed;
  }
  nx_unmount(nx);
  return kSuccess;
}

int device_mode(mode m, const char* device) {
  const char* name = device;
  // The longer prefix is tested first because "/dev/" matches both forms. "/dev/rdisk0s1" and
  // "/dev/disk0s1" both give "disk0s1", and a name without either prefix is looked up as it
  // stands.
  if (strncmp(name, "/dev/r", 6) == 0)
    name += 6;
  else if (strncmp(name, "/dev/", 5) == 0)
    name += 5;
  rg_service_t svc = RgServiceGetMatchingService(kRgMasterPortDefault,
                                                 RgBSDNameMatching(kRgMasterPortDefault, 0, name));
  if (!svc) {
    // Standard output stays what a caller parses; a node that is not there at all is named on
    // standard error (one that exists but holds no volume is simply not recognised).
    struct stat st;
    if (stat(orv::path(device).c_str(), &st) != 0)
      fprintf(stderr, "%s: %s: %s\n", g_prog, device, orv_strerror(orv_errno()));
    return kUnrecognised;
  }
  // With -s a volume's entry matches neither branch below, so the status stays kUnrecognised and
  // nothing is mounted.
  if (RgObjectConformsTo(svc, "TavixVelkVolume")) {
    int status = kUnrecognised;
    if (m == mode::uuid) {
      // The property may be absent or of another type, so both are checked before the cast. Text
      // that does not fit the buffer also leaves the status at kUnrecognised.
      YkTypeRef p = RgRegistryEntryCreateYkProperty(svc, YKSTR("UUID"), kYkAllocatorDefault, 0);
      char text[128];
      if (p && YkGetTypeID(p) == YkStringGetTypeID() &&
          YkStringGetCString(static_cast<YkStringRef>(p), text, sizeof text,
                             kYkStringEncodingUTF8)) {
        printf("%s", text);
        status = kSuccess;
      }
      YkRelease(p);
    } else if (m == mode::probe) {
      rg_name_t reg_name;
      if (RgRegistryEntryGetName(svc, reg_name) == kRgReturnSuccess) {
        reg_name[sizeof(rg_name_t) - 1] = 0;
        printf("%s", reg_name);
        status = kRecognised;
      }
    }
    RgObjectRelease(svc);
    return status;
  }
  RgObjectRelease(svc);
  // Only an entry that is not a volume gets here. -p and -k have nothing to report for it, while
  // -s takes the device as a container and mounts it by its path.
  if (m != mode::set_uuids) return kUnrecognised;
  return set_uuids(device);
}

}  // namespace

int main(int argc, char** argv) {
  velk_register_all();  // the volume layer, before any container is formatted or mounted
  fd_dev_register();    // devices are opened through the raw device layer
  if (const int s_ = orv::cli_standard_options(argc, argv, "velkprobe", [] { usage(); }); s_ >= 0)
    return s_;
  g_prog = orv::cli_program_name(argc, argv, g_prog);
  mode m = mode::none;
  const char* arg = nullptr;
  const char* type_name = "hfs";
  opterr = 0;
  int c;
  // The last mode letter wins: "-p -k disk0s1" reports the UUID. The modes that take a value share
  // arg, so it belongs to the last of them.
  while ((c = getopt(argc, argv, "pkshR:M:S:O:")) != -1) {
    switch (c) {
      case 'p':
        m = mode::probe;
        break;
      case 'k':
        m = mode::uuid;
        break;
      case 's':
        m = mode::set_uuids;
        break;
      case 'h':
        return usage();
      case 'R':
        m = mode::revert;
        arg = optarg;
        break;
      case 'M':
        m = mode::maintain;
        arg = optarg;
        break;
      case 'S':
        m = mode::stats;
        arg = optarg;
        break;
      case 'O':
        m = mode::type_name;
        arg = optarg;
        printf("optind %d argc %d\n", optind, argc);
        // optind already points behind the path here. "velkprobe -O /mnt foo" has argc 4 and
        // optind 3, so the name is "foo"; without the third word optind equals argc and "hfs"
        // stays.
        if (optind < argc) type_name = argv[optind];
        break;
      default:
        break;  // other letters and missing values are ignored
    }
  }
  switch (m) {
    case mode::revert: {
      // The snapshot name travels as the path argument of the request; the data is just a zero
      // word.
      uint64_t zero = 0;
      const int err = orv_fsctl(arg, VELK_FSCTL_REVERT_TO_SNAPSHOT, &zero, 0);
      if (err) {
        printf("Failed to set revert-to-snap : %s\n", orv_strerror(err));
        return kUnrecognised;
      }
      printf("Volume will revert to snapshot %s on next mount.\n", arg);
      return 0;
    }
    case mode::maintain: {
      uint64_t zero = 0;
      const int err = orv_fsctl(arg, VELK_FSCTL_MAINTAIN_DIR_STATS, &zero, 0);
      if (err) {
        printf("Failed to set maintain-dir-stats on %s : %s\n", arg, orv_strerror(err));
        return kUnrecognised;
      }
      printf("Directory %s will now maintain dir-stats.\n", arg);
      return 0;
    }
    case mode::stats: {
      // The request fills the slots in the order printed below: children, total size, generation
      // count.
      uint64_t st[3] = {0, 0, 0};
      const int err = orv_fsctl(arg, VELK_FSCTL_GET_DIR_STATS, st, 0);
      if (err) {
        printf("Failed to get dir-stats info on %s : (err %d) %s\n", arg, -1, orv_strerror(err));
        return kUnrecognised;
      }
      printf("%s: num children: %llu  total size: %llu gen-count: %llu\n", arg,
             static_cast<unsigned long long>(st[0]), static_cast<unsigned long long>(st[1]),
             static_cast<unsigned long long>(st[2]));
      return 0;
    }
    case mode::type_name: {
      // The request takes a fixed 16 bytes, so the name is cut to 15 characters plus the
      // terminator. Static storage starts zeroed, so "hfs" is followed by 13 zero bytes.
      static char name[16];
      snprintf(name, sizeof name, "%.15s", type_name);
      const int err = orv_fsctl(arg, VELK_FSCTL_TYPENAME_OVERRIDE, name, 16);
      if (err) {
        printf("Failed to set the fs typename override of %s on %s : (err %d) %s\n", name, arg, -1,
               orv_strerror(err));
        return kUnrecognised;
      }
      printf("Set the fs typename override on %s to %s (fstname ptr %p)\n", arg, name,
             static_cast<void*>(name));
      return 0;
    }
    default:
      break;
  }
  // The path modes have returned by now, so what remains needs a device operand. A lone unknown
  // letter, or -R without its value, leaves the mode at none and ends here too.
  if (optind >= argc || m == mode::none) return usage();
  return device_mode(m, argv[optind]);
}
