// portauthprobe: the diagnostics host's run of the connector authentication extension.
// The platform's diagnostics host does not exist here; this program stands in for it:
//
//   portauthprobe [--cancel] INPUTS
//
// INPUTS is a property-list file (XML or binary) with the input dictionary. Invalid inputs
// print "validation failed" on standard error and exit 2 (no challenge is sent); otherwise
// the test runs (with --cancel, the host cancels it before it starts) and the result is
// printed as an XML property list {"statusCode": N, "data": {"response": ...}}; exit 0.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/cli.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk.h"
#include "services/diagnostics/portauthprobe.h"

namespace {

YkStringRef str(const char* s) {
  return YkStringCreateWithCString(nullptr, s, kYkStringEncodingUTF8);
}

}  // namespace

namespace {
const char kCliUsage[] =
    "usage: portauthprobe [--cancel] INPUTS.plist\n"
    "Runs the connector authentication diagnostic with the inputs of a property list.\n"
    "  --cancel   cancel the diagnostic after it starts\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";
}  // namespace

constexpr const char* kLongOptions[] = {"--cancel", nullptr};

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_options(argc, argv, "portauthprobe", "", kLongOptions, kCliUsage, 2);
      s_ >= 0)
    return s_;
  bool cancel = false;
  int i = 1;
  if (i < argc && strcmp(argv[i], "--cancel") == 0) {
    cancel = true;
    i++;
  }
  if (argc - i != 1) {
    fprintf(stderr, "usage: portauthprobe [--cancel] INPUTS.plist\n");
    return 2;
  }
  FILE* f = orv_fopen(argv[i], "rb");
  if (!f) {
    perror(argv[i]);
    return 2;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  size_t n;
  // Inputs are a small dictionary: anything above 1 MiB is not an input file.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (1u << 20))
    bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  YkPropertyListRef plist =
      YkPropertyListCreateWithBytes(nullptr, bytes.data(), bytes.size(), 0, nullptr, nullptr);
  portauthprobe::Inputs inputs;
  const bool valid = plist && YkGetTypeID(plist) == YkDictionaryGetTypeID() &&
                     portauthprobe::validate_and_initialize_parameters(
                         static_cast<YkDictionaryRef>(plist), &inputs);
  YkRelease(plist);
  if (!valid) {
    fprintf(stderr, "validation failed\n");
    return 2;
  }
  portauthprobe::Controller controller;
  controller.setup_with_inputs(inputs);
  if (cancel) controller.cancel();
  controller.start();
  YkMutableDictionaryRef result = YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  YkMutableDictionaryRef data = YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  const int status = controller.status_code();
  YkNumberRef code = YkNumberCreate(nullptr, kYkNumberSInt32Type, &status);
  YkStringRef k_status = str("statusCode"), k_data = str("data"), k_resp = str("response");
  YkDictionarySetValue(result, k_status, code);
  if (status == 0) {
    YkStringRef resp = str(controller.response().c_str());
    YkDictionarySetValue(data, k_resp, resp);
    YkRelease(resp);
  }
  YkDictionarySetValue(result, k_data, data);
  YkDataRef xml = YkPropertyListCreateXMLData(nullptr, result);
  if (xml) fwrite(YkDataGetBytePtr(xml), 1, static_cast<size_t>(YkDataGetLength(xml)), stdout);
  YkRelease(xml);
  YkRelease(k_status);
  YkRelease(k_data);
  YkRelease(k_resp);
  YkRelease(code);
  YkRelease(data);
  YkRelease(result);
  return 0;
}
