// The snapshot calls and the snapshot listing, as control requests to the volume's server.
#include "platform/velkfs/snapshot.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Turns the snapshot calls into ioctls on the caller's descriptor. Create, delete, rename and
// revert share one path that checks the names, fills a zeroed argument and sends it with the
// operation's own request number. The listing fetches a batch of entries and packs them into the
// caller's buffer. Its only state between calls is the descriptor's file offset, so listings
// sharing a descriptor also share their place.
unsigned long velkfs_snap_request(int op) {
  if (op == 4) return _IOWR('J', 0x24, velkfs_snap_batch);
  return _IOW('J', 0x20 + op, velkfs_snap_arg);
}

namespace {

// Copies a name into its field; false (errno set) when absent, empty or too long.
bool put_name(char (&field)[SNAPSHOT_NAME_BYTES], const char* name) {
  if (!name || !*name) {
    errno = EINVAL;
    return false;
  }
  const size_t n = strnlen(name, SNAPSHOT_NAME_BYTES);
  if (n >= SNAPSHOT_NAME_BYTES) {
    errno = ENAMETOOLONG;
    return false;
  }
  // The NUL is not copied: n is at most 255, and the caller's zeroed field supplies it.
  memcpy(field, name, n);
  return true;
}

int snap_call(int dirfd, int op, const char* name, const char* new_name, uint32_t flags) {
  if (flags) {
    errno = EINVAL;
    return -1;
  }
  velkfs_snap_arg a{};
  if (!put_name(a.name, name)) return -1;
  if (new_name && !put_name(a.new_name, new_name)) return -1;
  int r;
  do r = ioctl(dirfd, velkfs_snap_request(op), &a);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : 0;
}

// Rounds up to a multiple of 8: 46 + 7 = 53, which masks down to 48.
size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

int fs_snapshot_create(int dirfd, const char* name, uint32_t flags) {
  return snap_call(dirfd, 0, name, nullptr, flags);
}
int fs_snapshot_delete(int dirfd, const char* name, uint32_t flags) {
  return snap_call(dirfd, 1, name, nullptr, flags);
}
int fs_snapshot_rename(int dirfd, const char* old_name, const char* new_name, uint32_t flags) {
  // snap_call takes a null new name as "none", so without this check the rename would go out with
  // an empty one.
  if (!new_name) {
    errno = EINVAL;
    return -1;
  }
  return snap_call(dirfd, 2, old_name, new_name, flags);
}
int fs_snapshot_revert(int dirfd, const char* name, uint32_t flags) {
  return snap_call(dirfd, 3, name, nullptr, flags);
}

int getattrlistbulk(int dirfd, const attrlist* alist, void* buf, size_t size, uint64_t options) {
  if (!alist || !buf || alist->bitmapcount != ATTR_BIT_MAP_COUNT) {
    errno = EINVAL;
    return -1;
  }
  if (!(options & FSOPT_LIST_SNAPSHOT)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const uint32_t want = alist->commonattr;
  // The place in the listing: the xid of the last snapshot returned on this descriptor.
  const off_t pos = lseek(dirfd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  velkfs_snap_batch b{};
  b.after_xid = static_cast<uint64_t>(pos);
  int r;
  do r = ioctl(dirfd, velkfs_snap_request(4), &b);
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  // The count bounds the walk over the fixed array b.e, so a larger one is refused.
  if (b.count > VELKFS_SNAP_BATCH) {
    errno = EIO;
    return -1;
  }
  auto* out = static_cast<unsigned char*>(buf);
  size_t used = 0;
  int count = 0;
  uint64_t last = b.after_xid;
  for (uint32_t i = 0; i < b.count; i++) {
    const velkfs_snap_entry& e = b.e[i];
    const size_t name_len = strnlen(e.name, SNAPSHOT_NAME_BYTES - 1) + 1;
    attribute_set_t ret{};
    ret.commonattr = want & (ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJID);
    size_t fixed = 4 + ((want & ATTR_CMN_RETURNED_ATTRS) ? sizeof ret : 0);
    if (want & ATTR_CMN_NAME) fixed += sizeof(attrreference_t);
    if (want & ATTR_CMN_OBJID) fixed += 8;
    // With all three attributes and the name "daily": 4 + 20 + 8 + 8 = 40 fixed, plus 6 for the
    // name, gives 46, rounded to 48.
    const size_t len = round8(fixed + ((want & ATTR_CMN_NAME) ? name_len : 0));
    if (used + len > size) break;
    unsigned char* p = out + used;
    // Zeroing also supplies the name's NUL and the padding.
    memset(p, 0, len);
    const uint32_t len32 = static_cast<uint32_t>(len);
    memcpy(p, &len32, 4);
    size_t at = 4;
    if (want & ATTR_CMN_RETURNED_ATTRS) {
      memcpy(p + at, &ret, sizeof ret);
      at += sizeof ret;
    }
    // Entries never carry an error here: ATTR_CMN_ERROR is not among the returned ones.
    size_t ref_at = 0;
    if (want & ATTR_CMN_NAME) {
      ref_at = at;
      at += sizeof(attrreference_t);
    }
    if (want & ATTR_CMN_OBJID) {
      memcpy(p + at, &e.xid, 8);
      at += 8;
    }
    if (want & ATTR_CMN_NAME) {
      // The offset counts from the reference, not the entry: in the "daily" case 40 - 24 = 16.
      attrreference_t ref{static_cast<int32_t>(at - ref_at), static_cast<uint32_t>(name_len)};
      memcpy(p + ref_at, &ref, sizeof ref);
      memcpy(p + at, e.name, name_len - 1);
    }
    used += len;
    count++;
    // Advances only past entries written, so one that did not fit comes first next time. This
    // relies on rising xids within the batch.
    last = e.xid;
  }
  if (b.count > 0 && count == 0) {
    errno = ERANGE;  // not even one entry fits
    return -1;
  }
  if (lseek(dirfd, static_cast<off_t>(last), SEEK_SET) < 0) return -1;
  return count;
}
