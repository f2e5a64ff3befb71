// Bundles: directories that carry a loadable module and its information property list.
//
// A bundle is a directory whose name ends in an extension (".plugin" for plug-ins and
// boosters) holding
//   Info.plist          an XML or binary property list (a dictionary); the keys
//                       "BundleIdentifier" (text) and "BundleExecutable" (the module's
//                       file name inside the bundle) are the bundle's own, every other key
//                       belongs to whoever reads the bundle
//   <BundleExecutable>  a shared module (a CMake MODULE library)
// Paths are device paths (platform/base/sysroot); the module is loaded with dlopen by its
// absolute host path, on first symbol look-up, with local binding. An information list
// larger than ORV_BUNDLE_MAX_INFO bytes, or one that is not a dictionary, makes the
// directory no bundle. Thread-compatible: one bundle object per thread, or external locks.
#pragma once

#include <stddef.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

#define ORV_BUNDLE_MAX_INFO (1u << 20)

typedef struct orv_bundle orv_bundle_t;

// Opens the bundle at a device path; NULL when it is no bundle.
orv_bundle_t* orv_bundle_open(const char* path);
void orv_bundle_close(orv_bundle_t* b);
// Borrowed: the information dictionary, the identifier ("" when missing), the device path.
YkDictionaryRef orv_bundle_info(orv_bundle_t* b);
const char* orv_bundle_identifier(orv_bundle_t* b);
const char* orv_bundle_path(orv_bundle_t* b);
// The module's symbol, loading the module first; NULL when either fails (the reason is
// then in orv_bundle_error).
void* orv_bundle_symbol(orv_bundle_t* b, const char* name);
const char* orv_bundle_error(orv_bundle_t* b);

#ifdef __cplusplus
}
namespace orv {
// Device paths of the entries of dir whose names end in "." + extension, sorted.
std::vector<std::string> bundle_list(const std::string& dir, const std::string& extension);
}  // namespace orv
#endif
