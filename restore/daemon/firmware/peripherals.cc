// The peripheral firmware updaters: gas gauge, IR MCU, Brenn, SWD HID parts, TCON, Sarn,
// Tarvel, ZUK images, USB-C and the secure element; the Frig controller and the battery
// disconnect.
#include "restore/daemon/firmware/peripherals.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/base/service_wait.h"
#include "restore/daemon/boot/ticket.h"
#include "restore/daemon/display/display.h"
#include "restore/daemon/firmware/firmware_update.h"
#include "restore/daemon/firmware/gasgauge_calls.h"
#include "restore/daemon/storage/device_services.h"

namespace yk = orv::yk;
using tolvar::RgHolder;

namespace {

constexpr int kLibraryMode = RTLD_LAZY | RTLD_LOCAL;
constexpr char kUartprog[] = "/usr/lib/libUartprog.dylib";
constexpr char kTapmend[] = "/usr/lib/libTapmend.dylib";
constexpr char kSwdHid[] = "/usr/lib/libTavixSWDHIDFlashUpdater.dylib";
constexpr char kChipward[] = "/usr/lib/updaters/libChipward.dylib";
constexpr char kTapmendFirmware[] = "/usr/standalone/firmware/Tapmend/firmware/";
constexpr char kScanoutctl[] = "/usr/local/bin/scanoutctl";
constexpr char kSarnUpdater[] = "/usr/bin/sarnmicroupdate";
constexpr char kSarnFirmware[] = "/usr/local/standalone/firmware/SarnMicro/";
constexpr char kTarvel[] = "/usr/local/bin/tarvel";
constexpr char kPortfwprog[] = "/usr/local/bin/portfwprog";
constexpr char kFrigUpdater[] = "/usr/local/bin/rgfrig_updater";
constexpr size_t kPathBuffer = 1024;
// Passes of the secure-element updater's loop before it gives up.
constexpr unsigned kMaxUpdaterLoops = 1000;

// A library opened at a device path, closed on every path out.
class Library {
 public:
  explicit Library(const char* device_path) {
    handle_ = dlopen(orv::path(device_path).c_str(), kLibraryMode);
    if (!handle_) {
      const char* e = dlerror();
      error_ = e ? e : "unknown error";
    }
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool ok() const { return handle_ != nullptr; }
  const char* error() const { return error_.c_str(); }
  void* find(const char* name) {
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) {
      const char* e = dlerror();
      error_ = e ? e : "symbol not found";
    }
    return p;
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

bool exists(const char* device_path) {
  struct stat st;
  return stat(orv::path(device_path).c_str(), &st) == 0;
}

void progress(const tolvar_firmware_update_callbacks_t* cb, uint32_t kind, int32_t percent,
              void* context) {
  if (cb && cb->progress) cb->progress(kind, percent, context);
}

bool has_service_of_class(const char* cls) {
  RgHolder s(tolvar::FindServiceByClass(cls));
  return static_cast<bool>(s);
}

void fail(YkErrorRef* error, YkIndex code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void fail(YkErrorRef* error, YkIndex code, const char* format, ...) {
  if (!error) return;
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, code, nullptr, "%s", text);
}

bool is_false(YkDictionaryRef options, YkStringRef key) {
  return options && YkDictionaryGetValue(options, key) == kYkBooleanFalse;
}
bool is_true(YkDictionaryRef options, YkStringRef key) {
  return options && YkDictionaryGetValue(options, key) == kYkBooleanTrue;
}

// {"RgPropertyMatch": {key: 01 00 00 00}}.
yk::Ref<YkMutableDictionaryRef> flash_update_matching(const char* key) {
  static const uint8_t kOne[4] = {0x01, 0x00, 0x00, 0x00};
  auto value = yk::adopt(YkDataCreate(nullptr, kOne, sizeof kOne));
  auto inner = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
  auto outer = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
  if (!value || !inner || !outer) return {};
  YkDictionarySetValue(inner.get(), yk::str(key).get(), value.get());
  YkDictionarySetValue(outer.get(), YKSTR("RgPropertyMatch"), inner.get());
  return outer;
}

// What an updater that is skipped when its parts are missing logs for each missing part.
struct OptionalUpdaterText {
  const char* no_library;
  const char* no_entry;
  const char* no_params;
};

// The entry `symbol` of lib and an empty parameter dictionary in *params, for an updater
// that is skipped when its library, entry or dictionary is missing: then the line of t for
// that part is logged and the result is nullptr.
void* optional_updater_entry(Library& lib, const char* symbol, const OptionalUpdaterText& t,
                             yk::Ref<YkMutableDictionaryRef>* params) {
  if (!lib.ok()) {
    tolvar_log_msg("%s", t.no_library);
    return nullptr;
  }
  void* entry = lib.find(symbol);
  if (!entry) {
    tolvar_log_msg("%s", t.no_entry);
    return nullptr;
  }
  *params = yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                &kYkTypeDictionaryValueCallBacks));
  if (!*params) {
    tolvar_log_msg("%s", t.no_params);
    return nullptr;
  }
  return entry;
}

// ---- IR MCU (Uartprog)

struct UartContext {
  const tolvar_firmware_update_callbacks_t* callbacks;
  void* context;
};
std::atomic<int32_t> g_last_uart_percent{-1};

void uart_progress(int32_t percent, void* context) {
  auto* c = static_cast<UartContext*>(context);
  if (g_last_uart_percent.exchange(percent) == percent) return;
  progress(c->callbacks, TOLVAR_FW_PROGRESS_IR_MCU, percent, c->context);
}
void uart_log(const char* format, va_list args) { tolvar_log_msgv(format, args); }

typedef int (*uartprog_fn)(void (*)(int32_t, void*), void (*)(const char*, va_list), int, int,
                           void*);

// ---- Brenn (Tapmend)

void tapmend_progress(void*, int32_t percent) { tolvar_log_msg("PROGRESS: %d%%\n", percent); }
typedef int (*tapmend_fn)(YkDictionaryRef, void (*)(void*, int32_t),
                          void (*)(void*, void*, const char*, ...), YkErrorRef*, void*);

// ---- SWD HID

void swd_progress(int32_t percent) { tolvar_log_msg("SWDFlash PROGRESS: %d%%\n", percent); }
typedef int (*swdhid_fn)(uint64_t, void (*)(int32_t), void*, YkDictionaryRef, void*);

struct SwdPart {
  const char* name;
  uint32_t entitlement;
  const YkStringRef* data_key;
  bool enabled;
};
const SwdPart kSwdParts[] = {
    {"tesk", 0x616F6669, &TOLVAR_UPDATE_OPT_TESK_FW_DATA, true},
    {"multi-touch", 0x61676669, &TOLVAR_UPDATE_OPT_PRUNA_FW_DATA, true},
    {"portmicro", 0x616F6669, &TOLVAR_UPDATE_OPT_HPM_FW_DATA, true},
};

uint64_t registry_entry_id(rg_registry_entry_t e) {
  auto v = tolvar::CopyProperty(e, "RgRegistryEntryID");
  int64_t id = 0;
  if (YkNumberRef n = yk::as_number(v.get())) YkNumberGetValue(n, kYkNumberSInt64Type, &id);
  return static_cast<uint64_t>(id);
}

// ---- secure element (Chipward)

typedef void* (*se_create_fn)(YkDictionaryRef, void (*)(const char*, const char*), const char*,
                              YkErrorRef*);
typedef bool (*se_is_done_fn)(void*, YkErrorRef*);
typedef bool (*se_exec_fn)(void*, YkStringRef, YkDictionaryRef, YkDictionaryRef*, YkErrorRef*);

void se_log(const char* tag, const char* message) { tolvar_log_msg("%s: %s", tag, message); }

struct UpdateFunctions {
  se_create_fn create;
  se_is_done_fn is_done;
  se_exec_fn exec;
};

void* load_function(Library* lib, const char* updater, const char* function, YkErrorRef* error) {
  static const char kF[] = "load_function";
  if (!lib || !updater) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: invalid parameters", kF);
    return nullptr;
  }
  char name[128];
  snprintf(name, sizeof name, "%s%s", updater, function);
  void* p = lib->find(name);
  if (!p)
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 7, nullptr,
                                   "%s: unable to find %s: %s", kF, name, lib->error());
  return p;
}

// The secure element's updater options: {"Options": the restore options' "<name>Options",
// "RestoreOptions": the restore options}.
YkDictionaryRef copy_updater_options(const char* updater, void* context, YkErrorRef* error) {
  static const char kF[] = "copy_updater_options";
  YkDictionaryRef restore_options =
      context ? static_cast<YkDictionaryRef>(static_cast<void* const*>(context)[1]) : nullptr;
  if (!restore_options || YkGetTypeID(restore_options) != YkDictionaryGetTypeID()) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: invalid parameters", kF);
    return nullptr;
  }
  YkMutableDictionaryRef o = YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks);
  if (!o) return nullptr;
  auto key = yk::str(std::string(updater) + "Options");
  if (YkTypeRef own = YkDictionaryGetValue(restore_options, key.get())) {
    tolvar_log_msg("%s options: %s", updater, yk::describe(own).c_str());
    YkDictionarySetValue(o, YKSTR("Options"), own);
  }
  YkDictionarySetValue(o, YKSTR("RestoreOptions"), restore_options);
  return o;
}

void log_failure(YkErrorRef* error) {
  if (error && *error) tolvar_log_msg("Operation failed: %s", yk::describe(*error).c_str());
}

bool update_generic_firmware(const char* updater, const char* library_path,
                             const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                             YkErrorRef* error) {
  static const char kF[] = "update_generic_firmware";
  if (!context) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr,
                                   "%s: invalid parameters", kF);
    log_failure(error);
    return false;
  }
  tolvar_log_msg("opening %s\n", library_path);
  Library lib(library_path);
  if (!lib.ok()) {
    tolvar_log_msg("updater library not found: %s\n", library_path);
    return true;
  }
  UpdateFunctions f{};
  f.create = reinterpret_cast<se_create_fn>(load_function(&lib, updater, "UpdaterCreate", error));
  if (f.create)
    f.is_done =
        reinterpret_cast<se_is_done_fn>(load_function(&lib, updater, "UpdaterIsDone", error));
  if (f.is_done)
    f.exec =
        reinterpret_cast<se_exec_fn>(load_function(&lib, updater, "UpdaterExecCommand", error));
  if (!f.exec) {
    log_failure(error);
    return false;
  }
  YkErrorRef done_error = nullptr;
  if (f.is_done(nullptr, &done_error)) {
    YkRelease(done_error);
    tolvar_log_msg("%s firmware update not available for this device.\n", updater);
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1015, nullptr,
                                   "%s: %s updater is done failed", kF, updater);
    return true;
  }
  YkRelease(done_error);
  done_error = nullptr;
  YkErrorRef sub = nullptr;
  auto options = yk::adopt(copy_updater_options(updater, context, &sub));
  if (!options) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1022, sub,
                                   "%s: failed to create options for %s updater", kF, updater);
    YkRelease(sub);
    log_failure(error);
    return false;
  }
  tolvar_log_msg("creating %sUpdater obj\n", updater);
  void* handle = f.create(options.get(), se_log, updater, &sub);
  if (!handle) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1013, sub,
                                   "%s: failed to create %s updater", kF, updater);
    YkRelease(sub);
    log_failure(error);
    return false;
  }
  bool ok = true;
  unsigned loop = 0;
  while (!f.is_done(handle, &done_error)) {
    YkRelease(done_error);
    done_error = nullptr;
    if (loop >= kMaxUpdaterLoops) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1015, nullptr,
                                     "%s: %s updater did not finish after %u passes", kF, updater,
                                     loop);
      ok = false;
      break;
    }
    YkDictionaryRef out = nullptr;
    if (!f.exec(handle, YKSTR("queryInfo"), nullptr, &out, &sub)) {
      tolvar_create_error_yk(error, kYkErrorDomainTolvar, 1016, sub,
                             YKSTR("%s: failed to execute %@ on %s updater"), kF,
                             YKSTR("queryInfo"), updater);
      YkRelease(out);
      ok = false;
      break;
    }
    if (!out || YkGetTypeID(out) != YkDictionaryGetTypeID()) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1018, nullptr,
                                     "%s: out dictionary from %s updater is null or malformed", kF,
                                     updater);
      YkRelease(out);
      ok = false;
      break;
    }
    tolvar_log_msg("copying %s updater response for loop %u\n", updater, loop);
    struct {
      void* context;
      unsigned loop;
    } context_and_loop{context, loop};
    YkDictionaryRef response =
        callbacks && callbacks->more && callbacks->more->copy_updater_response
            ? callbacks->more->copy_updater_response(updater, out, &context_and_loop, &sub)
            : nullptr;
    YkRelease(out);
    if (!response) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1020, sub,
                                     "%s: faile to copy response for %s", kF, updater);
      ok = false;
      break;
    }
    YkDictionaryRef ignored = nullptr;
    const bool performed = f.exec(handle, YKSTR("performNextStage"), response, &ignored, &sub);
    YkRelease(ignored);
    YkRelease(response);
    if (!performed) {
      tolvar_create_error_yk(error, kYkErrorDomainTolvar, 1017, sub,
                             YKSTR("%s: failed to execute %@ on %s updater"), kF,
                             YKSTR("performNextStage"), updater);
      ok = false;
      break;
    }
    loop++;
  }
  if (ok) {
    tolvar_log_msg("%s updater loop done", updater);
    if (done_error) {
      tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1015, done_error,
                                     "%s: failed to set %s firmware", kF, updater);
      ok = false;
    }
  }
  YkRelease(done_error);
  YkRelease(sub);
  // The updater object is the library's: it goes with the library.
  if (!ok) log_failure(error);
  return ok;
}

// Reads "ExternalConnected" of the charger: 1 connected, 0 not, -1 a failure (logged).
int external_power(const char* fn) {
  YkMutableDictionaryRef m = RgServiceMatching("TavixARMPMUCharger");
  if (!m) {
    tolvar_log_msg("%s: Couldn't create matching dict to find TavixARMPMUCharger service\n", fn);
    return -1;
  }
  RgHolder charger(RgServiceGetMatchingService(kRgMasterPortDefault, m));
  if (!charger) {
    tolvar_log_msg("%s: Can't find TavixARMPMUCharger to check external power status\n", fn);
    return -1;
  }
  auto v = tolvar::CopyProperty(charger.get(), "ExternalConnected");
  if (!v) {
    tolvar_log_msg("%s: No \"ExternalConnected\" property on TavixPMUCharger\n", fn);
    return -1;
  }
  YkBooleanRef b = yk::as_bool(v.get());
  if (!b) {
    tolvar_log_msg("%s: \"ExternalConnected\" property not boolean\n", fn);
    return -1;
  }
  return YkBooleanGetValue(b) ? 1 : 0;
}

void collect_output(const char* chunk, size_t length, void* context) {
  auto* out = static_cast<std::string*>(context);
  const size_t room = out->size() < 8191 ? 8191 - out->size() : 0;
  out->append(chunk, length < room ? length : room);
}

}  // namespace

extern "C" {

void logfunction(void*, void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  tolvar_log_msgv(format, ap);
  va_end(ap);
}

bool update_gas_gauge(YkDictionaryRef, const tolvar_firmware_update_callbacks_t* callbacks,
                      void* context, YkErrorRef* error) {
  static const char kF[] = "update_gas_gauge";
  tolvar_log_msg("entering %s\n", kF);
  progress(callbacks, TOLVAR_FW_PROGRESS_GAS_GAUGE_START, -1, context);
  const int rc = gasgauge_swupdate();
  if (rc != 0) {
    fail(error, 1002, "%s: gasgauge_swupdate returned %d", kF, rc);
    return false;
  }
  return true;
}

bool update_ir_mcu(YkDictionaryRef, const tolvar_firmware_update_callbacks_t* callbacks,
                   void* context, YkErrorRef* error) {
  static const char kF[] = "update_ir_mcu";
  tolvar_log_msg("entering %s\n", kF);
  // By absolute path: a name alone would let the loader's search path pick the library.
  Library lib(kUartprog);
  if (!lib.ok()) {
    fail(error, 1003, "%s: unable to open updater library: %s", kF, lib.error());
    return false;
  }
  auto entry = reinterpret_cast<uartprog_fn>(lib.find("Uartprog"));
  if (!entry) {
    fail(error, 1003, "%s: unable to find updater function: %s", kF, lib.error());
    return false;
  }
  progress(callbacks, TOLVAR_FW_PROGRESS_GAS_GAUGE_START, -1, context);
  UartContext uc{callbacks, context};
  const int rc = entry(uart_progress, uart_log, 0, 0, &uc);
  if (rc != 0) {
    fail(error, 1003, "%s: Uartprog returned %d", kF, rc);
    return false;
  }
  return true;
}

bool update_brenn(YkDictionaryRef options, const tolvar_firmware_update_callbacks_t* callbacks,
                  void* context, YkErrorRef* error) {
  static const char kF[] = "update_brenn";
  tolvar_log_msg("entering update_brenn\n");
  if (is_false(options, TOLVAR_UPDATE_OPT_BRENN_PERFORM_INSTALL)) return true;
  progress(callbacks, TOLVAR_FW_PROGRESS_BRENN, 0, context);
  if (!has_service_of_class("TavixBrennControl")) return true;
  Library lib(kTapmend);
  yk::Ref<YkMutableDictionaryRef> params;
  auto entry = reinterpret_cast<tapmend_fn>(
      optional_updater_entry(lib, "TapmendReturnError",
                             {"Could not find Tapmend.dylib\n", "could not find Tapmend call\n",
                              "failed to create params dictionary\n"},
                             &params));
  if (!entry) return true;
  if (!exists(kTapmendFirmware)) {
    tolvar_log_msg("Could not find brenn firmware directory\n");
    return true;
  }
  YkMutableDictionaryRef p = params.get();
  YkDictionarySetValue(p, YKSTR("RootFilePath"),
                       YKSTR("/usr/standalone/firmware/Tapmend/firmware/"));
  struct Flag {
    YkStringRef option;
    const char* param;
  } flags[] = {{TOLVAR_UPDATE_OPT_BRENN_FACTORY_INSTALL, "FactoryInstall"},
               {TOLVAR_UPDATE_OPT_BRENN_ADVANCED_INSTALL, "AdvancedFeatures"},
               {TOLVAR_UPDATE_OPT_BRENN_TERMINATE_APPLETS, "JcopTerminateApplets"},
               {TOLVAR_UPDATE_OPT_BRENN_SKIP_JCOP, "JcopUpdateDisable"},
               {TOLVAR_UPDATE_OPT_BRENN_VALIDATE_JCOP, "JcopValidateConfig"}};
  for (const Flag& f : flags)
    if (is_true(options, f.option)) YkDictionarySetValue(p, yk::str(f.param).get(), kYkBooleanTrue);
  if (options) {
    if (YkStringRef s =
            yk::as_string(YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BRENN_POSTFLIGHT_SCRIPT)))
      YkDictionarySetValue(p, YKSTR("JcopPostflightScript"), s);
    if (YkStringRef s =
            yk::as_string(YkDictionaryGetValue(options, TOLVAR_UPDATE_OPT_BRENN_JCOP_TYPE))) {
      const std::string t = yk::utf8(s);
      int32_t type = t == "Development" ? 1 : t == "Production" ? 2 : 0;
      auto n = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &type));
      YkDictionarySetValue(p, YKSTR("JcopKeyType"), n.get());
    }
  }
  YkErrorRef lib_error = nullptr;
  const int rc = entry(p, tapmend_progress, logfunction, &lib_error, nullptr);
  if (rc != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 1007, lib_error,
                                   "%s: Tapmend Failed. NfResult: %d", kF, rc);
    YkRelease(lib_error);
    return false;
  }
  if (lib_error) {
    if (error)
      *error = lib_error;
    else
      YkRelease(lib_error);
  }
  return true;
}

bool update_swdhid(YkDictionaryRef options, const tolvar_firmware_update_callbacks_t*, void*,
                   YkErrorRef* error) {
  static const char kF[] = "update_swdhid";
  tolvar_log_msg("entering %s\n", kF);
  auto matching = flash_update_matching("swd-flash-update");
  if (!matching) {
    tolvar_log_msg("Failed to create matchingDict");
    return true;
  }
  Library lib(kSwdHid);
  yk::Ref<YkMutableDictionaryRef> params;
  auto entry = reinterpret_cast<swdhid_fn>(
      optional_updater_entry(lib, "TavixSWDHIDFlashUpdaterWithOverrides",
                             {"Could not find libTavixSWDHIDFlashUpdater.dylib\n",
                              "could not find TavixSWDHIDFlashUpdaterOverride call\n",
                              "Failed to create options dictionary"},
                             &params));
  if (!entry) return true;
  rg_iterator_t raw = Rg_OBJECT_NULL;
  if (RgServiceGetMatchingServices(kRgMasterPortDefault,
                                   static_cast<YkDictionaryRef>(YkRetain(matching.get())),
                                   &raw) != kRgReturnSuccess ||
      raw == Rg_OBJECT_NULL) {
    tolvar_log_msg("could not find matching services\n");
    return true;
  }
  RgHolder it(raw);
  bool any = false;
  int index = 0;
  for (rg_object_t s; (s = RgIteratorNext(it.get())) != Rg_OBJECT_NULL; index++) {
    RgHolder service(s);
    any = true;
    const uint64_t id = registry_entry_id(s);
    rg_name_t name = "";
    RgRegistryEntryGetName(s, name);
    if (id == 0) {
      tolvar_log_msg("could not find registry entry ID for service %d\n", index);
      continue;
    }
    const SwdPart* part = nullptr;
    for (const SwdPart& row : kSwdParts)
      if (strcmp(row.name, name) == 0) part = &row;
    if (!part) {
      tolvar_log_msg("update_swdhid: Unknown registry entry name: %s\n", name);
      continue;
    }
    if (!part->enabled) continue;
    YkDictionaryRemoveAllValues(params.get());
    if (YkTypeRef data = options ? YkDictionaryGetValue(options, *part->data_key) : nullptr) {
      if (!tolvar_ticket_has_boolean_entitlement(part->entitlement)) {
        tolvar_log_msg("Cannot override %s firmware without Sigpass entitlement\n", part->name);
        return false;
      }
      YkDictionarySetValue(params.get(), YKSTR("FirmwareOverride"), data);
    }
    auto device_name = yk::str(part->name);
    if (!device_name) {
      tolvar_log_msg("Failed to create device name string\n");
      return true;
    }
    YkDictionarySetValue(params.get(), YKSTR("DeviceName"), device_name.get());
    tolvar_log_msg("calling swd-flash-updater for %s\n", part->name);
    const int rc = entry(id, swd_progress, nullptr, params.get(), nullptr);
    if (rc != 0) {
      fail(error, 7, "%s: swd-flash-updater failed with error %d", kF, rc);
      return false;
    }
  }
  if (!any) tolvar_log_msg("could not find matching services\n");
  return true;
}

bool update_tcon(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*,
                 YkErrorRef* error) {
  tolvar_log_msg("entering update_TCON\n");
  if (!exists(kScanoutctl)) {
    tolvar_log_msg("scanoutctl not found\n");
    return true;
  }
  const char* argv[] = {kScanoutctl, "-u", nullptr};
  const int rc = tolvar_execute_command(argv);
  if (rc == 0) return true;
  if (rc == 1) {
    tolvar_log_msg("Device does not have TCON\n");
    return true;
  }
  fail(error, 1009, "%s: %s returned %d", "update_tcon", kScanoutctl, rc);
  return false;
}

bool update_sarn(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*,
                 YkErrorRef* error) {
  tolvar_log_msg("entering update_sarn\n");
  if (!has_service_of_class("TavixSarnMCU")) {
    tolvar_log_msg("TavixSarnMCU service not found\n");
    return true;
  }
  if (!exists(kSarnUpdater)) {
    tolvar_log_msg("Sarn updater not found\n");
    return true;
  }
  if (!exists(kSarnFirmware)) {
    tolvar_log_msg("Sarn FW not found\n");
    return true;
  }
  DIR* d = opendir(orv::path(kSarnFirmware).c_str());
  if (!d) {
    tolvar_log_msg("Can't open %s\n", kSarnFirmware);
    return false;
  }
  char path[kPathBuffer] = "";
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", kSarnFirmware, e->d_name);
    break;
  }
  closedir(d);
  if (path[0] == '\0') {
    tolvar_log_msg("No FW file found in %s\n", kSarnFirmware);
    return false;
  }
  if (!exists(path)) {
    tolvar_log_msg("Sarn FW path not found\n");
    return false;
  }
  const char* argv[] = {kSarnUpdater, path, nullptr};
  const int rc = tolvar_execute_command(argv);
  if (rc != 0) {
    fail(error, 1010, "%s: %s returned %d", "update_sarn", kSarnUpdater, rc);
    return false;
  }
  return true;
}

bool update_tarvel(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*,
                   YkErrorRef* error) {
  static const char kF[] = "update_tarvel";
  tolvar_log_msg("entering update_tarvel\n");
  if (!has_service_of_class("TavixMCDP29XXGPIO")) {
    tolvar_log_msg("update_tarvel: TavixMCDP29XXGPIO service not found\n");
    return true;
  }
  if (!exists(kTarvel)) {
    tolvar_log_msg("update_tarvel: updater not found, continuing.\n");
    return true;
  }
  tolvar_log_msg("update_tarvel: Bootstrapping...\n");
  const char* boot[] = {kTarvel, "-bootstrap", nullptr};
  int rc = tolvar_execute_command(boot);
  if (rc != 0) {
    fail(error, 7, "%s: %s returned %d", kF, kTarvel, rc);
    return false;
  }
  tolvar_log_msg("update_tarvel: Bootstrap success, waiting for RgServices to enumerate..\n");
  const void* names[] = {YKSTR("TavixMCDP29XXIROM"), YKSTR("TavixMCDP29XX")};
  auto classes = yk::adopt(YkArrayCreate(nullptr, names, 2, &kYkTypeArrayCallBacks));
  if (!classes) {
    fail(error, 7, "%s: Failed to allocate tarvelSvcNameArray", kF);
    return false;
  }
  RgHolder found(wait_for_any_rg_service_matching_classes_with_timeout(classes.get(), 10));
  if (!found) {
    fail(
        error, 7,
        "%s: update_tarvel: Failed to find TavixMCDP29XXIROM or TavixMCDP29XX after bootstrapping.",
        kF);
    return false;
  }
  tolvar_log_msg("update_tarvel: Restoring...\n");
  const char* restore[] = {kTarvel, "-restore", nullptr};
  rc = tolvar_execute_command(restore);
  if (rc != 0) {
    fail(error, 7, "%s: %s returned %d", kF, kTarvel, rc);
    return false;
  }
  return true;
}

bool install_zuk(YkDictionaryRef options, const tolvar_firmware_update_callbacks_t* callbacks,
                 void* context, YkErrorRef*) {
  tolvar_log_msg("entering install_zuk\n");
  if (!options) {
    tolvar_log_msg("install_zuk: bad argument - no options\n");
    return false;
  }
  YkDictionaryRef images =
      callbacks && callbacks->copy_zuk_images ? callbacks->copy_zuk_images(context) : nullptr;
  if (!images) {
    tolvar_log_msg("install_zuk: copy_zuk_data returned NULL\n");
    return false;
  }
  auto held = yk::adopt(images);
  if (YkGetTypeID(images) != YkDictionaryGetTypeID()) {
    tolvar_log_msg("install_zuk: copy_zuk_data returned NULL\n");
    return false;
  }
  const YkIndex count = YkDictionaryGetCount(images);
  if (count == 0) {
    tolvar_log_msg("install_zuk: Host returned empty ZUK dictionary, nothing to do.\n");
    return true;
  }
  char dir[kPathBuffer];
  snprintf(dir, sizeof dir, "%s%s", "/mnt1", "/usr/standalone/firmware/ZUK");
  const int rc = tolvar_create_directory(dir, 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  if (rc != 0) {
    tolvar_log_msg("install_zuk: create directory fail=%d for ZUK: %s\n", rc, dir);
    return false;
  }
  tolvar_log_msg("install_zuk: Host returned %lu ZUK firmware images to install\n",
                 static_cast<unsigned long>(count));
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  YkDictionaryGetKeysAndValues(images, keys.data(), values.data());
  for (YkIndex i = 0; i < count; i++) {
    char name[kPathBuffer];
    YkStringRef key = yk::as_string(keys[static_cast<size_t>(i)]);
    if (!key || !YkStringGetCString(key, name, sizeof name, kYkStringEncodingUTF8)) {
      tolvar_log_msg("Failed to convert dictionary key to C string\n");
      return false;
    }
    // The key names a file in the directory: a "/" would reach outside it.
    if (strchr(name, '/') != nullptr) {
      tolvar_log_msg("install_zuk: refusing ZUK image name with '/': %s\n", name);
      return false;
    }
    tolvar_log_msg("install_zuk: %s\n", name);
    char path[kPathBuffer];
    if (snprintf(path, sizeof path, "%s/%s.vessa", dir, name) >= static_cast<int>(sizeof path)) {
      tolvar_log_msg("install_zuk: unable to create ZUK file: %s\n", name);
      return false;
    }
    YkDataRef data = yk::as_data(values[static_cast<size_t>(i)]);
    if (!data || tolvar_write_data_to_file(data, path) != 0) {
      tolvar_log_msg("install_zuk: unable to create ZUK file: %s\n", path);
      return false;
    }
  }
  tolvar_log_msg("install_zuk: Done.\n");
  return true;
}

bool update_usbc(YkDictionaryRef options, const tolvar_firmware_update_callbacks_t*, void*,
                 YkErrorRef* error) {
  static const char kF[] = "update_usbc";
  tolvar_log_msg("entering %s\n", kF);
  auto matching = flash_update_matching("usbc-flash-update");
  if (!matching) {
    tolvar_log_msg("Couldn't create a propertyMatchingDict to update USB-C firmware.\n");
    return false;
  }
  RgHolder port(RgServiceGetMatchingService(
      kRgMasterPortDefault, static_cast<YkDictionaryRef>(YkRetain(matching.get()))));
  if (!port) {
    tolvar_log_msg("No valid USB-C device found. Skipping updater.\n");
    return true;
  }
  if (is_false(options, TOLVAR_UPDATE_OPT_UPDATE_USBC)) return true;
  const char* argv[] = {kPortfwprog, "--restore", nullptr};
  std::string output;
  const int rc = tolvar_execute_command_with_callback(argv, collect_output, &output);
  if (rc != 0) {
    fail(error, 7, "%s: USB-C firmware update failed with error: %d", kF, rc);
    return false;
  }
  return true;
}

bool update_se(YkDictionaryRef, const tolvar_firmware_update_callbacks_t* callbacks, void* context,
               YkErrorRef* error) {
  tolvar_log_msg("entering %s\n", "update_se");
  if (!tolvar_device_has_brenn()) {
    tolvar_log_msg("No Brenn present on device, skipping SE update\n");
    return true;
  }
  progress(callbacks, TOLVAR_FW_PROGRESS_SE, 0, context);
  return update_generic_firmware("SE", kChipward, callbacks, context, error);
}

bool tolvar_device_has_frig(void) { return has_service_of_class("RgFrigControl"); }

bool tolvar_device_update_frig(void) {
  tolvar_log_msg("updating frig controller with tool: %s\n", kFrigUpdater);
  const char* argv[] = {kFrigUpdater, nullptr};
  const int rc = tolvar_execute_command(argv);
  if (rc != 0) {
    tolvar_log_msg("failed to update frig controller, tool returned: %d\n", rc);
    return false;
  }
  return true;
}

int tolvar_disconnect_battery(int delay_seconds) {
  static const char kF[] = "tolvar_disconnect_battery";
  tolvar_log_msg("%s\n", kF);
  void* gauge = gasgauge_open();
  if (!gauge) {
    tolvar_log_msg("%s: failed to open gasgauge - can't disconnect battery\n", kF);
    return -1;
  }
  if (delay_seconds >= 1) {
    tolvar_log_msg("%s: waiting for %d seconds before checking for external power\n", kF,
                   delay_seconds);
    tolvar::SleepMs(static_cast<uint64_t>(delay_seconds) * 1000);
  }
  int connected = external_power(kF);
  if (connected == 0) {
    tolvar_log_msg("%s: No external power\n", kF);
    tolvar_display_show_image_with_alpha(YKSTR("/usr/share/progressui/power-button-prompt.tga"), 0);
    tolvar_log_msg("%s: waiting for power button\n", kF);
    tolvar_wait_for_power_button();
    connected = external_power(kF);
  }
  while (connected == 1) {
    tolvar_display_show_image_with_alpha(YKSTR("/usr/share/progressui/disconnect-prompt.tga"), 0);
    tolvar::SleepMs(5000);
    connected = external_power(kF);
  }
  if (connected < 0) {
    gasgauge_close(gauge);
    return -1;
  }
  tolvar_log_msg("%s: external power not connected - disconnecting battery to reset HW\n", kF);
  const int rc = gasgauge_disconnect(gauge);
  if (rc != 0) tolvar_log_msg("%s: Failed to disconnect battery: %d\n", kF, rc);
  gasgauge_close(gauge);
  return rc;
}

}  // extern "C"
