// Fuzz target: imgattach's argument parser and request builder on arbitrary words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/attach/attach_request.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words separated by NUL bytes; a bounded count.
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(cur);
  orv::imgattach::AttachArgs parsed;
  std::string error;
  // Standard input is not read: "-encryption -" meets a closed descriptor.
  if (orv::imgattach::parse_attach_args(args, &parsed, &error, -1) && !parsed.eject &&
      !parsed.help) {
    orv::yk::Ref<YkMutableDictionaryRef> req;
    parsed.image = "ram://1";  // no file system look-ups
    orv::imgattach::build_attach_request(parsed, "00000000-0000-4000-8000-000000000000", &req);
  }
  return 0;
}
