// The report base class: what every crash, stackshot, memory-pressure, GPU-event and panic
// report shares, and the writing of report files.
//
// A subclass answers the protocol (problemType, reportNamePrefix, tavixCareDetails, and
// either generateLogAtLevel for a body of dictionaries or streamContentAtLevel for a text
// body); saveToDir() writes the file:
//
//   <dir>/<prefix>-<YYYY-MM-DD-HHMMSS>[-N].<ext>
//
// <dir> is the given directory or, when none is given, kDefaultReportDir; both are device
// paths (resolved through ORVANE_ROOT), created with mode 0755 when missing. <ext> is "ips"
// unless overrideFileExtension() names another. The file is created exclusively (O_EXCL,
// O_NOFOLLOW, mode 0640), so an existing file or a planted link is never written through:
// the next free "-N" (N from 1 to kMaxNameTries) is taken instead.
//
// File layout: the first line is a JSON object of our own, the header:
//   {"incident": "<UUID>", "problem_type": "<problemType>", "name": "<prefix>",
//    "timestamp": "<YYYY-MM-DD HH:MM:SS.ss +zzzz>"[, additional metadata entries]}
// followed by a line feed and the body. A dictionary body is one JSON object made by
// BodyWriter (json.h: 3041 opens a named object, 3040 closes it, 3043 marks the entries it
// accompanies and is written as the object's "@marks" member). A text body is the bytes
// streamContentAtLevel() hands over, as they are.
//
// The other services: settings (preferences, tasking values, capability answers) come from
// the device directory (settings.h); the system log from platform/syslog; hardware model
// and kernel version from the system-control values "hw.model" and "kern.version" (the
// host's uname when absent).
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/report/value.h"

namespace orv::report {

constexpr const char kDefaultReportDir[] = "/var/mobile/Library/Logs/Faultlogs";
constexpr int kMaxNameTries = 1000;

// Problem types of the report kinds (the header's "problem_type").
extern const char kWqProblemTypeCrash[];
extern const char kWqProblemTypeExcResource[];
extern const char kWqProblemTypeStackshot[];
extern const char kWqProblemTypePanic[];
extern const char kDilytProblemTypePurgel[];
extern const char kDilytProblemTypeSystemMemoryReset[];
extern const char kDilytProblemTypeGPUEvent[];
extern const char kDilytProblemTypePanic[];
extern const char kDilytProblemTypeBtnReset[];
extern const char kDilytProblemTypeGasGauge[];

// Seconds from 1970-01-01 to the absolute-time epoch (2001-01-01 00:00 UTC).
constexpr double kAbsoluteTimeEpoch = 978307200.0;
double absolute_time_now();

// Date texts of an absolute time: style 1/2 "YYYY-MM-DD HH:MM:SS.ss +zzzz" (local time),
// style 3 "YYYY-MM-DD-HHMMSS".
std::string WqDateString(double absolute_time, int style);
// The device's reporter key for a name: a stable text derived from the capability answer
// "UniqueDeviceID" (or "unknown").
std::string WqGetReporterKey(const char* name);
// The operating-system version text: "kern.osversion" of the device ("unknown").
std::string DilytOSVersion();

using DictBlock = std::function<void(const Dict&)>;
using BytesBlock = std::function<int(const std::string&)>;

class TavixErrorReport {
 public:
  TavixErrorReport();
  virtual ~TavixErrorReport() = default;
  TavixErrorReport(const TavixErrorReport&) = delete;
  TavixErrorReport& operator=(const TavixErrorReport&) = delete;

  // The protocol.
  virtual std::string problemType() const = 0;
  virtual std::string reportNamePrefix() const = 0;
  virtual Value tavixCareDetails() const { return Value(); }
  virtual bool isActionable() const { return true; }
  virtual Dict additionalIPSMetadata() const { return Dict(); }
  virtual std::string overrideFileExtension() const { return ""; }
  // Dictionary body: calls block once per dictionary.
  virtual void generateLogAtLevel(unsigned level, const DictBlock& block);
  // Text body: a subclass that writes text answers true and implements streamContent.
  virtual bool hasTextBody() const { return false; }
  virtual int streamContentAtLevel(unsigned level, const BytesBlock& block);

  // Writes the file (see above). True when it was written; logfile() is then its device
  // path. A report that is not actionable is not written (false).
  bool saveToDir(const char* dir);
  const std::string& logfile() const { return logfile_; }

  const std::string& incidentID() const { return incident_; }
  void setIncidentID(const std::string& id) { incident_ = id; }
  std::vector<std::string>& notes() { return notes_; }
  const std::vector<std::string>& notes() const { return notes_; }
  double captureTime() const { return capture_time_; }
  void setCaptureTime(double t) { capture_time_ = t; }
  Dict& logOptions() { return log_options_; }

  std::string hardwareModel() const;
  static std::string kernelVersionDescription();
  static std::string systemIDWithDescription(bool with_description);
  // Capability "InternalBuild"; "CarrierBuild" as well for the second; "DeviceClass" 4.
  static bool isInternalInstall();
  static bool isInternalOrCarrierInstall();
  static bool isLoomra();
  // Lines of the system log written by pid (and, when given, by the named programs); at
  // most kMaxSyslogLines, the newest. Never "timed out" here: the log is a local file.
  static std::vector<std::string> getSyslogForPid(int pid, const std::vector<std::string>& senders);
  static constexpr size_t kMaxSyslogLines = 200;
  // Logging from inside exception routines: runs the block.
  static void logSafely(const std::function<void()>& block) { block(); }

 private:
  std::string incident_;
  std::vector<std::string> notes_;
  double capture_time_;
  Dict log_options_;
  std::string logfile_;
};

}  // namespace orv::report
