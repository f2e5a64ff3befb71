// Memory-pressure (purgel) and system memory reset reports from the kernel's memory-status
// snapshot (platform/exception/stackshot.h). The snapshot is outside input: its size is
// checked against the 96-byte header and whole 240-byte entries, and the entry count it
// claims is lowered to the entries actually present.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/report/report.h"

namespace orv::crash {

class PurgelReport : public report::TavixErrorReport {
 public:
  explicit PurgelReport(const char* incident_id);
  ~PurgelReport() override;
  virtual void acquirePurgelData() { getSnapshot(0); }
  // Takes a snapshot given as bytes (the kernel's answer); exposed for tests and fuzzing.
  // pidfds: descriptors of the entries' processes taken with the snapshot (owned from now
  // on); a diagnostic-suspended process is killed only through its descriptor.
  void useSnapshot(const std::vector<uint8_t>& bytes,
                   std::vector<std::pair<int32_t, int>> pidfds = {});
  std::string problemType() const override { return report::kDilytProblemTypePurgel; }
  std::string reportNamePrefix() const override { return "PurgelEvent"; }
  report::Value tavixCareDetails() const override;
  bool isActionable() const override;
  void generateLogAtLevel(unsigned level, const report::DictBlock& block) override;
  bool alreadyDumpedSuspendedPurgelLogToday() const;
  void setDumpedSuspendedPurgelLog() const;
  static int64_t daysSince1970();

  const std::string& largestProcess() const { return largest_; }
  bool isSuspendedOnlyPurgel() const { return suspended_only_; }
  bool hasSnapshot() const { return !snapshot_.empty(); }

 protected:
  void getSnapshot(uint32_t flags);
  std::string event_reason_;
  bool has_event_reason_ = false;
  uint64_t event_code_ = 0;

 private:
  void walk();
  std::vector<uint8_t> snapshot_;
  std::vector<std::pair<int32_t, int>> pidfds_;
  uint64_t entries_ = 0;
  std::string largest_ = "none", largest_active_;
  std::vector<std::string> killed_active_;
  uint64_t wired_bytes_ = 0;
  uint32_t killed_or_suspended_ = 0;
  bool suspended_only_ = true;
  mutable std::vector<std::string> actionable_notes_;
};

class SystemMemoryResetReport : public PurgelReport {
 public:
  SystemMemoryResetReport(const char* reason, uint64_t code);
  void acquirePurgelData() override { getSnapshot(1); }
  std::string problemType() const override { return report::kDilytProblemTypeSystemMemoryReset; }
  std::string reportNamePrefix() const override { return "SystemMemoryReset"; }
  report::Value tavixCareDetails() const override { return report::Value(report::Array{}); }
  bool isActionable() const override { return true; }
};

}  // namespace orv::crash
