// System power registration, power-change acknowledgements and the thermal level (see
// user_client.h).
#include <stdio.h>
#include <stdlib.h>

#include "platform/base/sysroot.h"
#include "platform/registry/user_client.h"

// Turns a power registration into an interest notification on the service matched by
// kRgPMrootDomainClass, logs acknowledgements and reads the thermal level from a file.
// Registration clears both outputs first, then returns 1 with a port the caller owns, or 0 after
// releasing what it had acquired. No state is kept here between calls.
rg_port_t RgRegisterForSystemPower(void* refcon, RgNotificationPortRef* port,
                                   RgServiceInterestCallback callback, rg_object_t* notifier) {
  if (port) *port = nullptr;
  if (notifier) *notifier = Rg_OBJECT_NULL;
  if (!port || !callback) return 0;
  rg_service_t root =
      RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching(kRgPMrootDomainClass));
  if (root == Rg_OBJECT_NULL) return 0;
  RgNotificationPortRef p = RgNotificationPortCreate(kRgMasterPortDefault);
  rg_object_t n = Rg_OBJECT_NULL;
  if (!p || RgServiceAddInterestNotification(p, root, kRgGeneralInterest, callback, refcon, &n) !=
                kRgReturnSuccess) {
    if (p) RgNotificationPortDestroy(p);
    RgObjectRelease(root);
    return 0;
  }
  RgObjectRelease(root);
  *port = p;
  if (notifier) {
    *notifier = n;
  } else if (n != Rg_OBJECT_NULL) {
    // A caller that passed no notifier has no way to release this reference, so it is given up
    // here.
    RgObjectRelease(n);
  }
  return 1;
}

rg_return_t RgAllowPowerChange(rg_port_t kernel_port, intptr_t notification_id) {
  if (kernel_port == 0) return kRgReturnBadArgument;
  FILE* f = orv_fopen(kRgPowerChangesLogPath, "a");
  if (!f) return kRgReturnError;
  fprintf(f, "allow %ld\n", static_cast<long>(notification_id));
  fclose(f);
  return kRgReturnSuccess;
}

rg_return_t RgDeregisterForSystemPower(rg_object_t* notifier) {
  if (!notifier) return kRgReturnBadArgument;
  // The handle is cleared next, so a second call with the same variable releases nothing.
  if (*notifier != Rg_OBJECT_NULL) RgObjectRelease(*notifier);
  *notifier = Rg_OBJECT_NULL;
  return kRgReturnSuccess;
}

int RgThermalNotificationLevel(void) {
  FILE* f = orv_fopen("/thermal-level", "r");
  if (!f) return 0;
  int level = 0;
  // Text that is not a number counts as level 0, the same as a missing file.
  if (fscanf(f, "%d", &level) != 1) level = 0;
  fclose(f);
  return level;
}
