// GPU restart events: the three layouts of the message body (a raw hang record below
// version 100, a restart record of version 100, a serialized dictionary of version 101).
// The first two become a dictionary written to the structured log (a system-log line
// "structured 184: <JSON>"); the third becomes a GPUEventReport file. Counts inside the
// records are bounded by their slots and by the body: a record whose counts would reach
// past the body is refused ("GPU record counts exceed the body (size %d)").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/report/report.h"

namespace orv::crash {

bool decode_gpu_event_message(const uint8_t* body, size_t size);
bool describe_gpu_restart_record(uint32_t version, const uint8_t* body, size_t size);
// The dictionary of a raw hang record (exposed for tests); false when refused.
bool decode_gpu_hang_record(const uint8_t* body, size_t size, report::Dict* out);
bool decode_gpu_restart_record(const uint8_t* body, size_t size, report::Dict* out);

class GPUEventReport : public report::TavixErrorReport {
 public:
  explicit GPUEventReport(report::Dict event);
  std::string problemType() const override { return report::kDilytProblemTypeGPUEvent; }
  std::string reportNamePrefix() const override;
  void generateLogAtLevel(unsigned level, const report::DictBlock& block) override;

 private:
  report::Dict event_;
};

}  // namespace orv::crash
