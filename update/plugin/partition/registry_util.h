// Small registry helpers of the partition library (internal).
#pragma once

#include <string>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"

namespace libpartition {
namespace yk = orv::yk;

// Holds one registry object reference.
class RgHold {
 public:
  explicit RgHold(rg_object_t o = Rg_OBJECT_NULL) : o_(o) {}
  ~RgHold() {
    if (o_) RgObjectRelease(o_);
  }
  RgHold(const RgHold&) = delete;
  RgHold& operator=(const RgHold&) = delete;
  rg_object_t get() const { return o_; }
  explicit operator bool() const { return o_ != Rg_OBJECT_NULL; }
  void reset(rg_object_t o) {
    if (o_) RgObjectRelease(o_);
    o_ = o;
  }

 private:
  rg_object_t o_;
};

// The service of a BSD name, or NULL.
rg_service_t service_for_bsd_name(const char* bsd_name);
// A string value of a dictionary as text; false when absent or not a string.
bool dict_string(YkDictionaryRef d, const char* key, std::string* out);
// A boolean value; false when absent or not a boolean.
bool dict_bool(YkDictionaryRef d, const char* key);
// A string property of an entry as text (at most `limit` bytes); false when absent.
bool entry_string_property(rg_registry_entry_t e, const char* key, std::string* out,
                           size_t limit = 1024);

}  // namespace libpartition
