// The boot ticket.
//
// The update flow hands the daemon the device-personalised ticket through a callback;
// tolvar_ticket_update accepts it, once per process, only when its digest equals the one
// the boot loader published under "RgDeviceTree:/chosen" ("boot-manifest-hash" with
// "vessa-supported", else "root-ticket-hash", which also marks the device as taking the
// older Ordl-wrapped form). "crypto-hash-method" selects SHA-1 ("sha1") or SHA-384
// ("sha2-384"); when it is absent SHA-1 is used, since older devices publish only that.
// The accepted ticket is kept until the process ends and every later question is
// answered from it. The state carries no lock: the update flow accepts the ticket before
// anything reads it. Failures are error objects in "TolvarErrorDomain" (codes 3, 4, 6, 7,
// 8; a missing chosen node is a kernel-return error 0xE0000001).
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The copy callback, tolvar_ticket_update and tolvar_ticket_write, which plug-ins use, are
// declared in restore/plugin_host.h.

// New reference, or NULL.
YkDataRef tolvar_ticket_copy(void);
bool tolvar_ticket_is_Ordl(void);
bool tolvar_ticket_has_boolean_entitlement(uint32_t code);
YkDataRef tolvar_ticket_copy_data_object_property(uint64_t object_tag, uint64_t property_tag);
YkDataRef tolvar_ticket_Ordl_copy_data(uint32_t code);
// On an older-form device: *data = a "SCAB" Ordl image holding the ticket in a "DATA"
// tag aligned to 32. Elsewhere succeeds with *data NULL.
bool tolvar_ticket_create_Ordl(YkDataRef* data, YkErrorRef* error);

#ifdef __cplusplus
}

namespace tolvar {
// Test hook: forgets the accepted ticket and the older-form flag.
void ResetTicketForTest();
}  // namespace tolvar
#endif
