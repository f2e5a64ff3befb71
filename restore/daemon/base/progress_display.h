// The progress display as the daemon's lower modules reach it (the host server's first
// progress, the checkpoint records' progress value). The display module
// (restore/daemon/display) registers its calls at start-up when it is linked in; the lower
// modules call through the table and never by the display's names.
//
// With no table registered (a program or test without the display) the progress reads -1 (no
// progress shown) and setting it does nothing. Any thread may call; a later table replaces
// an earlier one.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tolvar_progress_calls {
  double (*get_progress)(void);
  void (*set_progress)(int32_t percent);
} tolvar_progress_calls;

// The table lives as long as the program (static storage).
void tolvar_register_progress_calls(const tolvar_progress_calls* calls);

// The display's progress in percent, or -1 without a display.
double tolvar_progress_get(void);
// Sets the display's progress (whole percent); nothing without a display.
void tolvar_progress_set(int32_t percent);

#ifdef __cplusplus
}
#endif
