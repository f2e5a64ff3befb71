// Attaching disk images through the disk-image controller, as blockcast uses them.
//
// CreateAttachOptions builds the attach options: "main-url" (the URL text, kept as written
// by CreateURLFromCString), "image-options" {"passphrase": text} only with a passphrase,
// "suppress-uiagent", "system-image", "read-only", "force-outkernel", "mount-nobrowse" and
// "skip-verify" true, "mount-required" and "mount-attempted" false; with a section also
// "section-start" and "section-length" (64-bit numbers, in 512-byte sectors) and
// "skip-in-use-check" true. No text or no URL gives 22.
//
// KqHLDiskImageAttach attaches what the options name through the simulated controller
// (devices/diskimage, which a program links whole): a "file" URL's image file is attached
// (read-only when "read-only" is true, just the section when one is given); other schemes
// answer 45. The controller presents the file's bytes as the disk, so a raw image (or a disk
// range of one) is what attaches usefully; an encrypted image file presents its deciphered
// bytes, read-only, when the options' passphrase opens it. Nothing is mounted. Results:
// {"system-entities":
// [{"dev-entry": "/dev/diskK", "content-hint": scheme content name}, {"dev-entry":
// "/dev/diskKsN", "content-hint": partition type}, ...]} (a hint is left out when unknown).
// The controller's refusals map to 2 (no such image), 22 (bad request), 45 (unsupported:
// a section without loop devices), 80 (an encrypted image without its passphrase or with a
// wrong one), 12 (no memory), else 5.
//
// AttachDiskImage and AttachDiskImageRange make the options and attach; their status is the
// attach's. The attached disk is ejected with EjectDevice on the whole disk's name.
#pragma once

#include <stdint.h>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

int CreateAttachOptions(const char* url_text, const char* passphrase, bool section,
                        uint64_t section_start, uint64_t section_length,
                        yk::Ref<YkMutableDictionaryRef>* out);
int KqHLDiskImageAttach(YkDictionaryRef options, yk::Ref<YkDictionaryRef>* results);
int AttachDiskImage(const char* url_text, const char* passphrase,
                    yk::Ref<YkDictionaryRef>* results);
int AttachDiskImageRange(const char* url_text, const char* passphrase, uint64_t section_start,
                         uint64_t section_length, yk::Ref<YkDictionaryRef>* results);

}  // namespace orv::blockcast
