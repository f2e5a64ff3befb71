// The conversion of HFS Plus volumes to a Velk container during the update: the NOT_REPLACE
// row "check_velk" runs the nested VELK_CONVERT table (unmount, check, convert, mount) and
// the FULL_REPLACE row "velk_prepare_upgrade" runs the same conversion sequence on the
// volumes the rows before it unmounted and checked. J8X devices and devices already on a
// container never convert.
//
// The sequence: NVRAM "ota-conv-panic-indicator" set (synced) to the target build before the
// converter and deleted after it, whatever its result; the converter's metrics copied into
// NVRAM; "velkmigrate" on "/dev/disk0" (slice 2 when a baseband data partition exists, a
// 4500-second watchdog, its statistics into "/mnt5/conversion_logs"); a re-probe and the
// container's look-up. Even after a failed conversion the volumes are checked and the update
// partition is mounted again at "/mnt2". `converted_from_hfs` is set once the converter
// succeeded, `suvel_using_VELK` only once the container was found.
#pragma once

#include <vector>

#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/update_context.h"

namespace suvel {

void step_check_velk(RunState& rs);
void step_velk_prepare_upgrade(RunState& rs);

const std::vector<StepRow>& VelkConvertTable();

// True when the volumes were converted and the container found; otherwise the failure
// (1061, 1057 or 1064) is in the context's error slot and recorded in NVRAM.
bool prepare_and_upgrade_to_velk(suvel_update_context* ctx);

// rs.target_build_version, fetched from the "BuildVersion" answer when not set yet (NULL when
// the answer is missing or not a string).
YkStringRef FetchTargetBuildVersion(RunState& rs);

}  // namespace suvel
