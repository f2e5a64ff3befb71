// Simulated boot-nonce store: the driver behind services of class "TavixMobileApNonce".
//
// Its one method, selector 201, takes no input and gives no output: it clears the nonce.
// The state lives in "/ap-nonce.plist" of the device directory: {"nonce": data (the current
// nonce, absent once cleared), "clear-count": integer (clears done so far)}. A test puts
// "clear-result" (an integer return code) in the file to make the next clears fail with it.
// Other selectors answer kRgReturnUnsupported; an input or output given to 201 answers
// kRgReturnBadArgument. Connections of any type but 0 are refused (kRgReturnBadArgument).
#pragma once

namespace orv::devices {

constexpr const char kApNonceClass[] = "TavixMobileApNonce";
constexpr const char kApNonceState[] = "/ap-nonce.plist";
constexpr unsigned kApNonceClearSelector = 201;

// Registers the driver (also done at start when the library is linked whole).
void apnonce_register();

}  // namespace orv::devices
