// nvram: reads and changes the device's NVRAM variables (the NVRAM store).
//
//   nvram [-x] [-p] [-c] [-s] [-d name] [name[=value]] ...
//
// Arguments are handled in order:
//   name=value  sets the variable to the string value (split at the first "=")
//   name        prints "name<TAB>value"
//   -d name     deletes the variable (absent is fine)
//   -c          deletes every variable
//   -p          prints every variable, one "name<TAB>value" line each, sorted by name
//   -x          later prints use an XML property list instead (-xp: the whole store)
//   -s          makes the store durable once the other arguments are done
// Changes are in place for every reader at once but, as on the real store, reach the disk
// only with -s (or when the system writes them out): the daemon runs this program for every
// change and asks for the commit where one matters.
// Flags may be grouped ("-xp"). Values print as text: strings as they are, numbers in
// decimal, booleans "true"/"false", data with printable bytes as they are and other bytes
// as "%xx". Exit status 0 on success, 1 on the first failure (a message on standard error
// names the variable) or bad usage.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/nvram/nvram_store.h"
#include "platform/plist/yk_ref.h"

namespace {

constexpr orv::devfile::Flush kFlush = orv::devfile::Flush::kUnflushed;

namespace yk = orv::yk;

std::string text(YkTypeRef v) {
  if (YkGetTypeID(v) == YkDataGetTypeID()) {
    std::string s;
    const uint8_t* p = YkDataGetBytePtr(static_cast<YkDataRef>(v));
    for (YkIndex i = 0; i < YkDataGetLength(static_cast<YkDataRef>(v)); i++) {
      uint8_t c = p[i];
      if (c >= 0x20 && c < 0x7f && c != '%') {
        s.push_back(static_cast<char>(c));
      } else {
        char b[4];
        snprintf(b, sizeof b, "%%%02x", c);
        s += b;
      }
    }
    return s;
  }
  return yk::describe(v);
}

int usage() {
  fprintf(stderr, "usage: nvram [-x] [-p] [-c] [-s] [-d name] [name[=value]] ...\n");
  return 1;
}

int print_all(bool xml) {
  yk::Ref<YkDictionaryRef> all;
  int e = orv::nvram::copy_all(&all);
  if (e != ORV_OK) {
    fprintf(stderr, "nvram: Error getting the variables: %s\n", orv_strerror(e));
    return 1;
  }
  if (xml) {
    auto data = yk::adopt(YkPropertyListCreateXMLData(nullptr, all));
    if (!data) return 1;
    fwrite(YkDataGetBytePtr(data), 1, static_cast<size_t>(YkDataGetLength(data)), stdout);
    return 0;
  }
  std::vector<std::pair<std::string, YkTypeRef>> items;
  YkDictionaryApplyFunction(
      all,
      [](const void* k, const void* v, void* ctx) {
        static_cast<decltype(items)*>(ctx)->emplace_back(yk::utf8(k), v);
      },
      &items);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, v] : items) printf("%s\t%s\n", k.c_str(), text(v).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "nvram", [] { usage(); }); s_ >= 0)
    return s_;
  if (argc < 2) return usage();
  bool xml = false, do_sync = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] == '-' && a[1] != 0) {
      for (const char* f = a + 1; *f; f++) {
        switch (*f) {
          case 'x':
            xml = true;
            break;
          case 's':
            do_sync = true;
            break;
          case 'p':
            if (print_all(xml) != 0) return 1;
            break;
          case 'c': {
            int e = orv::nvram::clear(kFlush);
            if (e != ORV_OK) {
              fprintf(stderr, "nvram: Error clearing the variables: %s\n", orv_strerror(e));
              return 1;
            }
            break;
          }
          case 'd': {
            if (f[1] != 0 || i + 1 >= argc) return usage();
            const char* name = argv[++i];
            auto n = yk::str(name);
            int e = n ? orv::nvram::remove(n, kFlush) : ORV_EINVAL;
            if (e != ORV_OK) {
              fprintf(stderr, "nvram: Error deleting variable - '%s': %s\n", name, orv_strerror(e));
              return 1;
            }
            break;
          }
          default:
            return usage();
        }
      }
      continue;
    }
    const char* eq = strchr(a, '=');
    if (eq) {
      std::string name(a, static_cast<size_t>(eq - a));
      auto n = yk::str(name);
      auto v = yk::str(eq + 1);
      int e = (n && v) ? orv::nvram::set(n, v, kFlush) : ORV_EINVAL;
      if (e != ORV_OK) {
        fprintf(stderr, "nvram: Error setting variable - '%s': %s\n", name.c_str(),
                orv_strerror(e));
        return 1;
      }
      continue;
    }
    auto n = yk::str(a);
    auto v = n ? orv::nvram::copy(n) : yk::Ref<YkTypeRef>();
    if (!v) {
      fprintf(stderr, "nvram: Error getting variable - '%s': not found\n", a);
      return 1;
    }
    if (xml) {
      auto data = yk::adopt(YkPropertyListCreateXMLData(nullptr, v));
      if (data)
        fwrite(YkDataGetBytePtr(data), 1, static_cast<size_t>(YkDataGetLength(data)), stdout);
    } else {
      printf("%s\t%s\n", a, text(v).c_str());
    }
  }
  if (do_sync) {
    int e = orv::nvram::sync();
    if (e != ORV_OK) {
      fprintf(stderr, "nvram: Error syncing NVRAM: %s\n", orv_strerror(e));
      return 1;
    }
  }
  return 0;
}
