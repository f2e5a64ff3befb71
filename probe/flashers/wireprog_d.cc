// The NXP LPC flash-programmer bundle.
#include "probe/core/flash/swdflash.h"

extern "C" SWDFLASH_EXPORT SWDFlashPlugin_t* createPlugin(void) { return new NXPSWDFlasher_t(); }
