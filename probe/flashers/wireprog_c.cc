// The ADI flash-programmer bundle.
#include "probe/core/flash/swdflash.h"

extern "C" SWDFLASH_EXPORT SWDFlashPlugin_t* createPlugin(void) { return new ADISWDFlasher_t(); }
