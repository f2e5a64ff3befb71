// Small helpers over the platform's device registry for the daemon: an owning holder of
// registry objects, look-ups by class, name and path, and a bounded wait for a class.
#pragma once

#include <stdint.h>

#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"

namespace tolvar {

class RgHolder {
 public:
  explicit RgHolder(rg_object_t o = Rg_OBJECT_NULL) : o_(o) {}
  ~RgHolder() {
    if (o_ != Rg_OBJECT_NULL) RgObjectRelease(o_);
  }
  RgHolder(const RgHolder&) = delete;
  RgHolder& operator=(const RgHolder&) = delete;
  rg_object_t get() const { return o_; }
  explicit operator bool() const { return o_ != Rg_OBJECT_NULL; }
  // Releases the object held and takes `o` (a reference the holder now owns).
  void reset(rg_object_t o = Rg_OBJECT_NULL) {
    if (o_ != Rg_OBJECT_NULL) RgObjectRelease(o_);
    o_ = o;
  }

 private:
  rg_object_t o_;
};

rg_service_t FindServiceByClass(const char* cls);
rg_service_t FindServiceByName(const char* name);
// Waits up to timeout_ms (device time) for a service of class cls; NULL when none came.
rg_service_t WaitForServiceByClass(const char* cls, int64_t timeout_ms);
// True when the kernel publishes the resource now.
bool ResourcePresent(const char* name);
// New reference to a property of the entry, or NULL.
orv::yk::Ref<YkTypeRef> CopyProperty(rg_registry_entry_t entry, const char* key);

}  // namespace tolvar
