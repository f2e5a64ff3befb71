// The STM32L15xC flash-programmer bundle.
#include "probe/core/flash/swdflash.h"

extern "C" SWDFLASH_EXPORT SWDFlashPlugin_t* createPlugin(void) {
  return new STM32L15xCSWDFlasher_t();
}
