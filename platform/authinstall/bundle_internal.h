// Inside the authorised-install library: the object's fields and the helpers that the
// re-encoding, bundle and firmware calls share. Not part of the library's interface.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/authinstall/bundle.h"
#include "platform/plist/yk_ref.h"

struct KxAuthInstall {
  orv::yk::Ref<YkDictionaryRef> parameters;
  orv::yk::Ref<YkDictionaryRef> baseband;
  // The bundle of the last bundle call that read a manifest.
  orv::yk::Ref<YkURLRef> bundle;
  orv::yk::Ref<YkDataRef> baseband_nonce;
  // Updater name -> the information it last gave (KxAuthInstallUpdaterSetInfo).
  std::map<std::string, orv::yk::Ref<YkDictionaryRef>> updater_info;
};

namespace kxai {

// Longest path the calls form.
constexpr size_t kPathMax = 4096;

// The host path of a file URL, or empty.
std::string HostPath(YkURLRef url);
// Reads a regular file of at most `limit` bytes: a status.
int ReadFile(const std::string& host, size_t limit, std::vector<uint8_t>* out);
// A relative path without "", "." or ".." components.
bool SafeRelativePath(const std::string& p);
// Reads the manifest of the bundle at a directory URL (the object must be configured) and
// remembers the bundle in the object; *top is borrowed from *manifest.
int ReadManifest(KxAuthInstallRef object, YkURLRef bundle, orv::yk::Ref<YkTypeRef>* manifest,
                 YkDictionaryRef* top);
// One line to the installed log handler.
void LogRefusal(const char* function, int status);
// The fault seam of KxAuthInstallCreate (firmware.h).
bool CreateFaultActive();

}  // namespace kxai
