// The user-client methods of the accessory manager ("RgAccessoryManager") that the connector
// diagnostics call, shared by the callers and the drivers that serve them.
#pragma once

#include <stdint.h>

// Authentication challenge: the key index as the one scalar, the 8-byte challenge as the
// structure; answers 16 bytes.
constexpr uint32_t kAccessoryAuthChallengeSelector = 20;
