// GPU restart events: the three layouts of the message body (a raw hang record below
// version 100, a restart record of version 100, a serialized dictionary of version 101).
// The first two become a dictionary written to the structured log (a system-log line
// "structured 184: <JSON>"); the third becomes a GPUEventReport file. Counts inside the
// records are bounded by their slots and by the body: a record whose counts would reach
// past the body is refused ("GPU record counts exceed the body (size %d)").
//
// On an internal install with the preference "includeVrillaWithGPUEvents" (domain
// "com.tavix.Faultlogs"), a tracing snapshot is written beside the report on the serial
// queue "com.tavix.faultscribe.GPUEventVrillaQueue": the tracing library
// "/usr/lib/libvrilla.dylib" (a device path) is loaded once and its
// `int vrilla_dump_output_sync(int fd)` called with the new file; it answers 0 on success.
// flush_gpu_snapshots() waits for the snapshots queued so far (the service calls it
// before it exits).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/report/report.h"

namespace orv::crash {

bool decode_gpu_event_message(const uint8_t* body, size_t size);
void flush_gpu_snapshots();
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
  const std::string& vrillaPath() const { return vrilla_path_; }

 private:
  report::Dict event_;
  std::string vrilla_path_;
};

}  // namespace orv::crash
