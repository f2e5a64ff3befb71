// imgattach's argument parsing and attach request (see attach_request.h).
#include "imaging/attach/attach_request.h"

#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::imgattach {
namespace {

constexpr size_t kKeyChars = 72;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_keys(const std::string& hex, AttachArgs* out, std::string* error) {
  if (hex.size() != kKeyChars) {
    *error = "<encryption-key+hmacsha1-key> must be 72 ASCII chars";
    return false;
  }
  for (size_t i = 0; i < kKeyChars; i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      *error = i < 32 ? "improper encryption-key portion of string"
                      : "improper hmacsha1-key portion of string";
      return false;
    }
    uint8_t b = static_cast<uint8_t>(hi << 4 | lo);
    if (i < 32)
      out->encryption_key[i / 2] = b;
    else
      out->hmac_key[(i - 32) / 2] = b;
  }
  return true;
}

bool read_key_line(int fd, std::string* out) {
  out->clear();
  char c;
  // At most the key and a line end are read.
  while (out->size() <= kKeyChars + 1) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

void put(YkMutableDictionaryRef d, const char* k, YkTypeRef v) {
  YkDictionarySetValue(d, yk::str(k).get(), v);
}

yk::Ref<YkMutableDictionaryRef> new_dict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}

}  // namespace

DriveKey parse_drive_value(const std::string& key, const std::string& value) {
  DriveKey k;
  k.key = key;
  if (strcasecmp(value.c_str(), "yes") == 0 || strcasecmp(value.c_str(), "true") == 0) {
    k.kind = DriveKey::kBool;
    k.boolean = true;
  } else if (strcasecmp(value.c_str(), "no") == 0 || strcasecmp(value.c_str(), "false") == 0) {
    k.kind = DriveKey::kBool;
    k.boolean = false;
  } else {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    bool digits = !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) != 0);
    if (digits && end && *end == 0 && errno == 0) {
      k.kind = DriveKey::kNumber;
      k.number = v;
    } else {
      k.kind = DriveKey::kString;
      k.text = value;
    }
  }
  return k;
}

bool parse_attach_args(const std::vector<std::string>& args, AttachArgs* out, std::string* error,
                       int in_fd) {
  if (args.empty()) {
    *error = "no image specified";
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const char* s = a.c_str();
    if (strcasecmp(s, "-help") == 0 || strcasecmp(s, "-h") == 0) {
      out->help = true;
      return true;
    } else if (strcasecmp(s, "-nomount") == 0) {
      out->nomount = true;
    } else if (strcasecmp(s, "-drivekey") == 0) {
      if (i + 1 >= args.size()) {
        *error = "missing -drivekey parameter";
        return false;
      }
      const std::string& kv = args[++i];
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 >= kv.size()) {
        *error = "unable to process -drivekey parameter \"" + kv + "\"";
        return false;
      }
      out->drive_keys.push_back(parse_drive_value(kv.substr(0, eq), kv.substr(eq + 1)));
    } else if (strcasecmp(s, "-encryption") == 0) {
      if (i + 1 >= args.size()) {
        *error = "missing <encryption-key+hmacsha1-key> parameter";
        return false;
      }
      std::string hex = args[++i];
      if (hex == "-") read_key_line(in_fd, &hex);
      bool ok = decode_keys(hex, out, error);
      std::fill(hex.begin(), hex.end(), '\0');
      if (!ok) return false;
      out->encrypted = true;
    } else if (strcasecmp(s, "-shadow") == 0) {
      *error = "-shadow option not supported";
      return false;
    } else if (strcasecmp(s, "-e") == 0) {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') {
        *error = "you must specify a device to eject";
        return false;
      }
      out->eject = true;
      out->device = args[i + 1];
      return true;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option \"" + a + "\"";
      return false;
    } else {
      if (!out->image.empty()) {
        *error = "only one image may be specified";
        return false;
      }
      out->image = a;
    }
  }
  if (out->image.empty()) {
    *error = "no image specified";
    return false;
  }
  return true;
}

std::string new_uuid() {
  uint8_t b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char s[37];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return s;
}

int build_attach_request(const AttachArgs& args, const std::string& unique_id,
                         yk::Ref<YkMutableDictionaryRef>* out) {
  auto req = new_dict();
  if (!req) return ORV_ENOMEM;
  if (args.nomount) put(req.get(), "autodiskmount", kYkBooleanFalse);
  for (const DriveKey& k : args.drive_keys) {
    auto key = yk::str(k.key);
    if (!key) return ORV_ENOMEM;
    if (k.kind == DriveKey::kBool) {
      YkDictionarySetValue(req.get(), key.get(), k.boolean ? kYkBooleanTrue : kYkBooleanFalse);
    } else if (k.kind == DriveKey::kNumber) {
      auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt64Type, &k.number));
      YkDictionarySetValue(req.get(), key.get(), n.get());
    } else {
      auto v = yk::str(k.text);
      if (!v) return ORV_ENOMEM;
      YkDictionarySetValue(req.get(), key.get(), v.get());
    }
  }
  if (args.encrypted) {
    put(req.get(), "image-encrypted", kYkBooleanTrue);
    auto secrets = new_dict();
    put(secrets.get(), "encryption-key",
        yk::adopt(YkDataCreate(nullptr, args.encryption_key, 16)).get());
    put(secrets.get(), "hmacsha1-key", yk::adopt(YkDataCreate(nullptr, args.hmac_key, 20)).get());
    put(req.get(), "image-secrets", secrets.get());
  }
  put(req.get(), "imgattach-unique-identifier", yk::str(unique_id).get());
  // The path: resolved to an absolute path when it resolves (outside a device directory;
  // inside one, device paths are kept as given).
  std::string path = args.image;
  if (!orv_sysroot()) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) path = resolved;
  }
  put(req.get(), "image-path",
      yk::adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                             static_cast<YkIndex>(path.size())))
          .get());
  // Backing-store identifier: plain paths and file URLs only.
  std::string fs_path;
  size_t scheme_end = path.find("://");
  bool has_scheme = scheme_end != std::string::npos && scheme_end > 0 &&
                    std::isalpha(static_cast<unsigned char>(path[0]));
  for (size_t i = 0; has_scheme && i < scheme_end; ++i) {
    char c = path[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      has_scheme = false;
  }
  if (has_scheme) {
    if (strncasecmp(path.c_str(), "file", scheme_end) != 0 || scheme_end != 4) {
      *out = req;
      return 0;
    }
    fs_path = path.substr(scheme_end + 3);
  } else {
    fs_path = path;
  }
  struct stat st;
  if (stat(orv::path(fs_path).c_str(), &st) != 0) {
    const int e = orv_errno();
    std::fprintf(stderr, "imgattach: %s: %s\n", fs_path.c_str(), orv_strerror(e));
    std::fprintf(stderr, "imgattach: couldn't construct backing store identifier\n");
    return ORV_ENOENT;
  }
  char comp[64];
  std::snprintf(comp, sizeof comp, "d%d:i%llu", static_cast<int>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  auto bs = new_dict();
  auto c = yk::str(comp);
  const void* vals[] = {c.get()};
  auto arr = yk::adopt(YkArrayCreate(nullptr, vals, 1, &kYkTypeArrayCallBacks));
  put(bs.get(), "writeable-components", arr.get());
  put(req.get(), "backingstore-id", bs.get());
  *out = req;
  return 0;
}

}  // namespace orv::imgattach
