// The stackshot report: every process's threads and stacks at one moment.
//
// A report either takes a live stackshot (acquireStackshot: the kcdata stackshot that
// platform/exception builds from /proc) or adopts a kcdata buffer taken elsewhere
// (useStackshotBuffer: the panic reporter's saved stackshot; the buffer is not copied and
// must outlive the report). Its body is a stream of dictionaries: the header, thermal data
// when known, what decodeKCData() makes of the buffer (kcdata_parser.cc), "binaryImages",
// the system log when asked for, "notes" and "additionalDetails".
//
// decodeKCData() walks the buffer as hostile input: every item header, payload, array
// count x element size and container nesting is checked against the buffer before use
// (kMaxContainerDepth open containers at most); a walk that has to stop leaves the note
// "kcdata walk stopped at offset N: <why>" and keeps what was emitted so far. Nothing is
// read outside the buffer and nothing is allocated on the strength of a count it claims.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/report/report.h"
#include "reporting/crash/library/binary_image_catalog.h"

namespace orv::crash {

constexpr uint32_t kStackshotBegin = 0x59A25807;
constexpr size_t kMaxContainerDepth = 64;

class StackShotReport : public report::TavixErrorReport {
 public:
  StackShotReport(int32_t pid, const char* process, const char* reason, const int64_t* codes,
                  uint32_t code_count, uint32_t flags);
  ~StackShotReport() override = default;

  void acquireStackshot();
  void useStackshotBuffer(const uint8_t* buffer, uint32_t size,
                          const std::vector<int32_t>* frontmost, double at_time, uint64_t mach_time,
                          uint32_t sequence);
  std::vector<uint8_t> getStackshotData() const;

  std::string problemType() const override { return report::kWqProblemTypeStackshot; }
  std::string reportNamePrefix() const override;
  report::Value tavixCareDetails() const override;
  bool isActionable() const override;
  void generateLogAtLevel(unsigned level, const report::DictBlock& block) override;

  void addNotes(const std::vector<std::string>& lines);
  void setReason(const std::string& r) {
    reason_ = r;
    has_reason_ = true;
  }
  std::string exceptionCodesDescription() const;
  void queryThermalData();

  // The parser.
  void decodeKCData(const report::DictBlock& block, const report::Value& tuning,
                    BinaryImageCatalog* catalog);
  // Segments for the images of a live process (empty for the own pid).
  SegmentList resampleUUIDsForTask(int pid, BinaryImageCatalog* catalog);

  int32_t pid() const { return pid_; }
  const std::vector<int32_t>& frontmostPids() const { return frontmost_; }
  uint64_t capture_absoluteTime() const { return capture_abs_; }
  void setCaptureAbsoluteTime(uint64_t t) { capture_abs_ = t; }
  const uint8_t* ss_trace_buffer() const { return buf_; }
  uint32_t ss_trace_length() const { return len_; }
  int32_t purgelLevel() const { return purgel_level_; }
  void setPurgelLevel(int32_t v) { purgel_level_ = v; }
  uint32_t flags() const { return flags_; }
  void setFlags(uint32_t f) { flags_ = f; }
  bool dead_snapshot() const { return dead_; }
  uint32_t ss_sequence() const { return sequence_; }
  void setSs_sequence(uint32_t s) { sequence_ = s; }
  bool includeSyslog() const { return include_syslog_; }
  void setIncludeSyslog(bool b) { include_syslog_ = b; }
  report::Dict& extras() { return extras_; }
  // The process-wide tuning ("stackshot_tuning"), fetched once.
  static const report::Value& processTuning();

 protected:
  // The body's header entries (subclasses add or rename some).
  report::Dict headerDict() const;

 private:
  int32_t pid_;
  std::string app_name_;
  bool has_app_name_;
  std::string reason_;
  bool has_reason_;
  std::vector<int64_t> codes_;
  std::vector<int32_t> frontmost_;
  report::Dict extras_;
  std::vector<uint8_t> live_;  // owns a live stackshot
  const uint8_t* buf_ = nullptr;
  uint32_t len_ = 0;
  bool include_syslog_;
  bool dead_ = false;
  int32_t purgel_level_ = -1;
  uint32_t flags_;
  uint32_t sequence_ = 0xFFFFFFFF;
  uint64_t capture_abs_ = 0;
  bool has_thermal_ = false;
  int32_t thermal_level_ = 0;
};

}  // namespace orv::crash
