// The STM32 flash-programmer bundle: its one flasher class is the STM32 flasher.
#include "probe/core/flash/swdflash.h"

extern "C" SWDFLASH_EXPORT SWDFlashPlugin_t* createPlugin(void) { return new STM32SWDFlasher_t(); }
