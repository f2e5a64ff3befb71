// Fuzz target: exception messages (as property lists), GPU message bodies and memory-status
// snapshots, all from the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/plist/yk_ref.h"
#include "reporting/crash/exception_server.h"
#include "reporting/crash/gpu_event.h"
#include "reporting/crash/purgel_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The raw-byte decoders run whether or not the input parses as a property list, so one input
// exercises them all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto obj =
      orv::yk::adopt(YkPropertyListCreateWithBytes(nullptr, data, size, 0, nullptr, nullptr));
  if (YkDictionaryRef d = orv::yk::as_dict(obj.get())) {
    void* report = nullptr;
    bool gpu = false;
    (void)orv::crash::exception_message_demux(d, &report, &gpu);
  }
  orv::report::Dict out;
  orv::crash::decode_gpu_hang_record(data, size, &out);
  orv::crash::decode_gpu_restart_record(data, size, &out);
  orv::crash::PurgelReport r(nullptr);
  // The vector is an exact-size heap copy, which lets ASan catch a read past its end. No process
  // descriptors are handed over with it.
  r.useSnapshot(std::vector<uint8_t>(data, data + size));
  r.isActionable();
  return 0;
}
