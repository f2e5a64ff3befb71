// Copies the conversion tool's statistics lines ("/mnt5/conversion_logs") into NVRAM: the
// first line to "OTA-pre-conversion", the second to "OTA-post-conversion" (synchronised with
// the last one written); further lines are dropped with a warning. With an engine (called
// from inside a step) the info text ("name:line" joined with ";") and the warnings go to the
// step's info and warning; without one warnings are logged as "WARNING: %s\n".
#pragma once

#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// tolvar_sync_conversion_metrics_nvram, which plug-ins call, is declared in
// restore/plugin_host.h.

bool tolvar_sync_conversion_metrics_nvram_checkpoint(checkpoint_engine_t* engine);

#ifdef __cplusplus
}
#endif
