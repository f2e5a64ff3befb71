// Bundle directories: information list and lazily loaded module.
#include "platform/bundle/bundle.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"

// handle stays null until a symbol look-up loads the module. error keeps the text of the last
// failure and is not cleared by a later success, so it has meaning only after a null result.
struct orv_bundle {
  std::string path;
  std::string id;
  orv::yk::Ref<YkDictionaryRef> info;
  void* handle = nullptr;
  std::string error;
};

extern "C" {

orv_bundle_t* orv_bundle_open(const char* path) {
  if (path == nullptr) return nullptr;
  std::string host = orv::path(std::string(path) + "/Info.plist");
  FILE* f = fopen(host.c_str(), "rb");
  if (f == nullptr) return nullptr;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    // Checked after each block, so reading stops at most 8192 bytes past the limit; a list of
    // exactly 1 MiB is still accepted.
    if (data.size() > ORV_BUNDLE_MAX_INFO) {
      fclose(f);
      return nullptr;
    }
  }
  fclose(f);
  YkPropertyListRef pl =
      YkPropertyListCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<YkIndex>(data.size()), 0, nullptr, nullptr);
  YkDictionaryRef d = orv::yk::as_dict(pl);
  if (d == nullptr) {
    YkRelease(pl);
    return nullptr;
  }
  auto* b = new orv_bundle();
  b->path = path;
  b->info = orv::yk::Ref<YkDictionaryRef>::adopt(d);
  b->id = orv::yk::utf8(orv::yk::get_string(d, "BundleIdentifier"));
  return b;
}

void orv_bundle_close(orv_bundle_t* b) {
  if (b == nullptr) return;
  // This may unmap the module, so pointers from orv_bundle_symbol must not be used afterwards.
  if (b->handle != nullptr) dlclose(b->handle);
  delete b;
}

YkDictionaryRef orv_bundle_info(orv_bundle_t* b) { return b != nullptr ? b->info.get() : nullptr; }
const char* orv_bundle_identifier(orv_bundle_t* b) { return b != nullptr ? b->id.c_str() : ""; }
const char* orv_bundle_path(orv_bundle_t* b) { return b != nullptr ? b->path.c_str() : ""; }
const char* orv_bundle_error(orv_bundle_t* b) { return b != nullptr ? b->error.c_str() : ""; }

void* orv_bundle_symbol(orv_bundle_t* b, const char* name) {
  if (b == nullptr || name == nullptr) return nullptr;
  if (b->handle == nullptr) {
    std::string exe = orv::yk::utf8(orv::yk::get_string(b->info.get(), "BundleExecutable"));
    // A slash could lead out of the bundle, as "../x.so" would, so only a plain file name goes on.
    if (exe.empty() || exe.find('/') != std::string::npos) {
      b->error = "no module named in the information list";
      return nullptr;
    }
    std::string host = orv::path(b->path + "/" + exe);
    // A relative name would depend on the working directory. A bundle opened as "x.plugin" can
    // thus be read, but its module is refused here.
    if (host.empty() || host[0] != '/') {
      b->error = "module path is not absolute";
      return nullptr;
    }
    b->handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    // handle is still null, so the next look-up tries the load again.
    if (b->handle == nullptr) {
      const char* e = dlerror();
      b->error = e != nullptr ? e : "dlopen failed";
      return nullptr;
    }
  }
  // Empties the pending error, so that the text read after a failure belongs to this dlsym.
  dlerror();
  void* s = dlsym(b->handle, name);
  if (s == nullptr) {
    const char* e = dlerror();
    b->error = e != nullptr ? e : "symbol not found";
  }
  return s;
}

}  // extern "C"

namespace orv {

std::vector<std::string> bundle_list(const std::string& dir, const std::string& extension) {
  std::vector<std::string> out;
  DIR* d = opendir(orv::path(dir).c_str());
  if (d == nullptr) return out;
  std::string suffix = "." + extension;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The name must be longer than the suffix: ".plugin" alone has nothing before the dot.
    if (n.size() <= suffix.size() ||
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // stat follows links, so a link to a directory is listed too. The device path is stored, not
    // the host path, because orv_bundle_open does the mapping itself and would otherwise add the
    // root twice.
    if (stat(orv::path(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orv
