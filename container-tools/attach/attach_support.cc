/*
 * Turns the names a mount command is given into ids, role bits, device names, UUID bytes and
 * device paths. No state is kept between calls. For a role, attach_role_bit gives the bit and
 * attach_root_device the disk, and attach_role_find needs both. The functions returning int give 0
 * on success, and their string results are written only then.
 */
#include "container-tools/attach/attach_support.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container-tools/velkfs/velkfs.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

bool attach_lookup_owner(const char* name, bool group, uint32_t* out) {
  if (!name || !*name) return false;
  FILE* f = orv_fopen(group ? "/etc/group" : "/etc/passwd", "r");
  if (!f) return false;
  char line[4096];
  bool found = false;
  // name:password:id:...
  while (!found && fgets(line, sizeof line, f)) {
    char* c1 = strchr(line, ':');
    if (!c1) continue;
    *c1 = 0;
    if (strcmp(line, name) != 0) continue;
    char* c2 = strchr(c1 + 1, ':');
    if (!c2) continue;
    char* end = nullptr;
    const unsigned long id = strtoul(c2 + 1, &end, 10);
    // Rejects an empty id, trailing characters and values over 32 bits, and goes on to later
    // lines: "bob:x:12a:" is skipped, "bob:x:501:" gives 501. The id 4294967295 passes here;
    // owner_number refuses it, as it means "not given" there.
    if (end == c2 + 1 || (*end != ':' && *end != '\n' && *end != 0) || id > UINT32_MAX) continue;
    *out = static_cast<uint32_t>(id);
    found = true;
  }
  fclose(f);
  return found;
}

uint32_t attach_role_bit(const char* name) {
  static const struct {
    const char* name;
    uint32_t bit;
  } roles[] = {{"SYSTEM", 1}, {"USER", 2}, {"RECOVERY", 4}, {"VM", 8}, {"PREBOOT", 16}};
  for (const auto& r : roles)
    if (strcasecmp(name, r.name) == 0) return r.bit;
  // Each bit in the table is nonzero, so 0 cannot be mistaken for a role.
  return 0;
}

int attach_root_device(std::string* out) {
  char buf[1024];
  const int err = orv_statfs_mntfrom("/", buf, sizeof buf);
  if (err) return err;
  *out = buf;
  return 0;
}

int attach_role_find(const char* root_device, uint32_t role, std::string* first) {
  YkArrayRef names = nullptr;
  const int st = VelkVolumeRoleFind(root_device, role, &names);
  if (st != 0) return st;
  int result = ATTACH_ROLE_NONE;
  if (YkArrayGetCount(names) > 0) {
    auto s = static_cast<YkStringRef>(YkArrayGetValueAtIndex(names, 0));
    char buf[1024];
    // The type is checked before the conversion, so a value that is not a string never reaches it.
    // A name that does not fit buf with its terminator counts as a bad name too.
    result = YkGetTypeID(s) == YkStringGetTypeID() &&
                     YkStringGetCString(s, buf, sizeof buf, kYkStringEncodingUTF8)
                 ? 0
                 : ATTACH_ROLE_BAD_NAME;
    // The text is copied out before the array that holds the name is released below.
    if (result == 0) *first = buf;
  }
  YkRelease(names);
  return result;
}

// Walks the text two digits at a time: "1f" gives 1 * 16 + 15 = 31. On a malformed digit or dash,
// out may already hold the bytes parsed before it, so callers must use it only after a 0.
int attach_uuid_parse(const char* s, uint8_t out[16]) {
  if (!s || strlen(s) != 36) return ORV_EINVAL;
  int k = 0;
  for (int i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return ORV_EINVAL;
      continue;
    }
    auto nib = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return ORV_EINVAL;
    out[k++] = static_cast<uint8_t>(hi * 16 + lo);
    // Together with the loop's own step this passes both digits. The groups between dashes have
    // even lengths, so a pair never straddles a dash in valid text, and i + 1 stays at 35 or
    // below.
    i++;
  }
  return 0;
}

int attach_volume_uuid(const char* device, uint8_t out[16]) {
  const char* bsd = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
  rg_service_t svc = RgServiceGetMatchingService(kRgMasterPortDefault,
                                                 RgBSDNameMatching(kRgMasterPortDefault, 0, bsd));
  if (!svc) return ORV_ENOENT;
  int err = 0;
  if (RgObjectConformsTo(svc, "TavixVelkVolume")) {
    YkTypeRef p = RgRegistryEntryCreateYkProperty(svc, YKSTR("UUID"), kYkAllocatorDefault, 0);
    // Room for the 36 characters of a UUID and the terminator.
    char text[37];
    if (!p || YkGetTypeID(p) != YkStringGetTypeID() ||
        !YkStringGetCString(static_cast<YkStringRef>(p), text, sizeof text, kYkStringEncodingUTF8))
      err = ORV_ENOENT;
    else
      err = attach_uuid_parse(text, out);
    YkRelease(p);
  } else {
    err = ORV_EINVAL;
  }
  RgObjectRelease(svc);
  return err;
}

// Resolves the path on the host, then takes the resolved sysroot off the front, since symbolic
// links may have changed both. With a root of /srv/r, /srv/r/mnt becomes /mnt and the root itself
// becomes "/". A relative path keeps its host form.
char* attach_realpath(const char* path, char* out, size_t size) {
  char host[PATH_MAX];
  if (!realpath(orv::path(path).c_str(), host)) return nullptr;
  std::string r = host;
  const char* root = orv_sysroot();
  if (root && path[0] == '/') {
    char rroot[PATH_MAX];
    if (realpath(root, rroot)) {
      const std::string rr = rroot;
      // The next character must be a slash, or /srv/r2 would pass as lying under /srv/r. A result
      // outside the root is left as it is.
      if (r == rr)
        r = "/";
      else if (r.compare(0, rr.size(), rr) == 0 && r[rr.size()] == '/')
        r = r.substr(rr.size());
    }
  }
  // size includes the terminator, so a path of exactly size characters is refused. errno is set by
  // hand because callers report it after a null return.
  if (r.size() >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(out, r.c_str(), r.size() + 1);
  return out;
}

int attach_stat(const char* path, struct stat* st) { return stat(orv::path(path).c_str(), st); }
