#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/bandlift/bandlift_sim.h"
#include "platform/base/sysroot.h"
#include "platform/notify/notification_center.h"
#include "platform/plist/yk_plist.h"
#include "platform/plist/yk_ref.h"

namespace yk = orv::yk;

// The library's names (handed out in its table, bandlift_sim.h).
namespace {
#define KEY(name, text) const YkStringRef name = YKSTR(text)
KEY(kBandliftExtremeNotificationProgress, "BandliftExtremeProgress");
KEY(kBandliftExtremeProgressKey, "Progress");
KEY(kBandliftErrorDomain, "BandliftErrorDomain");
KEY(kBandliftOptionAutoSetupEnvironment, "AutoSetupEnvironment");
KEY(kBandliftOptionDisablePing, "DisablePing");
KEY(kBandliftOptionSystemRoot, "SystemRoot");
KEY(kBandliftOptionDataRoot, "DataRoot");
KEY(kBandliftOptionRemoteFSRoot, "RemoteFSRoot");
KEY(kBandliftOptionRestoreNV, "RestoreNV");
KEY(kBandliftOptionIMEISoftwareVersion, "IMEISoftwareVersion");
KEY(kBandliftOptionInternalRestore, "InternalRestore");
KEY(kBandliftOptionDebugArgs, "DebugArgs");
KEY(kBandliftOptionBootMode, "BootMode");
KEY(kBandliftOptionDisallowFusing, "DisallowFusing");
KEY(kBandliftOptionEraseEFS, "EraseEFS");
KEY(kBandliftOptionFirmwareData, "FirmwareData");
KEY(kBandliftOptionMigrationData, "MigrationData");
KEY(kBandliftCommandCopyPartitionMountRequirements, "CopyPartitionMountRequirements");
KEY(kBandliftCommandQueryInfo, "QueryInfo");
KEY(kBandliftCommandPerformNextStage, "PerformNextStage");
KEY(kBandliftCommandPerformManifestCheck, "performManifestCheck");
KEY(kBandliftCommandCopyMigrationData, "CopyMigrationData");
KEY(kBandliftCommandRestoreMigrationData, "RestoreMigrationData");
KEY(kBandliftCommandCopyIdentifier, "CopyIdentifier");
KEY(kBandliftRequireSystemPartitionMount, "RequireSystemPartitionMount");
KEY(kBandliftRequireDataPartitionMount, "RequireDataPartitionMount");
KEY(kBandliftRequiredRemoteFSPartitionSize, "RequiredRemoteFSPartitionSize");
KEY(kBandliftDone, "Done");
KEY(kBandliftManifestInfo, "ManifestInfo");
KEY(kBandliftChipSerialNumber, "ChipSerialNumber");
#undef KEY
}  // namespace

struct BandliftExtreme {
  yk::Ref<YkDictionaryRef> setup;    // the simulated baseband
  yk::Ref<YkDictionaryRef> options;  // the caller's dictionary, kept by reference
  void* sink_context = nullptr;
  BandliftLogSink sink = nullptr;
  int64_t stage = 0;
};

namespace {

// Largest set-up file read.
constexpr std::streamsize kMaxSetupSize = 4 << 20;

void log_line(const std::string& line) {
  const int fd = orv_open("/baseband.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  ssize_t ignored = write(fd, l.data(), l.size());
  (void)ignored;
  close(fd);
}

yk::Ref<YkDictionaryRef> read_setup() {
  std::ifstream f(orv::path("/baseband.plist"), std::ios::binary);
  std::string bytes;
  if (f) {
    bytes.resize(static_cast<size_t>(kMaxSetupSize) + 1);
    f.read(bytes.data(), kMaxSetupSize + 1);
    bytes.resize(static_cast<size_t>(f.gcount()));
  }
  if (!bytes.empty() && bytes.size() <= static_cast<size_t>(kMaxSetupSize)) {
    YkPropertyListRef p = YkPropertyListCreateWithBytes(
        nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, nullptr, nullptr);
    if (p && YkGetTypeID(p) == YkDictionaryGetTypeID())
      return yk::adopt(static_cast<YkDictionaryRef>(p));
    YkRelease(p);
  }
  return yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
}

bool flag(YkDictionaryRef d, const char* key) {
  YkBooleanRef b = yk::get_bool(d, key);
  return b && YkBooleanGetValue(b);
}

void set_error(YkErrorRef* error, int code, const std::string& text) {
  if (!error) return;
  auto desc = yk::str(text);
  const void* keys[] = {kYkErrorDescriptionKey};
  const void* values[] = {desc.get()};
  *error =
      YkErrorCreateWithUserInfoKeysAndValues(nullptr, kBandliftErrorDomain, code, keys, values, 1);
}

void say(BandliftExtremeRef h, const std::string& message) {
  if (h->sink) h->sink(h->sink_context, nullptr, message.c_str());
}

yk::Ref<YkMutableDictionaryRef> new_dict() {
  return yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
}

bool command_fails(BandliftExtremeRef h, const std::string& command) {
  YkArrayRef fail = yk::get_array(h->setup.get(), "Fail");
  if (!fail) return false;
  for (YkIndex i = 0; i < YkArrayGetCount(fail) && i < 64; i++)
    if (yk::utf8(YkArrayGetValueAtIndex(fail, i)) == command) return true;
  return false;
}

void put_bool(YkMutableDictionaryRef d, YkStringRef key, bool v) {
  YkDictionarySetValue(d, key, v ? kYkBooleanTrue : kYkBooleanFalse);
}

BandliftExtremeRef create_with_error(YkErrorRef* error) {
  log_line("create");
  auto setup = read_setup();
  if (flag(setup.get(), "CreateFails")) {
    set_error(error, 1, "the baseband does not answer");
    return nullptr;
  }
  auto* h = new BandliftExtreme;
  h->setup = std::move(setup);
  return h;
}

void release(BandliftExtremeRef handle) {
  if (!handle) return;
  log_line("release");
  delete handle;
}

void register_log_sink(BandliftExtremeRef handle, void* context, BandliftLogSink sink) {
  if (!handle) return;
  handle->sink_context = context;
  handle->sink = sink;
}

bool set_options(BandliftExtremeRef h, YkDictionaryRef options, YkErrorRef* error) {
  if (!h) return false;
  if (!options) {
    h->options.reset();
    log_line("options cleared");
    return true;
  }
  if (flag(h->setup.get(), "RejectOptions")) {
    set_error(error, 2, "options rejected");
    return false;
  }
  // Keys listed in a fixed order for the log.
  std::string keys;
  const YkIndex n = YkDictionaryGetCount(options);
  std::vector<const void*> k(static_cast<size_t>(n));
  YkDictionaryGetKeysAndValues(options, k.data(), nullptr);
  std::vector<std::string> names;
  for (const void* key : k) names.push_back(yk::utf8(key));
  std::sort(names.begin(), names.end());
  for (const auto& s : names) keys += (keys.empty() ? "" : ",") + s;
  log_line("options " + keys);
  h->options = yk::retain(options);
  say(h, "options set");
  return true;
}

bool exec_command(BandliftExtremeRef h, YkStringRef command, YkDictionaryRef input,
                  YkDictionaryRef* output, YkErrorRef* error) {
  if (output) *output = nullptr;
  if (!h || !command) {
    set_error(error, 3, "bad argument");
    return false;
  }
  const std::string cmd = yk::utf8(command);
  log_line("exec " + cmd);
  say(h, "executing " + cmd);
  if (command_fails(h, cmd)) {
    set_error(error, 4, cmd + " failed on the baseband");
    return false;
  }
  YkDictionaryRef s = h->setup.get();
  auto out = new_dict();
  if (cmd == yk::utf8(kBandliftCommandCopyPartitionMountRequirements)) {
    put_bool(out.get(), kBandliftRequireSystemPartitionMount,
             flag(s, "RequireSystemPartitionMount"));
    if (yk::get_bool(s, "RequireDataPartitionMount"))
      put_bool(out.get(), kBandliftRequireDataPartitionMount, flag(s, "RequireDataPartitionMount"));
    if (const void* size = YkDictionaryGetValue(s, YKSTR("RequiredRemoteFSPartitionSize")))
      YkDictionarySetValue(out.get(), kBandliftRequiredRemoteFSPartitionSize, size);
  } else if (cmd == yk::utf8(kBandliftCommandQueryInfo)) {
    auto st = yk::adopt(YkNumberCreateInt64(h->stage));
    YkDictionarySetValue(out.get(), YKSTR("Stage"), st.get());
  } else if (cmd == yk::utf8(kBandliftCommandPerformNextStage)) {
    YkDataRef fw =
        h->options
            ? yk::as_data(YkDictionaryGetValue(h->options.get(), kBandliftOptionFirmwareData))
            : nullptr;
    if (!fw) {
      set_error(error, 5, "no firmware data");
      return false;
    }
    int64_t stages = 2;
    if (YkNumberRef n = yk::get_number(s, "Stages"))
      YkNumberGetValue(n, kYkNumberSInt64Type, &stages);
    if (stages < 1) stages = 1;
    h->stage++;
    log_line("stage " + std::to_string(h->stage) + " of " + std::to_string(stages) + ": " +
             std::to_string(YkDataGetLength(fw)) + " bytes");
    int32_t percent = static_cast<int32_t>(h->stage * 100 / stages);
    auto info = new_dict();
    auto p = yk::adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &percent));
    YkDictionarySetValue(info.get(), kBandliftExtremeProgressKey, p.get());
    YkNotificationCenterPostNotification(YkNotificationCenterGetLocalCenter(),
                                         kBandliftExtremeNotificationProgress, h, info.get(), true);
    put_bool(out.get(), kBandliftDone, h->stage >= stages);
  } else if (cmd == yk::utf8(kBandliftCommandPerformManifestCheck)) {
    YkDictionaryRef m = yk::get_dict(s, "ManifestInfo");
    if (!m) return true;
    YkDictionarySetValue(out.get(), kBandliftManifestInfo, m);
  } else if (cmd == yk::utf8(kBandliftCommandCopyMigrationData)) {
    if (YkDataRef d = yk::get_data(s, "MigrationData"))
      YkDictionarySetValue(out.get(), kBandliftOptionMigrationData, d);
  } else if (cmd == yk::utf8(kBandliftCommandRestoreMigrationData)) {
    // The data itself, or the dictionary that copying the migration data answered.
    YkTypeRef given = input ? YkDictionaryGetValue(input, kBandliftOptionMigrationData) : nullptr;
    YkDataRef d = yk::as_data(given);
    if (!d && yk::as_dict(given))
      d = yk::as_data(YkDictionaryGetValue(yk::as_dict(given), kBandliftOptionMigrationData));
    if (!d) {
      set_error(error, 6, "no migration data");
      return false;
    }
    const int fd =
        orv_open("/baseband-migration.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, YkDataGetBytePtr(d), static_cast<size_t>(YkDataGetLength(d)));
      (void)ignored;
      close(fd);
    }
    log_line("restored migration data: " + std::to_string(YkDataGetLength(d)) + " bytes");
  } else if (cmd == yk::utf8(kBandliftCommandCopyIdentifier)) {
    if (YkDataRef d = yk::get_data(s, "Snum"))
      YkDictionarySetValue(out.get(), kBandliftChipSerialNumber, d);
  } else {
    set_error(error, 7, "unknown command " + cmd);
    return false;
  }
  if (output) *output = static_cast<YkDictionaryRef>(YkRetain(out.get()));
  return true;
}

}  // namespace

const bandlift_ops* devices_bandlift_library(void) {
  static const bandlift_ops ops = {create_with_error,
                                   release,
                                   register_log_sink,
                                   set_options,
                                   exec_command,
                                   kBandliftExtremeNotificationProgress,
                                   kBandliftExtremeProgressKey,
                                   kBandliftErrorDomain,
                                   kBandliftOptionAutoSetupEnvironment,
                                   kBandliftOptionDisablePing,
                                   kBandliftOptionSystemRoot,
                                   kBandliftOptionDataRoot,
                                   kBandliftOptionRemoteFSRoot,
                                   kBandliftOptionRestoreNV,
                                   kBandliftOptionIMEISoftwareVersion,
                                   kBandliftOptionInternalRestore,
                                   kBandliftOptionDebugArgs,
                                   kBandliftOptionBootMode,
                                   kBandliftOptionDisallowFusing,
                                   kBandliftOptionEraseEFS,
                                   kBandliftOptionFirmwareData,
                                   kBandliftOptionMigrationData,
                                   kBandliftCommandCopyPartitionMountRequirements,
                                   kBandliftCommandQueryInfo,
                                   kBandliftCommandPerformNextStage,
                                   kBandliftCommandPerformManifestCheck,
                                   kBandliftCommandCopyMigrationData,
                                   kBandliftCommandRestoreMigrationData,
                                   kBandliftCommandCopyIdentifier,
                                   kBandliftRequireSystemPartitionMount,
                                   kBandliftRequireDataPartitionMount,
                                   kBandliftRequiredRemoteFSPartitionSize,
                                   kBandliftDone,
                                   kBandliftManifestInfo,
                                   kBandliftChipSerialNumber};
  return &ops;
}
