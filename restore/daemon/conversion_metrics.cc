#include "restore/daemon/conversion_metrics.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/storage/nvram.h"

namespace {

constexpr const char* kPath = "/mnt5/conversion_logs";
constexpr const char* kNames[2] = {"OTA-pre-conversion", "OTA-post-conversion"};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ";";
    out += s;
  }
  return out;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

bool Sync(checkpoint_engine_t* engine, std::vector<std::string>* info,
          std::vector<std::string>* warnings) {
  FILE* f = orv_fopen(kPath, "r");
  if (f == nullptr) {
    warnings->push_back(Format("Could not read file %s", kPath));
    return false;
  }
  std::vector<std::string> kept;
  int dropped = 0;
  bool ok = true;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  for (int index = 0; (n = getline(&line, &cap, f)) > 0; index++) {
    if (line[n - 1] != '\n') {
      warnings->push_back(
          Format("%d: no newline character detected while reading %s", index, kPath));
      ok = false;
      break;
    }
    if (n == 1) continue;
    if (kept.size() < 2) {
      kept.emplace_back(line, static_cast<size_t>(n - 1));
    } else {
      dropped++;
    }
  }
  free(line);
  fclose(f);
  if (ok) {
    for (size_t i = 0; i < kept.size(); i++) {
      info->push_back(Format("%s:%s", kNames[i], kept[i].c_str()));
    }
    for (size_t i = 0; i < kept.size(); i++) {
      auto value = orv::yk::str(kept[i]);
      if (!value) {
        warnings->push_back(Format("failed to create YkString for log line[%d]", int(i)));
        ok = false;
        break;
      }
      YkErrorRef err = nullptr;
      bool last = i + 1 == kept.size();
      if (!tolvar_set_NVRAM_variable_sync(YkStringMakeConstant(kNames[i]), value, &err, last)) {
        auto e = orv::yk::adopt(err);
        auto reason = orv::yk::adopt(e ? YkErrorCopyFailureReason(e) : nullptr);
        if (reason) {
          warnings->push_back(Format("failed NVRAM write(%s) of conversion log line[%d]",
                                     orv::yk::utf8(reason).c_str(), int(i)));
        } else {
          warnings->push_back(Format("failed NVRAM write of conversion log line[%d]", int(i)));
        }
        ok = false;
        break;
      }
    }
  }
  if (dropped > 0) warnings->push_back(Format("%d log lines dropped from %s", dropped, kPath));
  (void)engine;
  return ok;
}

bool Run(checkpoint_engine_t* engine) {
  std::vector<std::string> info, warnings;
  bool ok = Sync(engine, &info, &warnings);
  if (engine != nullptr) {
    if (!info.empty()) checkpoint_closure_info(engine, "%s", Join(info).c_str());
    if (!warnings.empty()) checkpoint_closure_warning(engine, "%s", Join(warnings).c_str());
  } else if (!warnings.empty()) {
    tolvar_log_msg("WARNING: %s\n", Join(warnings).c_str());
  }
  return ok;
}

}  // namespace

extern "C" bool tolvar_sync_conversion_metrics_nvram_checkpoint(checkpoint_engine_t* engine) {
  return Run(engine);
}

extern "C" bool tolvar_sync_conversion_metrics_nvram(void) { return Run(nullptr); }
