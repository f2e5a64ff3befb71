// The routines of the rows that load the update property list, verify the package and
// cross the point of no return.
//
// load_update_plist refuses (1015) an "update-path" that is not a string, lacks the leading
// "/", is "/" alone, has a ".." component, or whose longest derived path
// ("/mnt1" + path + "source/payloadv2/") would not fit a path buffer: a path cut to fit
// would name another directory, and the finishing rows remove the scratch path
// recursively.
//
// fixup_links makes every new link under a temporary name beside the old one and renames
// it over the old link, so that a power cut leaves either the old link or the new one; a
// link whose new target would not fit 1023 bytes is left alone and logged.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/update_context.h"

extern "C" {
// Apply options read by the row "process_apply_options" (data symbols of the plug-in).
SUVEL_EXPORT extern const YkStringRef kWEXOptionsKeyUpdateOSBackgroundImagePath;
SUVEL_EXPORT extern const YkStringRef kWEXOptionsKeySystemPartitionReserveMiB;
}

namespace suvel {

// 1: the context's paths, lists and options are set and *out holds the dictionary
// (retained); 0: an error is in the context's error slot.
int load_update_plist(suvel_update_context* ctx, const char* path, YkDictionaryRef* out);

// 1 when the application processor's "ChipID" answer is one of the two J8X identifiers of
// this build (SUVEL_J8X_CHIP_ID_1, SUVEL_J8X_CHIP_ID_2).
int is_device_j8x();

// Rewrites the absolute symbolic links below root (a device path) to resolve below "/mnt1".
void fixup_links(const char* root);

// The patch library's asset sizes into the context: phase 2's total, the patch fraction (0
// without assets) and the two 32-bit sizes, which saturate at 4 GiB - 1.
void set_asset_sizes(suvel_update_context* ctx, uint64_t payload, uint64_t patches);

// The marker of an earlier attempt's contents verification exists.
bool package_contents_already_verified();

// Test hook: the rename that puts a fixed link in place fails (EIO).
void FailLinkRenameForTest(bool fail);

// The baseband updater's debug arguments, kept for the rest of the process once read.
extern YkStringRef bbDebugArgs;

}  // namespace suvel
