/*
 * Turns the command line into the settings of one run, in two stages. ParseCommandLine collects
 * options into a map, driven by kOptionTable, settles the verb and rejects options that do not
 * belong to it. ConfigureBlockcastContext then takes that verb and map, checks how the options
 * combine and copies them into the context and the global g_params. The second stage depends on
 * the first having renamed old option forms and converted some values. Bad input ends the process
 * inside these functions, so a normal return means the checks passed.
 */
#include "imaging/restore/cmdline.h"

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/restore/multicast_ops.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"

namespace orv::blockcast {
namespace {

// A verb's number is its bit position in verb_mask, so thaw, number 10, is 0x400.
constexpr uint32_t B(int v) { return 1u << v; }
// Covers bits 0 to 15, so options with this mask pass the verb check for every verb in the table.
constexpr uint32_t kAll = 0xffff;

// Upper-cases at most the first 63 characters. The cast matters because toupper is undefined for
// negative char values.
std::string upper63(const char* t) {
  std::string s;
  for (int i = 0; t[i] && i < 63; i++) s += char(toupper(static_cast<unsigned char>(t[i])));
  return s;
}

// Passing -1 makes PrintVerbUsage return, so the exit status is chosen here.
[[noreturn]] void UsageExit(int status) {
  PrintVerbUsage(-1);
  exit(status);
}

// The format attribute needs a declaration of its own, since GCC does not accept it after the
// declarator of a definition.
[[noreturn]] void WarnUsage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void WarnUsage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", ProgramName());
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  UsageExit(64);
}

// Ends the run like WarnUsage but prints no usage text, and lets the caller choose the status.
[[noreturn]] void Fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Fail(int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", ProgramName());
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(status);
}

[[noreturn]] void FailErr(int status, const char* fmt, const char* arg) {
  // Saved first, because the fprintf calls below may change errno. The caller's fmt must contain
  // exactly one %s, which receives arg.
  int e = errno;
  fprintf(stderr, "%s: ", ProgramName());
  fprintf(stderr, fmt, arg);
  fprintf(stderr, ": %s\n", strerror(e));
  exit(status);
}

// Stores a first value, appends to a list option, and ends the run when an ordinary option is
// repeated. An option is a list only if its entry was created as one beforehand, as
// ParseCommandLine does for extraPV.
void AddOptionValue(Options& o, const std::string& key, OptionValue v) {
  auto it = o.find(key);
  if (it == o.end()) {
    o[key] = std::move(v);
    return;
  }
  if (it->second.is_list) {
    it->second.list.push_back(v.url);
    return;
  }
  WarnUsage("\"--%s\" option specified multiple times", key.c_str());
}

// An empty list counts as absent. extraPV is in the map from the start, so without this the final
// verb check would reject every verb except thaw.
bool has(const Options& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return false;
  if (it->second.is_list) return !it->second.list.empty();
  return true;
}
bool flag(const Options& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->second.kind == kArgFlag && it->second.flag;
}
std::string path_of(const Options& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return "";
  return CopyURLPathOrString(it->second.url);
}
// An absent option reads as 0, just as path_of and text give an empty string; callers that must
// tell absent from zero test o.count first.
int64_t number(const Options& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() ? 0 : it->second.number;
}
std::string text(const Options& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() ? "" : it->second.text;
}

// A value already stored under the new name wins, and the old entry then stays in the map. With
// both --freeze and --target given, the path from --target is used.
void move_key(Options& o, const char* from, const char* to) {
  auto it = o.find(from);
  if (it == o.end() || o.count(to)) return;
  o[to] = it->second;
  o.erase(from);
}

// Finds the verb row carrying this verb's bit, which gives the word the user would type, for error
// messages.
const char* verb_name(int verb) {
  for (const auto& r : kOptionTable)
    if (r.verb_row && (r.verb_mask & B(verb))) return r.long_name;
  return "unknown";
}

bool lexists(const std::string& p) {
  struct stat st;
  std::string h = orv::path(p);
  // lstat does not follow links, so a symbolic link counts as existing even when what it points to
  // does not.
  if (!h.empty() && lstat(h.c_str(), &st) == 0) return true;
  // A partition node has no entry of its own: it is served from its disk's current map.
  yk::Ref<YkDictionaryRef> props;
  return p.compare(0, 5, "/dev/") == 0 &&
         media::CopyMediaProperties(media::BSDNameOfNode(p), &props) == 0;
}

bool is_multicast(const Options& o) {
  auto it = o.find("source");
  return it != o.end() && it->second.url.scheme == "blockcast";
}

}  // namespace

// Columns are long name, short name, whether the row names a verb, the verb mask and the argument
// kind. A verb row must have exactly one bit set, because ParseCommandLine derives the verb number
// from it; on other rows the mask lists the verbs that accept the option. kOptionCount must match
// the number of rows: spare entries would have a null name, which the loops over the table pass to
// strcmp.
const BlockcastOption kOptionTable[kOptionCount] = {
    {"help", "h", true, B(6), kArgFlag},
    {"version", "v", true, B(7), kArgFlag},
    {"verbose", nullptr, false, kAll, kArgFlag},
    {"debug", nullptr, false, kAll, kArgFlag},
    {"passphrase", nullptr, false, kAll, kArgString},
    {"connect", nullptr, true, B(12), kArgString},
    {"freeze", nullptr, true, B(8), kArgPath},
    {"partition", nullptr, true, B(9), kArgPath},
    {"thaw", nullptr, true, B(10), kArgPath},
    {"adjust", nullptr, true, B(11), kArgFlag},
    {"slurp", nullptr, true, B(13), kArgFlag},
    {"info", nullptr, true, B(14), kArgFlag},
    {"testsize", nullptr, false, B(8) | B(9), kArgSize},
    {"retestsize", nullptr, false, B(8) | B(9), kArgSize},
    {"recoverysize", nullptr, false, B(8) | B(9), kArgSize},
    {"partial", "p", false, B(10), kArgFlag},
    {"modifyrecovery", nullptr, false, B(10), kArgString},
    {"recovery", nullptr, false, B(10), kArgFlag},
    {"settype", nullptr, false, B(11), kArgString},
    {"extraPV", nullptr, false, B(10), kArgPath},
    {"lxheader", nullptr, false, B(1), kArgFlag},
    {"nolxconvert", nullptr, false, B(10), kArgFlag},
    {"imagescan", nullptr, true, B(4), kArgPath},
    {"filechecksum", nullptr, false, B(4), kArgFlag},
    {"blockonly", nullptr, false, B(4), kArgFlag},
    {"nostream", nullptr, false, B(4), kArgFlag},
    {"SHA256", nullptr, false, B(1) | B(3), kArgFlag},
    {"genchecksumranges", nullptr, false, B(4), kArgPath},
    {"partnumber", nullptr, false, B(4), kArgString},
    {"restore", nullptr, true, B(1), kArgFlag},
    {"restoreexact", nullptr, true, B(2), kArgFlag},
    {"verify", nullptr, true, B(3), kArgFlag},
    {"source", "s", false, B(1) | B(2) | B(3) | B(4) | B(5) | B(13) | B(14), kArgPath},
    {"target", "t", false, B(1) | B(2) | B(3) | B(8) | B(9) | B(10) | B(11), kArgPath},
    {"file", "f", false, B(1), kArgPath},
    {"erase", nullptr, false, B(1) | B(2), kArgFlag},
    {"format", nullptr, false, B(1), kArgString},
    {"noprompt", nullptr, false, B(1) | B(2) | B(3) | B(10), kArgFlag},
    {"noverify", nullptr, false, B(1) | B(2), kArgFlag},
    {"nocheck", nullptr, false, B(1) | B(2), kArgFlag},
    {"timeout", nullptr, false, B(1) | B(2), kArgNumber},
    {"device", nullptr, false, B(1), kArgFlag},
    {"allowfragmentedcatalog", nullptr, false, B(1) | B(2) | B(4), kArgFlag},
    {"buffers", nullptr, false, B(1) | B(2), kArgNumber},
    {"buffersize", nullptr, false, B(1) | B(2), kArgSize},
    {"csumbuffers", nullptr, false, B(1) | B(2) | B(3), kArgNumber},
    {"csumbuffersize", nullptr, false, B(1) | B(2) | B(3), kArgSize},
    {"streambuffersize", nullptr, false, B(1) | B(2), kArgSize},
    {"hidden", nullptr, false, B(1), kArgFlag},
    {"lanvexconvert", nullptr, false, B(1), kArgFlag},
    {"recoveryPV", nullptr, false, B(1), kArgPath},
    {"inpartition", nullptr, false, B(1), kArgFlag},
    {"chunkchecksum", nullptr, false, B(1), kArgFlag},
    {"puppetstrings", nullptr, false, B(1) | B(2) | B(3) | B(5) | B(10) | B(11), kArgFlag},
    {"expectedhash", nullptr, false, B(1), kArgString},
    {"splittarget", nullptr, false, B(1), kArgFlag},
    {"splitoffset", nullptr, false, B(1) | B(4), kArgSize},
    {"embed", nullptr, false, B(1), kArgFlag},
    {"insecurehttp", nullptr, false, B(1), kArgFlag},
    {"server", nullptr, true, B(5), kArgPath},
    {"config", nullptr, false, B(5), kArgPath},
    {"interface", nullptr, false, B(5), kArgString},
    {"port", nullptr, false, B(13), kArgNumber},
    {"raw", nullptr, false, B(13), kArgFlag},
    {"plist", nullptr, false, B(14), kArgFlag},
};

// Unlike WarnUsage this returns, so it suits deprecation notices after which the run goes on.
void Warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", ProgramName());
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

// Reads a decimal count with an optional scale letter as the last character: "8k" gives 8192 and
// "2b" gives 1024. On failure *bytes is left untouched.
bool ParseSizeArgument(const char* t, int64_t* bytes) {
  if (!t || !*t) return false;
  // strtoll sets errno only on error, so an old ERANGE has to be cleared before the test below.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(t, &end, 10);
  if (errno == ERANGE) return false;
  if (end == t) v = 0;
  size_t n = strlen(t);
  int64_t scale = 1;
  switch (t[n - 1]) {
    case 'b':
    case 'B':
      scale = 512;
      break;
    case 'k':
    case 'K':
      scale = 1024;
      break;
    case 'm':
    case 'M':
      scale = 1 << 20;
      break;
    case 'g':
    case 'G':
      // 1 << 30 is the largest such power of two an int can hold; a bigger suffix would need a
      // 64-bit shift.
      scale = 1 << 30;
      break;
    default:
      break;
  }
  int64_t r;
  // Catches products beyond 64 bits: "9000000000g" parses as a number but overflows once scaled,
  // so it is refused.
  if (__builtin_mul_overflow(int64_t(v), scale, &r)) return false;
  *bytes = r;
  return true;
}

// Case does not matter, so "hfsx" gives 2. Null is treated as empty text and gives -1, as does any
// other name.
int ParseFormatName(const char* t) {
  std::string u = upper63(t ? t : "");
  if (u == "HFS+") return 1;
  if (u == "HFSX") return 2;
  return -1;
}

// The device test looks only at the prefix and does not require the node to exist. Paths below a
// volume's root, such as /Volumes/A/b, are refused because of the further slash.
bool IsDiskDevicePath(const std::string& p) {
  if (p.compare(0, 9, "/dev/disk") == 0 || p.compare(0, 10, "/dev/rdisk") == 0) return true;
  // The root of a mounted volume: its device and inode equal those of its mount point.
  // Volumes of the simulated device are mounted only at "/Volumes/<name>".
  if (p.compare(0, 9, "/Volumes/") == 0 && p.find('/', 9) == std::string::npos) {
    struct stat a, b;
    std::string h = orv::path(p), parent = orv::path("/Volumes");
    // An ordinary directory in /Volumes shares its parent's device but has another inode, so it
    // fails; a mounted volume differs in device.
    return stat(h.c_str(), &a) == 0 && stat(parent.c_str(), &b) == 0 &&
           (a.st_dev != b.st_dev || a.st_ino == b.st_ino);
  }
  return false;
}

// Returns to the caller when status is -1 and exits with it otherwise. Setting FULL_USAGE in the
// environment, to any value, adds the verbs partition, freeze, thaw and adjust.
void PrintVerbUsage(int status) {
  const char* p = ProgramName();
  fprintf(stderr, "Usage: %s <verb> <options>\n", p);
  fprintf(stderr, "  <verb> is one of the following:\n");
  fprintf(stderr, "    %s help | version\n", p);
  fprintf(stderr, "    %s restore --source <source> --target <target> [<options>]\n", p);
  fprintf(stderr, "    %s restore --source blockcast://<host>/ --file <file> [<options>]\n", p);
  fprintf(stderr, "    %s server  --source <source> --config <plist> [<options>]\n", p);
  fprintf(stderr, "    %s imagescan --source <source> [--filechecksum] [--nostream]\n", p);
  fprintf(stderr, "    %s info --source <source> [--plist]\n", p);
  if (getenv("FULL_USAGE")) {
    fprintf(stderr, "    %s partition --target <whole disk> [--testsize <size>]\n", p);
    fprintf(stderr, "                           [--retestsize <size>] [--recoverysize <size>]\n");
    fprintf(stderr, "    %s freeze --target <target partition/volume> [--testsize <size>]\n", p);
    fprintf(stderr, "                        [--retestsize <size>] [--recoverysize <size>]\n");
    fprintf(stderr, "    %s thaw --target <volume> [--recovery] [--modifyrecovery]\n", p);
    fprintf(stderr, "    %s adjust --target <partition> [--settype <partType>]\n", p);
  }
  if (status != -1) exit(status);
}

// Does not return: it prints the verb summary and the option help to stderr, then exits with
// status.
void PrintOptionUsage(int status) {
  PrintVerbUsage(-1);
  bool full = getenv("FULL_USAGE") != nullptr;
  // A leading \x01 marks a line shown only with FULL_USAGE set; a line holding nothing else
  // becomes a blank line in the full listing.
  const char* lines[] = {
      "  <size> is in bytes but may end with a scale factor (b, k, m, g)",
      "",
      "common <options> are any of:",
      "      --source <source> path or url to disk image file, mountpoint, or",
      "                        web accessible disk image",
      "      --puppetstrings   print out messages in format good for machine parsing",
      "      --verbose         display verbose output",
      "      --debug           display debug output",
      "",
      "restore <options> are any of:",
      "      --target <target> path to volume or mountpoint",
      "",
      "\x01      --hidden          restore to the hidden customer software partition",
      "\x01",
      "      --erase           formats target volume",
      "      --format <HFS+|HFSX> target format when erasing (defaults to source)",
      "      --noprompt        don't require confirmation on erase",
      "      --noverify        don't checksum results",
      "      --buffers <num>   number of buffers to use in block copy",
      "      --buffersize <size>  size of buffers to use in block copy",
      "      --csumbuffers <num>  number of buffers for the checksum if different",
      "      --csumbuffersize <size> size of buffers for the checksum if different",
      "      --timeout <seconds>     max wait for stream in multicast client mode",
      "      --SHA256\t\t\tforce blockcast to verify with a SHA2-256 hash",
      "",
      "server <options> are any of:",
      "      --interface <if> Use 'if' as the interface for the server's",
      "                       outgoing stream",
      "      --config <configuration> server configuration file in plist format",
      "  A server run serves one client: it connects to localhost:12345 (relayed to",
      "  the client's listening port) and ends when that client is done.",
      "",
      "imagescan <options> are any of:",
      "      --filechecksum calculate file checksum",
      "      --nostream     don't reorder file for multicast streaming",
      "",
      "\x01      --partnumber <string>    add string to metadata during imagescan (key \"part "
      "number\")",
      "\x01",
  };
  for (const char* l : lines) {
    if (l[0] == '\x01') {
      if (!full) continue;
      // Steps past the marker so that it is not printed.
      l++;
    }
    fprintf(stderr, "%s\n", l);
  }
  exit(status);
}

// Fills *out and returns the verb. The order matters: options are read, the verb is found, old
// forms are renamed and converted, and only then is each option checked against the verb. Every
// error path exits the process.
int ParseCommandLine(int argc, char** argv, Options* out) {
  Options& o = *out;
  o.clear();
  OptionValue extra;
  extra.kind = kArgPath;
  extra.is_list = true;
  // Creates the list entry before parsing, so that repeated --extraPV values are appended instead
  // of being refused as duplicates.
  o["extraPV"] = extra;
  if (argc <= 1) UsageExit(64);
  // A copy, because both the swap below and getopt reorder the array, and the caller's argv should
  // keep its order.
  std::vector<char*> args(argv, argv + argc);
  // This form has the image as the last argument, while getopt expects the value right behind
  // --imagescan. The swap turns "--imagescan --filechecksum x.img" into "--imagescan x.img
  // --filechecksum".
  if (argc >= 4 && (strcmp(args[1], "-imagescan") == 0 || strcmp(args[1], "--imagescan") == 0))
    std::swap(args[2], args[size_t(argc) - 1]);
  std::vector<struct option> longopts;
  int which = -1;
  for (int i = 0; i < kOptionCount; i++) {
    int has_arg = kOptionTable[i].kind == kArgFlag ? no_argument : required_argument;
    // With a flag pointer set, getopt returns 0 and stores the row index i in which. A short name
    // is registered as a second long option with the same index, so -s and --source reach the same
    // row.
    longopts.push_back({kOptionTable[i].long_name, has_arg, &which, i});
    if (kOptionTable[i].short_name)
      longopts.push_back({kOptionTable[i].short_name, has_arg, &which, i});
  }
  // getopt finds the end of the array by this all-zero entry.
  longopts.push_back({nullptr, 0, nullptr, 0});
  // getopt keeps its position in a global, so it is set to the first argument before the scan.
  optind = 1;
  opterr = 1;
  for (;;) {
    which = -1;
    int r = getopt_long_only(argc, args.data(), "", longopts.data(), nullptr);
    if (r == -1) break;
    // An unknown option or a missing value returns '?'; getopt has printed its own message by then
    // because opterr is 1.
    if (r != 0 || which < 0) UsageExit(64);
    const BlockcastOption& row = kOptionTable[which];
    OptionValue v;
    v.kind = row.kind;
    switch (row.kind) {
      case kArgFlag:
        v.flag = true;
        break;
      case kArgString:
        v.text = optarg;
        break;
      case kArgPath:
        if (!CreateURLFromCString(optarg, &v.url))
          WarnUsage("Invalid argument \"%s\" for option %s", optarg, row.long_name);
        break;
      case kArgNumber: {
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts other notations, so 0x10 is 16 and 010 is 8.
        unsigned long long n = strtoull(optarg, &end, 0);
        // strtoull would accept a minus sign and wrap the value to a huge number, hence the
        // separate test for '-'.
        if (!*optarg || *end || errno == ERANGE || optarg[0] == '-')
          WarnUsage("Invalid argument \"%s\" for option %s", optarg, row.long_name);
        v.number = int64_t(n);
        break;
      }
      case kArgSize:
        if (!ParseSizeArgument(optarg, &v.number))
          WarnUsage("Invalid argument \"%s\" for option %s", optarg, row.long_name);
        break;
    }
    // The key is always the long name, so -s and --source in one command count as the same option
    // given twice.
    AddOptionValue(o, row.long_name, v);
  }
  int verb = kVerbNone;
  // getopt by default moves words that are not options behind the options, so the verb may stand
  // before or after them and optind points at it.
  int i = optind;
  if (i < argc) {
    for (const auto& r : kOptionTable) {
      if (r.verb_row && strcmp(args[size_t(i)], r.long_name) == 0) {
        // The index of the single set bit is the verb number: mask 0x400 gives 10.
        verb = __builtin_ctz(r.verb_mask);
        break;
      }
    }
    if (verb == kVerbNone) WarnUsage("Unrecognized verb \"%s\"", args[size_t(i)]);
    i++;
  } else if (o.count("freeze")) {
    move_key(o, "freeze", "target");
    verb = kVerbFreeze;
  } else if (o.count("partition")) {
    move_key(o, "partition", "target");
    verb = kVerbPartition;
  } else if (o.count("thaw")) {
    move_key(o, "thaw", "target");
    verb = kVerbThaw;
  } else if (o.count("connect")) {
    verb = kVerbConnect;
  } else if (o.count("version")) {
    o.erase("version");
    verb = kVerbVersion;
  } else if (o.count("help")) {
    o.erase("help");
    verb = kVerbHelp;
  } else if (o.count("server")) {
    // Here the option's argument is the configuration file, whereas the verb form takes it from
    // --config.
    move_key(o, "server", "config");
    verb = kVerbServer;
  } else if (o.count("imagescan")) {
    move_key(o, "imagescan", "source");
    verb = kVerbImageScan;
  } else if (o.count("source")) {
    // A bare --source means restore. It is tested last because --server can come with --source as
    // well, and --imagescan has just been handled.
    verb = kVerbRestore;
  } else {
    WarnUsage("Could not determine execution mode");
  }
  // Anything left after the verb word is an error. Without a verb word, i has already reached
  // argc.
  if (i < argc) UsageExit(64);
  if (o.count("blockonly") && o.count("filechecksum"))
    WarnUsage("--blockonly and --filechecksum are mutually exclusive");
  if (o.count("blockonly")) {
    o.erase("blockonly");
    Warn("--blockonly is deprecated.  By default only the block checksum is performed.");
  }
  if (int(o.count("partial")) + int(o.count("modifyrecovery")) + int(o.count("recovery")) > 1)
    WarnUsage("--partial, --modifyrecovery and --recovery are mutually exclusive.");
  if (o.count("modifyrecovery")) {
    OptionValue& v = o["modifyrecovery"];
    std::string t = v.text;
    // -1 stands for "MAX" and is turned into UINT64_MAX by ConfigureBlockcastContext. An explicit
    // size of 0 is refused.
    int64_t n = -1;
    if (upper63(t.c_str()) != "MAX") {
      if (!ParseSizeArgument(t.c_str(), &n) || n == 0)
        WarnUsage("Invalid argument \"%s\" for option modifyrecovery", t.c_str());
    }
    v.kind = kArgNumber;
    v.number = n;
  }
  if (o.count("partial")) Warn("thaw --partial has been deprecated.  Use adjust instead.");
  if (o.count("nocheck")) {
    // Has to come before move_key, which would do nothing if noverify were already present.
    if (o.count("noverify")) WarnUsage("Can't specify both --nocheck and --noverify");
    move_key(o, "nocheck", "noverify");
    Warn("--nocheck has been deprecated.  Use --noverify instead.");
  }
  if (verb == kVerbRestoreExact && !flag(o, "erase"))
    WarnUsage("--erase must be used with the restoreexact verb.");
  if (o.count("lanvexconvert") && o.count("hidden"))
    WarnUsage("--lanvexconvert cannot be used with --hidden.  Try --lxheader instead.");
  if (o.count("lxheader") && !o.count("hidden"))
    WarnUsage("--lxheader can only be used with --hidden");
  for (Url& u : o["extraPV"].list) {
    std::string p = CopyURLPathOrString(u);
    if (p.compare(0, 5, "/dev/") != 0)
      WarnUsage("arguments to --extraPV must be disk devices (e.g. /dev/disk2s2).");
    // Keeps only the device name, so /dev/disk2s2 becomes disk2s2; the thaw case later reads it
    // from u.text.
    u.text = p.substr(p.rfind('/') + 1);
  }
  if (o.count("recoveryPV")) {
    std::string p = path_of(o, "recoveryPV");
    if (p.compare(0, 5, "/dev/") != 0)
      WarnUsage("the argument to --recoveryPV must be a disk device (e.g. /dev/disk2s2).");
    OptionValue& v = o["recoveryPV"];
    // The entry changes from a path to a string holding the bare device name, which is why it is
    // later read with text and not path_of.
    v.kind = kArgString;
    v.text = p.substr(p.rfind('/') + 1);
    if (!o.count("lxheader"))
      WarnUsage("the --recoveryPV option can only be used with the --lxheader option.");
  }
  // Runs after the renames, so an old form such as --nocheck is judged as --noverify. For example,
  // --file carries only the restore bit and is refused for verify.
  for (const auto& r : kOptionTable) {
    if (r.verb_mask & B(verb)) continue;
    if (has(o, r.long_name))
      WarnUsage("\"--%s\" is not valid for verb \"%s\"", r.long_name, verb_name(verb));
  }
  return verb;
}

// Sets all four globals each time; an option that was not given sets its global to false.
void ApplyOutputOptions(const Options& o) {
  g_verbose = flag(o, "verbose");
  g_debug = flag(o, "debug");
  g_puppet_strings = flag(o, "puppetstrings");
  g_no_prompt = flag(o, "noprompt");
}

// Takes the verb and the map from ParseCommandLine. Restore, verify and info settings go mainly to
// *c, those of the other verbs mostly to g_params. Missing or contradictory options exit the
// process.
void ConfigureBlockcastContext(int verb, Options& o, BlockcastContext* c) {
  BlockcastVerbParameters& p = g_params;
  auto need_target_exists = [&](const std::string& t) {
    if (!lexists(t)) FailErr(66, "Could not access %s", t.c_str());
  };
  switch (verb) {
    case kVerbRestore:
    case kVerbRestoreExact:
    case kVerbVerify: {
      bool mc = is_multicast(o);
      if (!o.count("source")) Fail(64, "Missing source image");
      if (o.count("target") && o.count("file")) Fail(64, "Can't specify both --target and --file");
      if (o.count("file") && !mc) Fail(64, "Can't specify --file for non-Multicast restores");
      if (!o.count("target") && !(o.count("file") && mc)) Fail(64, "Missing restore target");
      // The last link of a chain: --splitoffset needs --splittarget, which needs --recoveryPV,
      // which ParseCommandLine ties to --lxheader and that in turn to --hidden.
      if (o.count("splittarget") && !o.count("recoveryPV"))
        Fail(64, "--splittarget can only be used with --recoveryPV");
      if (o.count("splitoffset") && !o.count("splittarget"))
        Fail(64, "--splitoffset can only be used with --splittarget");
      // The offset is stored in sectors below, 1048576 becoming 2048, so a remainder would be lost
      // without this check.
      if (o.count("splitoffset") && number(o, "splitoffset") % 512 != 0)
        Fail(64, "The argument to --splitoffset must be a multiple of 512");
      if (o.count("device") && o.count("file")) Fail(64, "Can't specify both --device and --file");
      if (o.count("inpartition") && mc)
        Fail(64, "--inpartition is not valid with multicast restores");
      if (o.count("inpartition") && !flag(o, "erase"))
        Fail(64, "--erase must be used with the --inpartition flag");
      if (o.count("format") && ParseFormatName(text(o, "format").c_str()) < 0)
        Fail(64, "Unrecognized filesystem format \"%s\"", text(o, "format").c_str());
      if (o.count("expectedhash")) {
        std::string h = text(o, "expectedhash");
        // 40 hex digits make 20 bytes and 96 make 48. Both lengths are even, so the loop can
        // always read h[i + 1].
        if (h.size() != 40 && h.size() != 96) Fail(64, "Invalid length for --expectedhash");
        for (size_t i = 0; i < h.size(); i += 2) {
          unsigned v;
          char two[3] = {h[i], h[i + 1], 0};
          // sscanf alone would take a pair such as " a" or "+a", since %x skips blanks and accepts
          // a sign; both characters must therefore be hex digits.
          if (!isxdigit(uint8_t(two[0])) || !isxdigit(uint8_t(two[1])) ||
              sscanf(two, "%2x", &v) != 1)
            Fail(64, "Could not parse --expectedhash");
          c->expected_hash[i / 2] = uint8_t(v);
        }
        c->expected_hash_length = int32_t(h.size() / 2);
      }
      if (o.count("streambuffersize") && !mc)
        Fail(64, "--streambuffersize only valid in Multicast Restore mode");
      c->exact = verb == kVerbRestoreExact;
      c->multicast_source = mc;
      CopyText(c->source_path, path_of(o, "source"));
      // When set, target_path holds the path given with --file instead of a device or volume.
      c->file_target = o.count("file") && mc;
      CopyText(c->target_path, path_of(o, c->file_target ? "file" : "target"));
      c->timeout = int32_t(number(o, "timeout"));
      c->hidden = flag(o, "hidden");
      c->lanvex_convert = flag(o, "lanvexconvert") || flag(o, "lxheader");
      CopyText(c->recovery_pv, text(o, "recoveryPV"));
      c->split_target = flag(o, "splittarget");
      c->split_offset = uint64_t(number(o, "splitoffset")) / 512;
      c->embed = flag(o, "embed");
      c->insecure_http = flag(o, "insecurehttp");
      c->erase = flag(o, "erase");
      c->device_restore = flag(o, "device");
      c->in_partition = flag(o, "inpartition");
      c->no_verify = flag(o, "noverify");
      c->allow_fragmented_catalog = flag(o, "allowfragmentedcatalog");
      c->chunk_checksum = flag(o, "chunkchecksum");
      // Without --format the field keeps the value it had on entry.
      if (o.count("format")) c->target_fs_type = ParseFormatName(text(o, "format").c_str());
      CopyText(c->passphrase, text(o, "passphrase"));
      // For this and the buffer fields below, 0 means that the option was not given.
      c->buffers = uint32_t(number(o, "buffers"));
      c->buffer_size = uint64_t(number(o, "buffersize"));
      c->csum_buffers = uint32_t(number(o, "csumbuffers"));
      c->csum_buffer_size = uint64_t(number(o, "csumbuffersize"));
      c->client.stream_buffer_size = uint64_t(number(o, "streambuffersize"));
      c->hash_kind = flag(o, "SHA256") ? 16 : 0;
      c->prompt = !flag(o, "noprompt");
      if (verb == kVerbVerify) {
        c->verify_only = 1;
        // Overrides the value copied from the options above; the table does not accept --erase for
        // verify, so it would otherwise be 0.
        c->erase = 1;
      }
      break;
    }
    case kVerbImageScan:
      if (!o.count("source")) Fail(64, "No --source for imagescan mode");
      if (o.count("splitoffset") && number(o, "splitoffset") % 512 != 0)
        Fail(64, "The argument to --splitoffset must be a multiple of 512");
      CopyText(p.imagescan_source, path_of(o, "source"));
      p.imagescan_split_offset = uint64_t(number(o, "splitoffset")) / 512;
      p.part_number = text(o, "partnumber");
      p.gen_checksum_ranges = path_of(o, "genchecksumranges");
      break;
    case kVerbServer: {
      if (!o.count("source")) Fail(64, "Missing source image");
      if (!o.count("config")) Fail(64, "Missing server configuration plist");
      CopyText(c->source_path, path_of(o, "source"));
      c->server_mode = 1;
      // The configuration is read at once, so a bad file ends the run here with status 65.
      if (Multicast().read_server_configuration(path_of(o, "config"), nullptr) != 0) exit(65);
      CopyText(p.server_interface, text(o, "interface"));
      break;
    }
    case kVerbFreeze:
    case kVerbPartition: {
      std::string t = path_of(o, "target");
      if (!o.count("target"))
        Fail(64, verb == kVerbFreeze ? "No --target for freeze mode"
                                     : "No --target for partition mode");
      need_target_exists(t);
      if (verb == kVerbFreeze) {
        if (!IsDiskDevicePath(t)) Fail(66, "Invalid target for freeze mode: %s", t.c_str());
      } else {
        struct stat st;
        std::string h = orv::path(t);
        // Partition insists on a real device node, where freeze also accepts the root of a mounted
        // volume.
        if (stat(h.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
          Fail(66, "%s is not a block or character device", t.c_str());
        if (t.compare(0, 9, "/dev/disk") != 0 && t.compare(0, 10, "/dev/rdisk") != 0)
          Fail(66, "Unexpected path for block or character device: %s", t.c_str());
      }
      CopyText(p.partition_target, t);
      p.freeze = verb == kVerbFreeze;
      auto sectors = [&](const char* k) {
        // Sizes are rounded down to whole sectors, 1000 bytes giving 1. UINT64_MAX marks an option
        // that was not given and keeps it apart from an explicit 0.
        return o.count(k) ? uint64_t(number(o, k)) >> 9 : UINT64_MAX;
      };
      p.test_size = sectors("testsize");
      p.retest_size = sectors("retestsize");
      p.recovery_size = sectors("recoverysize");
      break;
    }
    case kVerbThaw: {
      std::string t = path_of(o, "target");
      if (!o.count("target")) Fail(64, "No --target for thaw mode");
      need_target_exists(t);
      if (!IsDiskDevicePath(t)) Fail(66, "Invalid target for thaw mode: %s", t.c_str());
      CopyText(p.thaw_target, t);
      // Also set for freeze and adjust, so this field alone does not tell which verb is running.
      p.freeze = 1;
      // ParseCommandLine allows at most one of the three options, so the order of these tests does
      // not affect the result.
      p.thaw_mode = o.count("partial")          ? 1
                    : o.count("modifyrecovery") ? 3
                    : o.count("recovery")       ? 2
                                                : 0;
      // "1m" becomes 2048 sectors, "MAX" arrives as -1 and becomes UINT64_MAX, and 0 means the
      // option was absent.
      p.modify_recovery_sectors =
          o.count("modifyrecovery")
              ? (number(o, "modifyrecovery") < 0 ? UINT64_MAX
                                                 : uint64_t(number(o, "modifyrecovery")) >> 9)
              : 0;
      for (const Url& u : o["extraPV"].list) p.extra_pvs.push_back(u.text);
      p.no_lx_convert = flag(o, "nolxconvert");
      break;
    }
    case kVerbAdjust: {
      std::string t = path_of(o, "target");
      if (!o.count("target")) Fail(64, "No --target for adjust mode");
      need_target_exists(t);
      if (!IsDiskDevicePath(t)) Fail(66, "Invalid target for adjust mode: %s", t.c_str());
      CopyText(p.adjust_target, t);
      CopyText(p.settype, text(o, "settype"));
      p.freeze = 1;
      break;
    }
    case kVerbConnect: {
      std::string t = text(o, "connect");
      if (t.empty() || t.size() >= 64) Fail(64, "Improper use of --connect option");
      CopyText(p.connect_target, t);
      break;
    }
    case kVerbSlurp: {
      if (!o.count("source")) Fail(64, "Missing source device");
      std::string s = path_of(o, "source");
      if (s.compare(0, 5, "/dev/") != 0) Fail(64, "Source must be a device node");
      std::string h = orv::path(s);
      if (access(h.c_str(), R_OK) != 0) {
        // Saved before the stat call below, which may overwrite it.
        int e = errno;
        struct stat st;
        // A partition node is served from its disk's map: readable when the disk is.
        bool virtual_node = stat(h.c_str(), &st) != 0 && e == ENOENT;
        // A node that simply does not exist is let through here; a refusal such as missing
        // permission is fatal.
        if (!virtual_node)
          Fail(64, "Source %s cannot be opened for reading - %s", s.c_str(), strerror(e));
      }
      CopyText(c->source_path, s);
      p.slurp_port = uint16_t(number(o, "port"));
      p.slurp_raw = flag(o, "raw");
      p.slurp_requested = 1;
      break;
    }
    case kVerbInfo:
      if (!o.count("source")) Fail(64, "Missing source image");
      if (is_multicast(o)) Fail(64, "Can't do info verb with multicast source");
      c->info_only = 1;
      CopyText(c->source_path, path_of(o, "source"));
      // The table accepts neither --erase nor --buffers for info, so both fields are set directly.
      c->erase = 1;
      c->buffers = 8;
      c->info_plist = flag(o, "plist");
      break;
    // Reached by help and version, which need no settings.
    default:
      break;
  }
}

}  // namespace orv::blockcast
