#include "platform/system/mount_table.h"

#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"

namespace orv::system {
namespace {

// Longest line read from the kernel's table or a user database.
constexpr size_t kMaxLine = 8192;

std::string unescape_mountinfo(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out.push_back(static_cast<char>(v));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Kernel mounts whose mount point lies inside the device directory, as device paths.
void kernel_mounts(std::vector<MountEntry>* out) {
  const char* root = orv_sysroot();
  if (!root) return;
  std::string prefix = orv::path("/");
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (out->size() < kMaxMounts && std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    std::istringstream ss(line);
    std::string id, parent, devno, fsroot, mnt, opts;
    if (!(ss >> id >> parent >> devno >> fsroot >> mnt >> opts)) continue;
    std::string f;
    while (ss >> f && f != "-") {
    }
    std::string type, source;
    ss >> type >> source;
    mnt = unescape_mountinfo(mnt);
    if (mnt.size() <= prefix.size() || mnt.compare(0, prefix.size(), prefix) != 0 ||
        mnt[prefix.size()] != '/')
      continue;
    MountEntry e;
    e.path = mnt.substr(prefix.size());
    e.device = unescape_mountinfo(source);
    e.type = type;
    e.read_only = opts == "ro" || opts.rfind("ro,", 0) == 0;
    e.kernel = true;
    out->push_back(e);
  }
}

void table_mounts(std::vector<MountEntry>* out) {
  yk::Ref<YkDictionaryRef> d;
  if (devfile::load(kMountTablePath, &d) != ORV_OK) return;
  YkArrayRef arr = yk::get_array(d.get(), "mounts");
  if (!arr) return;
  YkIndex n = YkArrayGetCount(arr);
  for (YkIndex i = 0; i < n && out->size() < kMaxMounts; i++) {
    YkDictionaryRef m = yk::as_dict(YkArrayGetValueAtIndex(arr, i));
    if (!m) continue;
    MountEntry e;
    e.device = yk::utf8(yk::get_string(m, "device"));
    e.path = yk::utf8(yk::get_string(m, "path"));
    e.type = yk::utf8(yk::get_string(m, "type"));
    YkBooleanRef ro = yk::get_bool(m, "read-only");
    e.read_only = ro && YkBooleanGetValue(ro);
    if (YkBooleanRef j = yk::get_bool(m, "journaled")) e.journaled = YkBooleanGetValue(j) ? 1 : 0;
    if (!e.path.empty()) out->push_back(e);
  }
}

yk::Ref<YkMutableArrayRef> mutable_mounts(YkMutableDictionaryRef d) {
  YkArrayRef old = yk::get_array(d, "mounts");
  return yk::adopt(old ? YkArrayCreateMutableCopy(nullptr, 0, old)
                       : YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
}

// Index of the last recorded mount at `path`, or -1.
YkIndex last_at(YkArrayRef arr, const std::string& path) {
  for (YkIndex i = YkArrayGetCount(arr) - 1; i >= 0; i--) {
    YkDictionaryRef m = yk::as_dict(YkArrayGetValueAtIndex(arr, i));
    if (m && yk::utf8(yk::get_string(m, "path")) == path) return i;
  }
  return -1;
}

std::string normal(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool lookup_db(const char* device_path, const std::string& name, int want_fields, long* a,
               long* b) {
  std::ifstream in(orv::path(device_path));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine || line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (f.size() < 8 && std::getline(ss, part, ':')) f.push_back(part);
    if (static_cast<int>(f.size()) < want_fields || f[0] != name) continue;
    char* end = nullptr;
    *a = strtol(f[2].c_str(), &end, 10);
    if (end == f[2].c_str() || *end) return false;
    if (b) {
      *b = strtol(f[3].c_str(), &end, 10);
      if (end == f[3].c_str() || *end) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

int ListMounts(std::vector<MountEntry>* out) {
  out->clear();
  if (!orv_sysroot()) return ORV_OK;
  table_mounts(out);
  kernel_mounts(out);
  return ORV_OK;
}

int AddMount(const MountEntry& entry) {
  if (!orv_sysroot()) return ORV_EINVAL;
  if (entry.path.empty() || entry.path[0] != '/') return ORV_EINVAL;
  return devfile::update(kMountTablePath, [&](YkMutableDictionaryRef d) {
    auto arr = mutable_mounts(d);
    auto m = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(m.get(), YKSTR("device"), yk::str(entry.device).get());
    YkDictionarySetValue(m.get(), YKSTR("path"), yk::str(normal(entry.path)).get());
    YkDictionarySetValue(m.get(), YKSTR("type"), yk::str(entry.type).get());
    YkDictionarySetValue(m.get(), YKSTR("read-only"),
                         entry.read_only ? kYkBooleanTrue : kYkBooleanFalse);
    YkArrayAppendValue(arr.get(), m.get());
    YkDictionarySetValue(d, YKSTR("mounts"), arr.get());
    return ORV_OK;
  });
}

int RemountMount(const std::string& path, bool read_only) {
  if (!orv_sysroot()) return ORV_EINVAL;
  std::string p = normal(path);
  return devfile::update(kMountTablePath, [&](YkMutableDictionaryRef d) {
    auto arr = mutable_mounts(d);
    YkIndex i = last_at(arr.get(), p);
    if (i < 0) return static_cast<int>(ORV_EINVAL);
    auto m = yk::adopt(YkDictionaryCreateMutableCopy(
        nullptr, 0, yk::as_dict(YkArrayGetValueAtIndex(arr.get(), i))));
    YkDictionarySetValue(m.get(), YKSTR("read-only"), read_only ? kYkBooleanTrue : kYkBooleanFalse);
    YkArraySetValueAtIndex(arr.get(), i, m.get());
    YkDictionarySetValue(d, YKSTR("mounts"), arr.get());
    return static_cast<int>(ORV_OK);
  });
}

int Unmount(const std::string& path) {
  if (!orv_sysroot() || path.empty() || path[0] != '/') return ORV_EINVAL;
  std::string p = normal(path);
  // A kernel mount stacked over the recorded ones goes first.
  std::vector<MountEntry> kernel;
  kernel_mounts(&kernel);
  for (const MountEntry& e : kernel) {
    if (e.path != p) continue;
    if (umount2(orv::path(p).c_str(), 0) != 0) return orv_errno();
    return ORV_OK;
  }
  return devfile::update(kMountTablePath, [&](YkMutableDictionaryRef d) {
    auto arr = mutable_mounts(d);
    YkIndex i = last_at(arr.get(), p);
    if (i < 0) return static_cast<int>(ORV_EINVAL);
    YkArrayRemoveValueAtIndex(arr.get(), i);
    YkDictionarySetValue(d, YKSTR("mounts"), arr.get());
    return static_cast<int>(ORV_OK);
  });
}

bool FindMountAt(const std::string& path, MountEntry* out) {
  std::vector<MountEntry> all;
  ListMounts(&all);
  std::string p = normal(path);
  bool found = false;
  for (const MountEntry& e : all) {
    if (e.path == p) {
      if (out) *out = e;
      found = true;
    }
  }
  return found;
}

bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid) {
  long u = 0, g = 0;
  if (orv_sysroot() && lookup_db("/etc/passwd", name, 4, &u, &g)) {
    if (u < 0 || g < 0) return false;
    if (uid) *uid = static_cast<uid_t>(u);
    if (gid) *gid = static_cast<gid_t>(g);
    return true;
  }
  if (orv_sysroot() && access(orv::path("/etc/passwd").c_str(), F_OK) == 0) return false;
  long v = name == "root" ? 0 : name == "mobile" ? 501 : -1;
  if (v < 0) return false;
  if (uid) *uid = static_cast<uid_t>(v);
  if (gid) *gid = static_cast<gid_t>(v);
  return true;
}

bool LookupGroup(const std::string& name, gid_t* gid) {
  long g = 0;
  if (orv_sysroot() && lookup_db("/etc/group", name, 3, &g, nullptr)) {
    if (g < 0) return false;
    if (gid) *gid = static_cast<gid_t>(g);
    return true;
  }
  if (orv_sysroot() && access(orv::path("/etc/group").c_str(), F_OK) == 0) return false;
  long v = name == "root" ? 0 : name == "mobile" ? 501 : -1;
  if (v < 0) return false;
  if (gid) *gid = static_cast<gid_t>(v);
  return true;
}

}  // namespace orv::system
