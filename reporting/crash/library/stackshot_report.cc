/*
 * Fills a stackshot report and streams its body. acquireStackshot() or useStackshotBuffer() sets
 * the buffer, its length and the frontmost pids, and generateLogAtLevel() then passes dictionaries
 * to the caller's block one at a time. Problems met on the way do not abort the report: they are
 * collected in notes() and emitted near the end. The tuning value and the time of the last thermal
 * query are shared by all reports in the process.
 */
#include "reporting/crash/library/stackshot_report.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "platform/exception/stackshot.h"
#include "platform/exception/task.h"
#include "platform/report/settings.h"

namespace orv::crash {

using report::Array;
using report::Dict;
using report::Key;
using report::Value;

namespace {

// Far enough in the past that the first query passes the 30-second limit.
double g_last_thermal = -1e18;

}  // namespace

// A setting that is not a dictionary leaves the default Value in place, so callers check is_dict()
// before looking up a key. Later changes to the setting are not seen by a running process.
const Value& StackShotReport::processTuning() {
  static Value tuning;
  static std::once_flag once;
  std::call_once(once, [] {
    Value v = report::DilytGetDATaskingValue("stackshot_tuning");
    if (v.is_dict()) tuning = v;
  });
  return tuning;
}

// Bit 31 of flags is not a capture flag: it turns into the OverrideCountLimit log option and is
// masked off, so 0x80000004 is stored as 4. The has_ members keep a null string apart from an
// empty one.
StackShotReport::StackShotReport(int32_t pid, const char* process, const char* reason,
                                 const int64_t* codes, uint32_t code_count, uint32_t flags)
    : pid_(pid),
      app_name_(process ? process : ""),
      has_app_name_(process != nullptr),
      reason_(reason ? reason : ""),
      has_reason_(reason != nullptr),
      include_syslog_(isInternalOrCarrierInstall()),
      flags_(flags & 0x7FFFFFFFu) {
  if (codes) codes_.assign(codes, codes + code_count);
  if (flags & 0x80000000u) logOptions().set("OverrideCountLimit", Value(true));
  processTuning();
}

void StackShotReport::acquireStackshot() {
  // Notes added before the capture are discarded here, so addNotes() has to come after it.
  notes().clear();
  live_.clear();
  buf_ = nullptr;
  len_ = 0;
  capture_abs_ = orv_mach_absolute_time();
  setCaptureTime(report::absolute_time_now());
  flags_ |= 0x10000;
  const Value& tuning = processTuning();
  const Value* uf = tuning.is_dict() ? tuning.as_dict().get("uuid_faulting") : nullptr;
  // Set unless the tuning holds uuid_faulting with a false value; a missing key counts as yes.
  if (!(uf && !uf->as_bool())) flags_ |= 0x200000;
  // When only the two bits added above are set, the caller chose nothing and gets the default
  // selection: flags of 0 end up as 0x21200E, while 0x8000 becomes 0x218000 without it.
  if ((flags_ & ~0x210000u) == 0) flags_ |= 0x200E;
  int e = orv_stackshot_capture(flags_, 0, &live_);
  if (e != 0) {
    char note[160];
    snprintf(note, sizeof note, "Stackshot syscall failed (from euid %d) with error %d: %s",
             static_cast<int>(geteuid()), e, strerror(e));
    notes().push_back(note);
    if (e == 2 && (flags_ & 0x8000))
      notes().push_back(
          "Stackshot key-combo received while a prior stackshot was still processing.");
    live_.clear();
  } else {
    // buf_ points into live_, so live_ must not be resized or cleared without resetting buf_ too.
    buf_ = live_.data();
    len_ = static_cast<uint32_t>(live_.size());
  }
  // Frontmost pids from the memory-status priority list.
  frontmost_.clear();
  std::vector<orv_priority_entry> list;
  int n = orv_memorystatus_priority_list(&list);
  if (n < 1) {
    char note[96];
    snprintf(note, sizeof note, "No purgel status list available (size query returned %d)", n);
    notes().push_back(note);
  } else {
    for (const auto& p : list) {
      // The 0x100 bit counts only together with priority 10; the 0x1 bit or the name is enough
      // alone.
      if (strcmp(p.name, "Quisk") == 0 || (p.user_data & 0x1) ||
          ((p.user_data & 0x100) && p.priority == 10))
        frontmost_.push_back(p.pid);
    }
  }
  queryThermalData();
}

// The pid list is copied but the bytes are not. A null buffer forces the length to 0, which
// getStackshotData() and isActionable() treat as having no data.
void StackShotReport::useStackshotBuffer(const uint8_t* buffer, uint32_t size,
                                         const std::vector<int32_t>* frontmost, double at_time,
                                         uint64_t mach_time, uint32_t sequence) {
  live_.clear();
  buf_ = buffer;
  len_ = buffer ? size : 0;
  sequence_ = sequence;
  pid_ = -1;
  frontmost_.clear();
  if (frontmost) frontmost_ = *frontmost;
  setCaptureTime(at_time);
  capture_abs_ = mach_time;
  dead_ = true;
}

std::vector<uint8_t> StackShotReport::getStackshotData() const {
  if (!buf_ || len_ == 0) return {};
  return std::vector<uint8_t>(buf_, buf_ + len_);
}

// A sequence of 0xFFFFFFFF means none was set. App "worker" with sequence 7 gives
// "stacks+worker-7", and sequence 0 still adds "-0".
std::string StackShotReport::reportNamePrefix() const {
  std::string p = has_app_name_ ? "stacks+" + app_name_ : "stacks";
  if (sequence_ != 0xFFFFFFFF) p += "-" + std::to_string(sequence_);
  return p;
}

Value StackShotReport::tavixCareDetails() const {
  if (!has_app_name_) return Value();
  std::string r = reason_;
  for (char& c : r)
    if (c == '\n') c = ' ';
  return Value(Array{Value(0), Value(app_name_), Value(""), Value(r)});
}

// Without data, a report is dropped only if it was requested with flag 0x8000; otherwise it still
// goes out to carry its notes.
bool StackShotReport::isActionable() const {
  if (buf_ && len_) return true;
  return !(flags_ & 0x8000);
}

void StackShotReport::addNotes(const std::vector<std::string>& lines) {
  notes().insert(notes().end(), lines.begin(), lines.end());
}

// Prints the low 32 bits of each code: 1 and 0x1BAAAAAAD give "0x00000001, 0xbaaaaaad".
std::string StackShotReport::exceptionCodesDescription() const {
  std::string s;
  for (size_t i = 0; i < codes_.size(); ++i) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(codes_[i] & 0xFFFFFFFF));
    if (i) s += ", ";
    s += b;
  }
  return s;
}

void StackShotReport::queryThermalData() {
  double now = report::absolute_time_now();
  if (now - g_last_thermal <= 30) return;
  g_last_thermal = now;
  // The thermal level of this device: the "thermal-level" system-control value (0 when
  // there is none); no sensor readings are kept.
  has_thermal_ = false;
}

Dict StackShotReport::headerDict() const {
  Dict h;
  h.set("incident", Value(incidentID()));
  h.set("faultlogsKey", Value(report::WqGetReporterKey("InverseDeviceID")));
  h.set("product", Value(hardwareModel()));
  h.set("build", Value(report::DilytOSVersion()));
  h.set("kernel", Value(kernelVersionDescription()));
  h.set("date", Value(report::WqDateString(captureTime(), 2)));
  h.set("absoluteTime", Value(static_cast<unsigned long long>(capture_abs_)));
  const Value& t = processTuning();
  h.set("tuning", t.is_dict() ? t : Value(Dict()));
  h.set("exception", Value(exceptionCodesDescription()));
  h.set("reason", Value(has_reason_ ? reason_ : std::string()));
  Array fp;
  for (int32_t p : frontmost_) fp.push_back(Value(p));
  h.set("frontmostPids", Value(std::move(fp)));
  return h;
}

// The order matters: decoding marks the images that frames refer to, so the image list comes after
// it, and the notes follow the steps that may still add one.
void StackShotReport::generateLogAtLevel(unsigned, const report::DictBlock& block) {
  block(headerDict());
  if (has_thermal_) {
    Dict t;
    t.set("thermalData", Value(Dict().set("thermalLevel", Value(thermal_level_))));
    block(t);
  }
  BinaryImageCatalog catalog;
  Value tuning = processTuning();
  // This first code widens the decode to the kernel and all pids. It changes a local copy, so the
  // header still shows the configured tuning. The comparison uses all 64 bits, unlike the printed
  // form.
  if (!codes_.empty() && static_cast<uint64_t>(codes_[0]) == 0xBAAAAAADull)
    tuning = Value(Dict().set("kernel", Value(1)).set("allPids", Value(1)));
  decodeKCData(block, tuning, &catalog);
  block(Dict().set("binaryImages", Value(catalog.reportUsedImages())));
  catalog.appendNotesTo(&notes());
  const Value& pt = processTuning();
  const Value* sl = pt.is_dict() ? pt.as_dict().get("syslog") : nullptr;
  if (include_syslog_ && sl && sl->as_bool()) {
    auto lines = getSyslogForPid(0, {});
    std::string text;
    for (auto& l : lines) text += l + "\n";
    block(Dict().set("syslog", Value(text)).set(Key::number(report::kMark), Value(1)));
  }
  if (!notes().empty()) {
    Array n;
    for (auto& s : notes()) n.push_back(Value(s));
    block(Dict().set("notes", Value(std::move(n))));
  }
  if (!extras_.empty()) block(Dict().set("additionalDetails", Value(extras_)));
}

SegmentList StackShotReport::resampleUUIDsForTask(int pid, BinaryImageCatalog* catalog) {
  SegmentList out;
  if (pid == getpid()) return out;
  std::vector<orv::task::Image> images;
  int rc = orv::task::list_images(pid, &images);
  if (rc != 0) {
    char note[96];
    snprintf(note, sizeof note, "_lodk_process_info_create(%d) for resampling UUIDs failed with %d",
             pid, rc);
    notes().push_back(note);
    return out;
  }
  for (const auto& im : images) {
    bool zero = true;
    for (uint8_t b : im.uuid)
      if (b) zero = false;
    // An image without a UUID cannot be identified, and addresses in the targeted cache are left
    // out of this list.
    if (zero || catalog->isAddressInTargetedCache(im.start)) continue;
    addImage(&out, im.uuid, im.start, 0);
  }
  // Sizes went in as 0 above and are inferred here, once the list is complete.
  sortByAddressAndSetInferredSizes(&out);
  return out;
}

}  // namespace orv::crash
