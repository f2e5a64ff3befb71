// plist_tool: reads a property list in either format and writes it in the chosen one.
//
//   plist_tool <input> <output> xml|binary
//
// Exit status 0 on success; 1 with a message on standard error when the input cannot be
// read or parsed or the output cannot be written. Used by the interoperability test.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/cli.h"
#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace {
const char kCliUsage[] =
    "usage: plist_tool <input> <output> xml|binary\n"
    "Rewrites a property list as XML or binary.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "plist_tool", kCliUsage); s_ >= 0)
    return s_;
  if (argc != 4 || (strcmp(argv[3], "xml") != 0 && strcmp(argv[3], "binary") != 0)) {
    fprintf(stderr, "usage: %s <input> <output> xml|binary\n", argv[0]);
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  YkErrorRef err = nullptr;
  auto v = orv::yk::adopt(YkPropertyListCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, nullptr, &err));
  if (!v) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], orv::yk::describe(err).c_str());
    YkRelease(err);
    return 1;
  }
  auto fmt = strcmp(argv[3], "xml") == 0 ? kYkPropertyListXMLFormat_v1_0
                                         : kYkPropertyListBinaryFormat_v1_0;
  auto out = orv::yk::adopt(YkPropertyListCreateData(nullptr, v, fmt, 0, &err));
  if (!out) {
    fprintf(stderr, "%s: cannot write: %s\n", argv[0], orv::yk::describe(err).c_str());
    YkRelease(err);
    return 1;
  }
  FILE* f = fopen(argv[2], "wb");
  if (!f ||
      fwrite(YkDataGetBytePtr(out), 1, static_cast<size_t>(YkDataGetLength(out)), f) !=
          static_cast<size_t>(YkDataGetLength(out)) ||
      fclose(f) != 0) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
