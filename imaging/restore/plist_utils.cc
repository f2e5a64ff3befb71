#include "imaging/restore/plist_utils.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {
constexpr const char* kSourceName = "Utilities/UtilitiesBexil";
constexpr size_t kMaxPlistFile = 16u << 20;
}  // namespace

bool CreateURLFromCString(const char* text, Url* out) {
  if (!text || !*text || !out) return false;
  *out = Url();
  std::string t = text;
  size_t colon = t.find(':'), sep = t.find("://"), slash = t.find('/');
  if (colon != std::string::npos && colon == sep && (slash == std::string::npos || colon < slash)) {
    out->scheme = t.substr(0, colon);
    out->text = t;
    if (out->scheme == "file") out->path = t.substr(colon + 3);
    return true;
  }
  std::string path = t;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  struct stat st;
  std::string host = orv::path(path);
  out->directory = !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  out->scheme = "file";
  out->path = path;
  out->text = "file://" + path;
  return true;
}

std::string CopyURLPathOrString(const Url& url) {
  if (url.scheme != "file") return url.text;
  return url.path;
}

int ReadPropertyListFile(const Url* url, yk::Ref<YkTypeRef>* out) {
  if (out) out->reset();
  if (!url) {
    printf("'%s' failed %s (File %s; Line %d)\n", "inURL", "NoURLSpecified", kSourceName, 1721);
    return ORV_EINVAL;
  }
  if (!out) {
    printf("'%s' failed %s (File %s; Line %d)\n", "outPropertyList", "BadParameter", kSourceName,
           1722);
    return ORV_EINVAL;
  }
  std::string host = orv::path(CopyURLPathOrString(*url));
  std::ifstream f(host, std::ios::binary);
  if (!f) {
    long code = -43;  // the resource cannot be found
    printf("%s=0x%08lX (%ld) %s (File %s; Line %d)\n", "rval", static_cast<unsigned long>(code),
           code, "CannotReadData", kSourceName, 1725);
    return int(code);
  }
  std::vector<uint8_t> bytes;
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + f.gcount());
    if (bytes.size() > kMaxPlistFile) break;
  }
  auto plist = bytes.size() > kMaxPlistFile ? yk::Ref<YkTypeRef>()
                                            : media::pl::from_bytes(bytes.data(), bytes.size());
  if (!plist) {
    printf("'%s' failed %s (File %s; Line %d)\n", "newPlist", "CannotCreatePlist", kSourceName,
           1728);
    return -4960;
  }
  *out = plist;
  return 0;
}

yk::Ref<YkTypeRef> CreatePropertyListFromData(const uint8_t* data, size_t len) {
  if (!data || len == 0) return nullptr;
  auto p = media::pl::from_bytes(data, len);
  if (p) return p;
  const char* b = reinterpret_cast<const char*>(data);
  const char* start = static_cast<const char*>(memmem(b, len, "<?xml", 5));
  if (!start) return nullptr;
  size_t rest = len - size_t(start - b);
  const char* end = static_cast<const char*>(memmem(start, rest, "</plist>", 8));
  if (!end) return nullptr;
  return media::pl::from_bytes(reinterpret_cast<const uint8_t*>(start), size_t(end - start) + 8);
}

bool ParseBooleanValue(YkTypeRef value, bool* flag) {
  if (!value) return false;
  if (YkBooleanRef b = yk::as_bool(value)) {
    *flag = YkBooleanGetValue(b);
    return true;
  }
  if (YkStringRef s = yk::as_string(value)) {
    std::string t = yk::utf8(s);
    for (const char* w : {"YES", "TRUE", "1"})
      if (strcasecmp(t.c_str(), w) == 0) return *flag = true, true;
    for (const char* w : {"NO", "FALSE", "0"})
      if (strcasecmp(t.c_str(), w) == 0) return *flag = false, true;
    return false;
  }
  if (YkNumberRef n = yk::as_number(value)) {
    double d = 0;
    if (!YkNumberGetValue(n, kYkNumberFloat64Type, &d)) return false;
    *flag = d != 0.0;
    return true;
  }
  return false;
}

bool GetBooleanOption(YkDictionaryRef dict, const char* key, bool def) {
  bool v = def;
  if (!dict) return def;
  return ParseBooleanValue(media::pl::get(dict, key), &v) ? v : def;
}

std::string GetStringOption(YkDictionaryRef dict, const char* key, const std::string& def) {
  YkStringRef s = dict ? yk::get_string(dict, key) : nullptr;
  return s ? yk::utf8(s) : def;
}

}  // namespace orv::blockcast
