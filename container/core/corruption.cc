// The single corruption hook.
#include "container/core/corruption.h"

#include "platform/base/errors.h"

extern "C" int nx_corruption_detected(void) { return ORV_EILSEQ; }
