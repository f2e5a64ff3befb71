// The peripheral firmware updaters' companions: the Frig controller, the battery disconnect
// and the log function handed to updater libraries.
//
// Updater libraries are loaded by absolute path inside the device directory, never through
// the loader's search path. A registry entry's identifier (handed to the SWD HID updater) is
// its "RgRegistryEntryID" number property; an entry without one has identifier 0.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool tolvar_device_has_frig(void);
bool tolvar_device_update_frig(void);
// Waits for external power to be removed (asking for a power-button press when none is
// connected), then cuts the battery off through the gas gauge: 0 or a negative value.
int tolvar_disconnect_battery(int delay_seconds);
// Ignores its first two words and writes the formatted message to the restore log.
void logfunction(void* word1, void* word2, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
