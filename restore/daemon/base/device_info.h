// Facts about the device that the host protocol reports: serial number, hardware model,
// IMEI and the hardware information dictionary. Every function returns a new reference
// (or NULL when the value cannot be had) and logs what is missing.
#pragma once

#include "platform/plist/yk_ref.h"

extern "C" {
// The device's unique identifier: the capability answer for "UniqueDeviceID", asked once and
// kept; each call returns it retained (the caller releases it), NULL when there is none.
YkStringRef tolvar_create_udid_string(void);
}

namespace tolvar {

orv::yk::Ref<YkStringRef> CopySerialNumber();   // "" when the service is missing
orv::yk::Ref<YkStringRef> CopyHardwareModel();  // "unknown" when it cannot be read
orv::yk::Ref<YkTypeRef> CopyIMEI();
orv::yk::Ref<YkTypeRef> CopyHardwareInfo();  // always a dictionary, possibly empty

}  // namespace tolvar
