// The attach request of imgattach: command-line parsing and the request dictionary.
//
// parse_attach_args reads the arguments after the program name (options matched without
// regard to case) into AttachArgs; on a usage error it returns false with the message
// (printed by the caller as a warning, then the usage, status 1). Encryption keys are kept
// only in the request's "image-secrets"; they are never printed. "-encryption -" reads the
// 72 characters from standard input instead of the command line (keys stay out of the
// process list).
//
// build_attach_request makes the request dictionary: "autodiskmount" false with -nomount,
// the drive keys, "image-encrypted" and "image-secrets" with -encryption,
// "imgattach-unique-identifier", "image-path" (data) and, for a plain path or a "file"
// URL, "backingstore-id" {"writeable-components": ["d%d:i%llu"]}. Returns 0 or the error
// value (ORV_ENOMEM allocation / string, ORV_ENOENT the image cannot be stat'ed).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::imgattach {

struct DriveKey {
  std::string key;
  enum Kind { kBool, kNumber, kString } kind = kString;
  bool boolean = false;
  uint64_t number = 0;
  std::string text;
};

struct AttachArgs {
  bool help = false;
  bool nomount = false;
  bool eject = false;
  std::string device;  // with eject
  std::string image;
  std::vector<DriveKey> drive_keys;
  bool encrypted = false;
  uint8_t encryption_key[16] = {};
  uint8_t hmac_key[20] = {};
};

// in_fd is read for "-encryption -".
bool parse_attach_args(const std::vector<std::string>& args, AttachArgs* out, std::string* error,
                       int in_fd = 0);
// A drive-key value: yes/true, no/false (any case), a whole C-notation number, else a string.
DriveKey parse_drive_value(const std::string& key, const std::string& value);
int build_attach_request(const AttachArgs& args, const std::string& unique_id,
                         yk::Ref<YkMutableDictionaryRef>* out);
// A new random UUID in upper-case 8-4-4-4-12 form.
std::string new_uuid();

}  // namespace orv::imgattach
