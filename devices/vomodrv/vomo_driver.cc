// The simulated Vomo driver. See vomo_driver.h.
#include "devices/vomodrv/vomo_driver.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"
#include "platform/media/vomo/vomo.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_ref.h"
#include "platform/plist/yk_string.h"

namespace orv::devices {

namespace {

// Answers the Vomo library's disk requests from a saved property list instead of a disk. Each
// request checks the partition's roll, changes copies of the nested dictionaries and puts them
// back, all within one update call; the log line is written after it. A roll goes from absent to
// started to finished and never back, and ranges are taken only while it is started. A static
// constructor installs the request handler.
constexpr const char* kStateFile = "/vomo-driver.plist";
constexpr const char* kLogFile = "/vomo-driver.log";

std::string hex(const uint8_t* p) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

yk::Ref<YkStringRef> str(const char* s) {
  return yk::adopt(YkStringCreateWithCString(nullptr, s, kYkStringEncodingUTF8));
}

// A log that cannot be opened is skipped without changing the request's answer.
void log_line(const std::string& line) {
  FILE* f = orv_fopen(kLogFile, "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

int sim_ioctl(int, unsigned long request, void* arg) {
  // Holds the errno for the caller. Refusals set it and return ORV_EAGAIN from the callback, which
  // the check after the update lets pass; any other failure becomes EIO.
  int answer = 0;
  std::string line;
  const int err = orv::devfile::update(kStateFile, [&](YkMutableDictionaryRef st) {
    YkDictionaryRef old = yk::get_dict(st, "rolls");
    auto rolls =
        yk::adopt(old ? YkDictionaryCreateMutableCopy(nullptr, 0, old)
                      : YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                  &kYkTypeDictionaryValueCallBacks));
    const uint8_t* part = nullptr;
    if (request == VOMO_IOC_MEDIA_KEY_ROLL) {
      part = static_cast<const MediaKeyRollRequest*>(arg)->partition;
    } else if (request == VOMO_IOC_TRANSCRYPT_RANGE) {
      part = static_cast<const TranscryptRangeRequest*>(arg)->partition;
    } else {
      // arg is cast only once the request code is known, so an unknown request leaves without
      // reading it.
      answer = ENOTTY;
      return ORV_EAGAIN;
    }
    const std::string id = hex(part);
    auto key = str(id.c_str());
    YkDictionaryRef roll = yk::get_dict(rolls.get(), id.c_str());
    auto entry =
        yk::adopt(roll ? YkDictionaryCreateMutableCopy(nullptr, 0, roll)
                       : YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                   &kYkTypeDictionaryValueCallBacks));
    auto state_key = str("state");
    const void* state = YkDictionaryGetValue(entry.get(), state_key.get());
    auto started = str("started");
    const bool is_started = state && YkEqual(state, started.get());
    if (request == VOMO_IOC_MEDIA_KEY_ROLL) {
      const uint32_t op = static_cast<const MediaKeyRollRequest*>(arg)->operation;
      if (op == VOMO_KEY_ROLL_START) {
        // Any recorded state refuses a start, a finished one too, so a partition can be rolled
        // once for each state file.
        if (state) {
          answer = EEXIST;
          return ORV_EAGAIN;
        }
        YkDictionarySetValue(entry.get(), state_key.get(), started.get());
        line = "start " + id;
      } else if (op == VOMO_KEY_ROLL_FINISH) {
        // A second finish fails here as well, since the state then reads finished.
        if (!is_started) {
          answer = EINVAL;
          return ORV_EAGAIN;
        }
        auto fin = str("finished");
        YkDictionarySetValue(entry.get(), state_key.get(), fin.get());
        line = "finish " + id;
      } else {
        answer = EINVAL;
        return ORV_EAGAIN;
      }
    } else {
      if (!is_started) {
        answer = EINVAL;
        return ORV_EAGAIN;
      }
      const auto* r = static_cast<const TranscryptRangeRequest*>(arg);
      auto ranges_key = str("ranges");
      // Ranges are appended in the order received, with no merging or check for duplicates: the
      // same request twice gives two pairs.
      const void* had = YkDictionaryGetValue(entry.get(), ranges_key.get());
      auto ranges =
          yk::adopt(had ? YkArrayCreateMutableCopy(nullptr, 0, static_cast<YkArrayRef>(had))
                        : YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
      auto pair = yk::adopt(YkArrayCreateMutable(nullptr, 2, &kYkTypeArrayCallBacks));
      auto o = yk::adopt(YkNumberCreateUInt64(r->offset));
      auto l = yk::adopt(YkNumberCreateUInt64(r->length));
      YkArrayAppendValue(pair.get(), o.get());
      YkArrayAppendValue(pair.get(), l.get());
      YkArrayAppendValue(ranges.get(), pair.get());
      YkDictionarySetValue(entry.get(), ranges_key.get(), ranges.get());
      line = "range " + id + " " + std::to_string(r->offset) + " " + std::to_string(r->length);
    }
    // entry and rolls are copies, so each has to be set into the level above it for the change to
    // reach the state.
    YkDictionarySetValue(rolls.get(), key.get(), entry.get());
    auto rolls_key = str("rolls");
    YkDictionarySetValue(st, rolls_key.get(), rolls.get());
    return ORV_OK;
  });
  if (err != ORV_OK && err != ORV_EAGAIN) answer = EIO;
  // A refused request left the line empty, so the log shows no trace of it.
  if (!line.empty()) log_line(line);
  if (answer) {
    errno = answer;
    return -1;
  }
  return 0;
}

struct AutoInstall {
  AutoInstall() { vomo_driver_install(); }
} g_auto_install;

}  // namespace

void vomo_driver_install() { vomo_set_ioctl(sim_ioctl); }

}  // namespace orv::devices
