// velkpoint: lists, creates, renames, deletes and reverts to snapshots of a mounted volume,
// given as the root directory of its mount, through the snapshot calls.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/velkfs/snapshot.h"

namespace {

// Turns one command line into one action on a mounted volume. main keeps the action, a snapshot
// name and a new name while it reads the options, checks that they fit together and that the path
// has the root inode number, then hands over to list_snapshots or snapshot_op. Both open the path
// read-only, work through that descriptor and return the exit status. The checks in main must come
// first, since snapshot_op passes its names on untested.
enum class Op { none, list, create, rename, remove, revert };

constexpr uint64_t kRootInode = 2;
constexpr size_t kBatchBytes = 1024;
// Each batch returns at least one entry or ends the listing; this bounds a volume whose
// server keeps answering.
constexpr int kMaxBatches = 1 << 20;
// The exit status of a failed listing or snapshot call.
constexpr int kExitFailed = 255;

void usage() {
  printf("\n");
  printf(
      "velkpoint [-l]|[-c <snapshot name>]|[-d <snapshot name>]|[-b <revert to snapshot>]|"
      "[-r <old snapshot name> -n <new snapshot name> ] volumePath\n");
  printf("\n");
  printf(" velkpoint -l /Volumes/velk \n");
  printf(" velkpoint -c SnapshotName /Volumes/velk \n");
  printf(" velkpoint -r OldSnapshotName -n NewSnapshotName /Volumes/velk \n");
  printf(" velkpoint -b RevertSnapshot /Volumes/velk \n");
  printf(" velkpoint -d SnapshotName /Volumes/velk \n");
}

// Repeats the bulk call on one descriptor, which keeps the place in the listing between calls,
// until a call returns 0 entries or fails. Lines already printed stay printed when a later batch
// fails.
int list_snapshots(const char* path) {
  const int fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Could not open volume %s\n", path);
    return kExitFailed;
  }
  attrlist al{};
  al.bitmapcount = ATTR_BIT_MAP_COUNT;
  // The returned-attributes set is requested so that the parser below can tell which fields an
  // entry really carries; a field left out shifts the ones after it.
  al.commonattr = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_ERROR | ATTR_CMN_NAME | ATTR_CMN_OBJID;
  alignas(8) unsigned char buf[kBatchBytes];
  int status = 0;
  for (int batch = 0; batch < kMaxBatches && status == 0; batch++) {
    const int n = getattrlistbulk(fd, &al, buf, sizeof buf, FSOPT_LIST_SNAPSHOT);
    if (n < 0) {
      const int e = orv_errno();
      fprintf(stderr, "getattrlistbulk failed: %d %s\n", e, orv_strerror(e));
      status = kExitFailed;
      break;
    }
    if (n == 0) break;
    size_t at = 0;
    // n counts entries, not bytes. Entries vary in size, so the position moves on by each entry's
    // own length.
    for (int i = 0; i < n; i++) {
      // Every entry is checked against the batch before its fields are read.
      uint32_t len = 0;
      if (at + 4 + sizeof(attribute_set_t) > sizeof buf) break;
      const unsigned char* e = buf + at;
      memcpy(&len, e, 4);
      // The lower bound makes sure that the position advances and that the attribute set lies
      // inside the entry. The subtraction cannot wrap, because the check above has already kept
      // the position within the buffer.
      if (len < 4 + sizeof(attribute_set_t) || len > sizeof buf - at) break;
      attribute_set_t ret;
      memcpy(&ret, e + 4, sizeof ret);
      // f walks the packed fields in the order error, name reference, object id, and moves only
      // past fields that are present. With a 20-byte set, f starts at 24; without an error field
      // the name reference is at 24 and the id at 32.
      size_t f = 4 + sizeof ret;
      if (ret.commonattr & ATTR_CMN_ERROR) {
        uint32_t err = 0;
        if (f + 4 > len) break;
        memcpy(&err, e + f, 4);
        f += 4;
        if (err) {
          fprintf(stderr, "Error in reading attributes for directory entry %d\n", err);
          // The break leaves only this batch; the nonzero status then stops the outer loop, so no
          // further batch is read.
          status = kExitFailed;
          break;
        }
      }
      if (ret.commonattr & ATTR_CMN_NAME) {
        attrreference_t ref;
        if (f + sizeof ref > len) break;
        memcpy(&ref, e + f, sizeof ref);
        // The name's offset counts from the reference itself, not from the start of the entry: a
        // reference at 24 with offset 16 puts the name at 40. The offset is signed, hence the
        // signed sum and the test for a negative start.
        const int64_t start = static_cast<int64_t>(f) + ref.attr_dataoffset;
        if (start < 0 || ref.attr_length == 0 || start + ref.attr_length > len) break;
        // The stored length may include the terminating null, so strnlen finds the printable part
        // and never reads beyond the checked range.
        printf("%.*s  ",
               static_cast<int>(strnlen(reinterpret_cast<const char*>(e + start), ref.attr_length)),
               reinterpret_cast<const char*>(e + start));
        f += sizeof ref;
      }
      if (ret.commonattr & ATTR_CMN_OBJID) {
        uint64_t id = 0;
        if (f + 8 > len) break;
        memcpy(&id, e + f, 8);
        printf("(xid: %llu)", static_cast<unsigned long long>(id));
      }
      printf("\n");
      at += len;
    }
  }
  if (close(fd) != 0) {
    const int e = orv_errno();
    fprintf(stderr, "unable to close directory: %d %s\n", e, orv_strerror(e));
    return kExitFailed;
  }
  return status;
}

int snapshot_op(Op op, const char* path, const char* name, const char* new_name) {
  const int fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  // Here the error number itself becomes the exit status, and no message is printed.
  if (fd < 0) return orv_errno();
  // Stays -1 for an action without a case below, which is then reported as a failed call.
  int r = -1;
  switch (op) {
    case Op::create:
      r = fs_snapshot_create(fd, name, 0);
      break;
    case Op::rename:
      r = fs_snapshot_rename(fd, name, new_name, 0);
      break;
    case Op::remove:
      r = fs_snapshot_delete(fd, name, 0);
      break;
    case Op::revert:
      r = fs_snapshot_revert(fd, name, 0);
      break;
    default:
      break;
  }
  int status = 0;
  if (r == -1) {
    const int e = orv_errno();
    fprintf(stderr, "snapshot operation failed: %d %s\n", e, orv_strerror(e));
    status = kExitFailed;
  } else if (op == Op::revert) {
    printf("Revert will take place on remount of Volume\n");
  }
  // A failed close overrides the status, even after the snapshot call succeeded.
  if (close(fd) != 0) {
    const int e = orv_errno();
    fprintf(stderr, "unable to close directory: %s %d %s\n", path, e, orv_strerror(e));
    return kExitFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // --help, -h and any bad option print the usage on standard output and exit 0 (the tool's
  // own rule); only --version is answered before the warning.
  if (const int s = orv::cli_version_option(argc, argv, "velkpoint"); s >= 0) return s;
  // Set before anything is written to the stream. Line buffering keeps output in step with the
  // messages on standard error when standard output is a file or pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf(
      "WARNING: You are using velkpoint utility on pre-release version of the \n"
      "Tavix File System called Velk which is meant for evaluation and development \n"
      "purposes only. Please note that velkpoint may be removed in a future\n"
      "release and should only be used for testing.\n");
  static const option longopts[] = {{"list", no_argument, nullptr, 'l'},
                                    {"create", required_argument, nullptr, 'c'},
                                    {"rename", required_argument, nullptr, 'r'},
                                    {"revert", required_argument, nullptr, 'b'},
                                    {"new", required_argument, nullptr, 'n'},
                                    {"delete", required_argument, nullptr, 'd'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"volume", required_argument, nullptr, 'v'},
                                    {nullptr, 0, nullptr, 0}};
  if (argc < 2) {
    usage();
    return 0;
  }
  Op op = Op::none;
  const char* name = nullptr;
  const char* new_name = nullptr;
  int ch;
  // The last action given wins, along with its name: "-l -c a" creates a, while "-c a -l" lists,
  // because -l clears the name.
  while ((ch = getopt_long(argc, argv, "lc:r:b:n:d:h", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'l':
        op = Op::list;
        name = nullptr;
        break;
      case 'c':
        op = Op::create;
        name = optarg;
        break;
      case 'r':
        op = Op::rename;
        name = optarg;
        break;
      case 'b':
        op = Op::revert;
        name = optarg;
        break;
      case 'd':
        op = Op::remove;
        name = optarg;
        break;
      case 'n':
        new_name = optarg;
        break;
      default:
        usage();
        return 0;
    }
  }
  const int operands = argc - optind;
  if (operands < 1) {
    fprintf(stderr, "Missing target Velk volume as final argument.\n");
    return 1;
  }
  if (operands > 1) {
    fprintf(stderr, "Unexpected additional argument(s).\n");
    return 1;
  }
  if (op == Op::rename && !new_name) {
    fprintf(stderr, "Rename requires a new snapshot name.\n");
    return 1;
  }
  if (new_name && op != Op::rename) {
    fprintf(stderr, "New snapshot name only applies in the context of a rename.\n");
    return 1;
  }
  // Also catches a command line without any action, since a name is only ever set together with
  // one.
  if (op != Op::list && !name) {
    fprintf(stderr, "No snapshot name provided\n");
    return 1;
  }
  const char* path = argv[optind];
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a volume's root is judged by the
  // link's own inode number.
  if (lstat(orv::path(path).c_str(), &st) != 0) {
    fprintf(stderr, "error stat'ing src dir %s ( %s )\n", path, orv_strerror(orv_errno()));
    return 1;
  }
  if (st.st_ino != kRootInode) {
    fprintf(stderr, "path, %s, does not point to the root directory of a volume\n", path);
    return 1;
  }
  if (op == Op::list) return list_snapshots(path);
  return snapshot_op(op, path, name, new_name);
}
