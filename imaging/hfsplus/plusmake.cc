// plusmake: makes an empty HFS Plus volume on a device.
//
//   plusmake [-v name] [-J] [-s] [-b block-size] [-S sectors] device
//
// -v the volume name (default "untitled"), -J journaled, -s case-sensitive (HFSX), -b the
// allocation block size (default 4096), -S the volume size in 512-byte sectors (default
// the whole device). Exit status 0 on success, 1 when the volume cannot be made, 64 for a
// usage error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "imaging/hfsplus/device.h"
#include "imaging/hfsplus/hfsplus.h"
#include "platform/base/cli.h"
#include "platform/base/errors.h"

namespace {

[[noreturn]] void Usage() {
  fprintf(stderr, "usage: plusmake [-v name] [-J] [-s] [-b block-size] [-S sectors] device\n");
  exit(64);
}

bool Number(const char* s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || end == s || *end || s[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: plusmake [-v name] [-J] [-s] [-b block-size] [-S sectors] device\n"
    "Makes an HFS Plus volume on a device.\n"
    "  -v name        volume name\n"
    "  -J             journaled\n"
    "  -s             case-sensitive\n"
    "  -b block-size  allocation block size (512 to 65536, a power of two)\n"
    "  -S sectors     size of the volume in 512-byte sectors\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "plusmake", kCliUsage); s_ >= 0)
    return s_;
  orv::hfsplus::MakeOptions o;
  o.journaled = false;
  int ch;
  uint64_t n = 0;
  while ((ch = getopt(argc, argv, "v:Jsb:S:")) != -1) {
    switch (ch) {
      case 'v':
        o.name = optarg;
        break;
      case 'J':
        o.journaled = true;
        break;
      case 's':
        o.case_sensitive = true;
        break;
      case 'b':
        if (!Number(optarg, &n) || n < 512 || n > 65536 || (n & (n - 1))) Usage();
        o.block_size = uint32_t(n);
        break;
      case 'S':
        if (!Number(optarg, &n)) Usage();
        o.sectors = n;
        break;
      default:
        Usage();
    }
  }
  if (optind != argc - 1) Usage();
  const char* dev = argv[optind];
  orv::media::MediumRef m;
  int rc = orv::hfsplus::OpenProgramDevice(dev, true, &m);
  if (rc != ORV_OK) {
    fprintf(stderr, "plusmake: %s: %s\n", dev, orv_strerror(rc));
    return 1;
  }
  rc = orv::hfsplus::MakeVolume(*m, o);
  if (rc != ORV_OK) {
    fprintf(stderr, "plusmake: %s: cannot make the volume: %s\n", dev, orv_strerror(rc));
    return 1;
  }
  uint64_t sectors = o.sectors ? o.sectors : m->sector_count();
  printf("%s: %s HFS Plus volume \"%s\" of %llu sectors (%u-byte blocks)\n", dev,
         o.journaled ? "journaled" : "plain", o.name.c_str(), (unsigned long long)sectors,
         o.block_size);
  return 0;
}
