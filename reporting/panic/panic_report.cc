#include "reporting/panic/panic_report.h"

#include <stdio.h>

#include "platform/syslog/syslog.h"

namespace orv::panic {

using report::Dict;
using report::Value;

namespace {
const int64_t kZeroCode = 0;
}  // namespace

PanicReport::PanicReport(const std::string& panic_string)
    : orv::crash::StackShotReport(0, nullptr, nullptr, &kZeroCode, 1, 0),
      panic_string_(panic_string),
      button_reset_(panic_string.find("btn_rst") != std::string::npos) {}

std::string PanicReport::problemType() const {
  return button_reset_ ? report::kDilytProblemTypeBtnReset : report::kDilytProblemTypePanic;
}

void PanicReport::generateLogAtLevel(unsigned, const report::DictBlock& block) {
  Dict h;
  h.set("incident", Value(incidentID()));
  h.set("faultlogsKey", Value(report::WqGetReporterKey("InverseDeviceID")));
  h.set("product", Value(hardwareModel()));
  h.set("build", Value(report::DilytOSVersion()));
  h.set("kernel", Value(kernelVersionDescription()));
  h.set("date", Value(report::WqDateString(captureTime(), 1)));
  h.set(button_reset_ ? "string" : "panicString",
        Value(panic_string_.empty() ? std::string("<mysterious>") : panic_string_));
  block(h);
  orv::crash::BinaryImageCatalog catalog;
  Dict tuning;
  tuning.set("kernel", Value(1))
      .set("allPids", Value(1))
      .set("uuidResampling", Value(0))
      .set("stackResampling", Value(0));
  decodeKCData(block, Value(tuning), &catalog);
  block(Dict().set("binaryImages", Value(catalog.reportUsedImages())));
  catalog.appendNotesTo(&notes());
  if (!notes().empty()) {
    report::Array n;
    for (auto& s : notes()) n.push_back(Value(s));
    block(Dict().set("notes", Value(std::move(n))));
  }
}

LegacyPanicReport::LegacyPanicReport(const std::string& type, double at, const std::string& text,
                                     const std::vector<uint8_t>* ota_id)
    : type_(type), text_(text), has_ota_(ota_id != nullptr) {
  if (ota_id) ota_ = *ota_id;
  orv_syslog(ORV_LOG_NOTICE, "haltscribe", "panic capture time %.1f (%s)", at,
             report::WqDateString(at, 1).c_str());
  setCaptureTime(at);
}

std::string LegacyPanicReport::reportNamePrefix() const {
  return type_ == report::kWqProblemTypePanic ? "panic" : "gasgauge";
}

std::string LegacyPanicReport::text() const {
  std::string s;
  s += "Incident Identifier: " + incidentID() + "\n";
  s += "Faultlogs Key:   " + report::WqGetReporterKey("InverseDeviceID") + "\n";
  s += "Hardware Model:      " + hardwareModel() + "\n";
  s += "Date/Time:           " + report::WqDateString(captureTime(), 1) + "\n";
  s += "OS Version:          " + report::DilytOSVersion() + "\n";
  s += systemIDWithDescription(true);
  if (has_ota_) {
    // "%.*s" of the identifier's length and bytes: stops at its terminating zero.
    size_t n = 0;
    while (n < ota_.size() && ota_[n]) ++n;
    s +=
        "OTA UUID:            " + std::string(reinterpret_cast<const char*>(ota_.data()), n) + "\n";
  }
  s += "\n";
  s += text_;
  return s;
}

int LegacyPanicReport::streamContentAtLevel(unsigned, const report::BytesBlock& block) {
  std::string t = text();
  return t.empty() ? 0 : block(t);
}

std::string unpack_panic_text(const uint8_t* packed, size_t n) {
  std::string out;
  size_t chars = n * 8 / 7;
  out.reserve(chars);
  for (size_t g = 0; g < n && out.size() < chars; g += 7) {
    uint64_t v = 0;
    for (size_t k = 0; k < 7; ++k)
      if (g + k < n) v |= static_cast<uint64_t>(packed[g + k]) << (8 * k);
    for (int c = 0; c < 8 && out.size() < chars; ++c)
      out.push_back(static_cast<char>((v >> (7 * c)) & 0x7F));
  }
  return out;
}

}  // namespace orv::panic
