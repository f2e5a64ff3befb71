// The NVRAM store of the simulated device.
//
// NVRAM (the firmware's variable store) is the file "/nvram.plist" of the device directory
// (inside ORVANE_ROOT): an XML property list whose root dictionary maps variable names to
// values (strings, data, numbers or booleans). An absent file is an empty NVRAM. Changes
// are made under the writers' lock and written atomically (platform/devfile), so the
// `nvram` program, the registry's options entry ("RgDeviceTree:/options", which reads and
// writes this store) and concurrent processes all see whole, consistent contents. The
// file survives a simulated reboot, as NVRAM does.
//
// Results are ORV_E* codes (ORV_EILSEQ when the file is damaged; a damaged file is never
// overwritten). Returned objects are new references.
#pragma once

#include "platform/devfile/devfile.h"
#include "platform/plist/yk_ref.h"

namespace orv::nvram {

constexpr const char kStorePath[] = "/nvram.plist";

// Every variable (a dictionary the caller must not change).
int copy_all(yk::Ref<YkDictionaryRef>* out);
// One variable, or NULL when absent (or the store cannot be read).
yk::Ref<YkTypeRef> copy(YkStringRef name);
// A change is durable when it returns, unless asked unflushed: then it is in place for
// every reader at once and reaches the disk with the next sync() or when the system writes
// it out, as a set without a commit does on the real store.
int set(YkStringRef name, YkTypeRef value, devfile::Flush flush = devfile::Flush::kDurable);
// Deleting an absent variable succeeds.
int remove(YkStringRef name, devfile::Flush flush = devfile::Flush::kDurable);
int clear(devfile::Flush flush = devfile::Flush::kDurable);
// Sets (every value present) and deletes (NULL value) in one atomic change.
int apply(YkDictionaryRef changes, YkArrayRef deletes);
// Makes the store durable: the file and its directory are flushed to disk.
int sync();

}  // namespace orv::nvram
