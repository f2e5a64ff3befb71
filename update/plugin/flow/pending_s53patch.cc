// Stand-in for the extractor's space procedure until the sizing rows land: logs the request
// and grows nothing.
#include <stddef.h>

#include "update/plugin/flow/files_steps.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

void parallelArchiveResizeCallback(void* arg, const char* targetDir, size_t bytes) {
  (void)arg;
  suvel_log_msg("%s(%d): %zu bytes asked for '%s' (no resize in this build)\n", __func__, __LINE__,
                bytes, targetDir != nullptr ? targetDir : "");
}

}  // namespace suvel
