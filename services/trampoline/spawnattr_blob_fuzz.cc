// Fuzz target: a spawn-attribute blob from the service manager, decoded and checked.
#include <stddef.h>
#include <stdint.h>

#include "services/trampoline/spawn_apply.h"
#include "services/trampoline/spawnattr_blob.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::trampoline::SpawnBlob blob;
  if (!blob.assign(data, size)) return 0;
  orv::trampoline::Plan plan;
  orv::trampoline::Failure failure;
  orv::trampoline::plan_spawn(blob, {}, &plan, &failure);
  return 0;
}
