// probehost --probe HOST:PORT (--soc NAME | --aod N [--preflash-type N]) --image FILE
//           [--addr A] [--erase-len N] [--readback FILE]
// Loads a flash-programmer bundle from the plug-in directory of the device directory and
// programs the image through it; prints one line per operation; exit status 0 when every
// operation succeeded and the flash reads back as the image.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/cli.h"
#include "tests/support/probehost/probehost.h"

namespace {

int usage() {
  fprintf(
      stderr,
      "usage: probehost --probe HOST:PORT (--soc NAME | --aod N [--preflash-type N]) --image FILE\n"
      "                 [--addr A] [--erase-len N] [--readback FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "probehost", [] { usage(); }); s_ >= 0)
    return s_;
  probehost::Options o;
  std::string image, readback;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--probe")
      o.probe = v;
    else if (a == "--soc")
      o.soc = v;
    else if (a == "--aod")
      o.aod = atoi(v);
    else if (a == "--preflash-type")
      o.preflash_type = atoi(v);
    else if (a == "--image")
      image = v;
    else if (a == "--addr")
      o.addr = strtoull(v, nullptr, 0);
    else if (a == "--erase-len")
      o.erase_len = strtoll(v, nullptr, 0);
    else if (a == "--readback")
      readback = v;
    else
      return usage();
  }
  if (o.probe.empty() || image.empty() || (o.soc.empty() && o.aod < 0)) return usage();
  std::ifstream in(image, std::ios::binary);
  if (!in) {
    fprintf(stderr, "probehost: cannot read %s\n", image.c_str());
    return 2;
  }
  o.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (o.image.empty() || o.image.size() > (64u << 20)) {
    fprintf(stderr, "probehost: the image must hold 1 byte to 64 MiB\n");
    return 2;
  }
  probehost::Result r = probehost::run(o);
  fputs(r.report.c_str(), stdout);
  if (!readback.empty() && !r.readback.empty()) {
    std::ofstream out(readback, std::ios::binary);
    out.write(reinterpret_cast<const char*>(r.readback.data()),
              static_cast<std::streamsize>(r.readback.size()));
  }
  return r.ok() ? 0 : 1;
}
