// Helpers between C text, URLs and property lists used across blockcast.
//
// A command-line text is a URL when its first ":" starts its first "://" and comes before
// its first "/" (then it is kept as written); anything else is a file-system path made
// absolute against the current directory. The path of a URL is its text for a scheme other
// than "file" (compared exactly) and the POSIX path otherwise.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

struct Url {
  std::string scheme;  // "" for a path
  std::string text;    // as written (URL) or "file://" + absolute path
  std::string path;    // absolute path for a file URL
  bool directory = false;
};

// false for no text or an empty one.
bool CreateURLFromCString(const char* text, Url* out);
std::string CopyURLPathOrString(const Url& url);

// 0, 22 (no URL) or -4960 (not a property list); read errors as their code. Messages on
// standard output in the tool's form.
int ReadPropertyListFile(const Url* url, yk::Ref<YkTypeRef>* out);
// The property list in the data, also when other bytes surround "<?xml ... </plist>".
yk::Ref<YkTypeRef> CreatePropertyListFromData(const uint8_t* data, size_t len);

bool ParseBooleanValue(YkTypeRef value, bool* flag);
bool GetBooleanOption(YkDictionaryRef dict, const char* key, bool def);
std::string GetStringOption(YkDictionaryRef dict, const char* key, const std::string& def);

}  // namespace orv::blockcast
