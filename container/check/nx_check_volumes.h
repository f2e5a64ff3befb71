// The volume half of nx_check and nx_check_recent_sanity (see nx_check.h). nx_check_volumes
// adds its failures to *errors and returns 0; a volume, volume object map or volume tree that
// cannot be read is logged and counted (the checks of that volume go on where they can).
// nx_check_recent_sanity_volumes returns the first failure.
#pragma once

#include <cstdint>

#include "container/core/nx.h"

int nx_check_volumes(nx_t* nx, uint64_t sm_xid, uint64_t* errors);
int nx_check_recent_sanity_volumes(nx_t* nx, uint64_t threshold);
