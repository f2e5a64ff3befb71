// The simulated accessory manager of the device's connector ports: registry entries of class
// "RgAccessoryManager" with "PortNumber" (the port, 1 the primary one) serve a user client of
// type 0 whose authentication challenge method (kAccessoryAuthChallengeSelector) takes the
// key index as its one scalar and the 8-byte challenge as its structure, and answers 16
// bytes: the first and second 8 bytes of HMAC-SHA-256(key, challenge), the key being the
// entry's "auth-keys" data at the key index. An index without a key answers
// kRgReturnBadArgument. Tests may force results with the properties "open-result" and
// "challenge-result" (numbers). Every challenge is logged to "/accessory-calls.log" as
// "challenge port=P key=K bytes=HEX".
#pragma once

#include <stdint.h>

#include "services/diagnostics/accessory_methods.h"

namespace orv::devices {
void accessory_manager_register();
}
