#include "restore/daemon/service_wait.h"

#include "restore/daemon/registry_util.h"

extern "C" rg_service_t wait_for_rg_service_matching_class_with_timeout(const char* class_name,
                                                                        int timeout_seconds) {
  if (class_name == nullptr) return Rg_OBJECT_NULL;
  const int64_t ms = timeout_seconds < 0 ? 0 : static_cast<int64_t>(timeout_seconds) * 1000;
  return tolvar::WaitForServiceByClass(class_name, ms);
}
