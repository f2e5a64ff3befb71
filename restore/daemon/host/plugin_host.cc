/*
 * Loads every plug-in object in a directory and sorts the handlers it declares into three
 * registries: messages by name, value queries by name, and autonomous handlers in a list.
 * LoadPlugins fills them through LoadOne, and the lookup functions then read them. The registries
 * have no lock, so loading must finish before other threads look anything up. Entries are raw
 * pointers into plug-in code and are never removed, which is why an object must stay mapped once
 * its handlers are registered.
 */
#include "restore/daemon/host/plugin_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/bootargs.h"
#include "restore/daemon/base/log.h"

extern "C" const YkStringRef TOLVAR_REGISTER_OPTION_LOAD_SYSTEM_OSSEL = YKSTR("LoadSystemOSSEL");

namespace tolvar {
namespace {

// The null value callbacks make the dictionary store each function pointer as it is.
YkMutableDictionaryRef g_message_handlers = nullptr;  // name -> function (not retained)
YkMutableDictionaryRef g_value_handlers = nullptr;
std::vector<tolvar_autonomous_handler_t>* g_autonomous = nullptr;
std::atomic<bool> g_ossel_disabled{false};

// Creates only what is still missing, so a second LoadPlugins call adds to the existing
// registries.
void CreateRegistries() {
  if (g_message_handlers == nullptr) {
    g_message_handlers =
        YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, nullptr);
  }
  if (g_value_handlers == nullptr) {
    g_value_handlers =
        YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, nullptr);
  }
  if (g_autonomous == nullptr) g_autonomous = new std::vector<tolvar_autonomous_handler_t>();
}

// Registers one plug-in object; returns true when it stays loaded.
bool LoadOne(const char* path) {
  // RTLD_LOCAL keeps each plug-in's symbols to itself, so all of them can export the same entry
  // names.
  void* h = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    tolvar_log_msg("unable to load plugin %s: %s\n", path, e != nullptr ? e : "");
    return false;
  }
  auto opt = reinterpret_cast<tolvar_register_plugin_opt_t>(dlsym(h, "tolvar_register_plugin_opt"));
  auto plain = reinterpret_cast<tolvar_register_plugin_t>(dlsym(h, "tolvar_register_plugin"));
  // One entry is enough; where both exist, the one with options is called.
  if (opt == nullptr && plain == nullptr) {
    const char* e = dlerror();
    tolvar_log_msg("plugin entry point not found in %s: %s\n", path, e != nullptr ? e : "");
    dlclose(h);
    return false;
  }
  tolvar_plugin_info_t* info = nullptr;
  YkDictionaryRef options = nullptr;
  int rc = opt != nullptr ? opt(&info, &options) : plain(&info);
  auto options_ref = orv::yk::adopt(static_cast<YkTypeRef>(options));
  // Only exactly 1 counts as success, and a descriptor must have been set as well.
  if (rc != 1 || info == nullptr) {
    tolvar_log_msg("plugin registration failed for %s\n", path);
    dlclose(h);
    return false;
  }
  tolvar_log_msg("loaded plugin: %s\n", info->name != nullptr ? info->name : "(null)");
  // Checked before any handler row is read. Nothing is registered yet, so closing the object here
  // leaves no pointer into it.
  if (info->version != 0) {
    tolvar_log_msg("loaded plugin with unknown version %d\n", info->version);
    dlclose(h);
    return false;
  }
  tolvar_log_msg("plugin contains %d handlers\n", info->handler_count);
  for (int32_t i = 0; i < info->handler_count; i++) {
    const tolvar_plugin_handler_t& hd = info->handlers[i];
    char name[64] = {};
    // This copy is only for the log. A name too long for 64 bytes is logged as blank, but
    // registration uses hd.name itself.
    if (!YkStringGetCString(hd.name, name, sizeof(name), kYkStringEncodingUTF8)) name[0] = '\0';
    switch (hd.type) {
      case TOLVAR_AUTONOMOUS_HANDLER: {
        auto f = reinterpret_cast<tolvar_autonomous_handler_t>(const_cast<void*>(hd.function));
        // The same function listed twice is kept once, at its first position.
        if (std::find(g_autonomous->begin(), g_autonomous->end(), f) == g_autonomous->end()) {
          g_autonomous->push_back(f);
        }
        tolvar_log_msg("\t%s (AUTONOMOUS HANDLER)\n", name);
        break;
      }
      case TOLVAR_VALUE_QUERY_HANDLER:
        if (orv::yk::as_string(hd.name) != nullptr) {
          YkDictionaryAddValue(g_value_handlers, hd.name, hd.function);
        }
        tolvar_log_msg("\t%s (VALUE QUERY HANDLER)\n", name);
        break;
      case TOLVAR_MESSAGE_HANDLER:
        if (orv::yk::as_string(hd.name) != nullptr) {
          YkDictionaryAddValue(g_message_handlers, hd.name, hd.function);
        }
        tolvar_log_msg("\t%s (MESSAGE HANDLER)\n", name);
        break;
      // An unknown type skips this row alone; the other rows still register and the plug-in stays
      // loaded.
      default:
        tolvar_log_msg("handler for '%s' has unknown type %d\n", name, hd.type);
        break;
    }
  }
  if (options_ref) {
    YkDictionaryRef d = orv::yk::as_dict(options_ref.get());
    if (d != nullptr) {
      YkTypeRef v = YkDictionaryGetValue(d, TOLVAR_REGISTER_OPTION_LOAD_SYSTEM_OSSEL);
      YkBooleanRef b = orv::yk::as_bool(v);
      // Only an explicit false opts out. A missing option or one of another type changes nothing,
      // and true does not undo an opt-out made by another plug-in.
      if (b != nullptr && !YkBooleanGetValue(b)) {
        g_ossel_disabled = true;
        tolvar_log_msg("plugin has opted out of default OSSEL loading from system partition.\n");
      }
    }
  }
  return true;  // a loaded plug-in is never unloaded
}

}  // namespace

// True when at least one plug-in stayed loaded, so an empty directory gives false just as an
// unreadable one does. The directory order is not sorted, so nothing may depend on which plug-in
// registers first.
bool LoadPlugins(const char* directory) {
  CreateRegistries();
  std::string host = orv::path(directory);
  // Resolve the directory once, so every plug-in is opened by an absolute path.
  char real[PATH_MAX];
  if (realpath(host.c_str(), real) != nullptr) host = real;
  DIR* dir = opendir(host.c_str());
  if (dir == nullptr) {
    tolvar_log_msg("unable to open plugins directory: %s\n", orv_strerror(orv_errno()));
    return false;
  }
  int loaded = 0;
  while (dirent* de = readdir(dir)) {
    // Directories and symbolic links are skipped here when the file system reports types.
    if (de->d_type != DT_REG && de->d_type != DT_UNKNOWN) continue;
    char path[1024];
    int n = snprintf(path, sizeof(path), "%s/%s", host.c_str(), de->d_name);
    // snprintf returns the full length without the terminator, so 1023 characters fit and 1024
    // would be cut; a cut path could name another file. Such entries are passed over.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || path[0] != '/') continue;
    // File systems that do not report entry types: ask the entry itself (without following
    // a link).
    struct stat st;
    if (de->d_type == DT_UNKNOWN && (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))) continue;
    // File names are not filtered: every regular file is tried, and one that fails to load does
    // not stop the rest.
    if (LoadOne(path)) loaded++;
  }
  closedir(dir);
  return loaded > 0;
}

// Returns null for an unknown name, and also before LoadPlugins has created the registry.
tolvar_message_handler_t FindMessageHandler(YkStringRef request) {
  if (g_message_handlers == nullptr || request == nullptr) return nullptr;
  return reinterpret_cast<tolvar_message_handler_t>(
      const_cast<void*>(YkDictionaryGetValue(g_message_handlers, request)));
}

tolvar_value_query_handler_t FindValueQueryHandler(YkStringRef key) {
  if (g_value_handlers == nullptr || key == nullptr) return nullptr;
  return reinterpret_cast<tolvar_value_query_handler_t>(
      const_cast<void*>(YkDictionaryGetValue(g_value_handlers, key)));
}

// The static empty list lets callers iterate before any loading. A later LoadPlugins call may grow
// the real list and invalidate iterators into it.
const std::vector<tolvar_autonomous_handler_t>& AutonomousHandlers() {
  static const std::vector<tolvar_autonomous_handler_t> empty;
  return g_autonomous != nullptr ? *g_autonomous : empty;
}

// Autonomous handlers do not count here.
bool HaveMessageOrValueHandlers() {
  return (g_message_handlers != nullptr && YkDictionaryGetCount(g_message_handlers) > 0) ||
         (g_value_handlers != nullptr && YkDictionaryGetCount(g_value_handlers) > 0);
}

// Set by a plug-in's option or by the setter below; nothing here clears it again.
bool OsselLoadDisabled() { return g_ossel_disabled; }
void SetOsselLoadDisabled() { g_ossel_disabled = true; }

// Answers from the boot arguments alone and neither reads nor sets the flag above.
bool should_disable_ossel_load() { return BootArgsContain("tolvar_disable_ossel_load=1"); }

}  // namespace tolvar
