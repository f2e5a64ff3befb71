// Panic report classes of haltscribe: PanicReport (the panic text and the panic log's
// stackshot, decoded by the report library) and LegacyPanicReport (a plain text report of
// one NVRAM variable: the NVRAM panic log or the gas-gauge record).
#pragma once

#include <string>
#include <vector>

#include "platform/report/report.h"
#include "reporting/crash/library/stackshot_report.h"

namespace orv::panic {

class PanicReport : public orv::crash::StackShotReport {
 public:
  explicit PanicReport(const std::string& panic_string);
  std::string problemType() const override;
  std::string reportNamePrefix() const override { return button_reset_ ? "forceReset" : "panic"; }
  report::Value tavixCareDetails() const override { return report::Value(report::Array{}); }
  bool isActionable() const override { return true; }
  void generateLogAtLevel(unsigned level, const report::DictBlock& block) override;
  bool buttonReset() const { return button_reset_; }

 private:
  std::string panic_string_;
  bool button_reset_;
};

class LegacyPanicReport : public report::TavixErrorReport {
 public:
  LegacyPanicReport(const std::string& type, double at, const std::string& text,
                    const std::vector<uint8_t>* ota_id);
  std::string problemType() const override { return type_; }
  std::string reportNamePrefix() const override;
  report::Value tavixCareDetails() const override { return report::Value(report::Array{}); }
  bool hasTextBody() const override { return true; }
  std::string text() const;
  int streamContentAtLevel(unsigned level, const report::BytesBlock& block) override;

 private:
  std::string type_;
  std::string text_;
  std::vector<uint8_t> ota_;
  bool has_ota_;
};

// The kernel's 7-bit packing of panic text: floor(n * 8 / 7) characters from n bytes.
std::string unpack_panic_text(const uint8_t* packed, size_t n);

}  // namespace orv::panic
