// blockcast's command line: the verbs, the 65-row option table, the parser and the
// per-verb requirements.
//
// ParseCommandLine turns argv into a verb and an options dictionary keyed by long option
// names (flag: true; string: text; path: a Url; number and size: signed 64-bit; "extraPV":
// a list). Every parser error prints one warning line ("blockcast: message") and the short
// usage to standard error and ends the process with status 64. ConfigureBlockcastContext
// checks the verb's requirements (statuses 64, 65, 66) and fills the context and the verb
// parameters.
//
// Sizes are read as 64-bit numbers; a size whose scaled value does not fit a signed 64-bit
// number is refused as an invalid argument (status 64).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "imaging/restore/context.h"
#include "imaging/restore/plist_utils.h"

namespace orv::blockcast {

enum OptionArgumentKind {
  kArgFlag = 0,
  kArgString = 1,
  kArgPath = 2,
  kArgNumber = 3,
  kArgSize = 4
};

struct BlockcastOption {
  const char* long_name;
  const char* short_name;
  bool verb_row;
  uint32_t verb_mask;
  OptionArgumentKind kind;
};
constexpr int kOptionCount = 65;
extern const BlockcastOption kOptionTable[kOptionCount];

struct OptionValue {
  OptionArgumentKind kind = kArgFlag;
  bool flag = false;
  std::string text;
  Url url;
  int64_t number = 0;
  std::vector<Url> list;  // "extraPV"
  bool is_list = false;
};
using Options = std::map<std::string, OptionValue>;

int ParseCommandLine(int argc, char** argv, Options* options);
// false when the text is not a size (empty, or the scaled value overflows).
bool ParseSizeArgument(const char* text, int64_t* bytes);
int ParseFormatName(const char* text);
bool IsDiskDevicePath(const std::string& path);
void PrintVerbUsage(int status);
[[noreturn]] void PrintOptionUsage(int status);
void ApplyOutputOptions(const Options& options);
void ConfigureBlockcastContext(int verb, Options& options, BlockcastContext* ctx);

// The warning form: "<program>: <message>\n" on standard error.
void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orv::blockcast
