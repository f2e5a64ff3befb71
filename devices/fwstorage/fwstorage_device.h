// The simulated firmware storage of the boot chain.
//
// Four of the five storage kinds need nothing but the device directory: the registry entry
// of the storage's class in registry.plist ("TavixEmbeddedNVMeController",
// "TavixVNR2NVMeController", "VSKStorage", "TavixEmbeddedSimpleSPINORFlasherDriver"), image
// files at "/dev/disk1" (firmware node) and "/dev/disk2" (boot block node), the kernel
// switches "debug.VSKFW" and "debug.VSKBrum" in sysctl.plist, and the properties the writer
// sets ("fw-write-done", "FLASH"), which the registry writes back into registry.plist.
//
// The fifth, the older NOR behind "TavixOrdlNORAccess", is a user client, served here.
// Linking this library (whole) registers its driver. A connection of any type takes
// structure method 0 (the first-stage image) and 1 (every other image, the ticket
// included), the input being the whole image; no output. Selector 0 replaces
// "/ordl-nor/boot.bin", selector 1 appends to "/ordl-nor/firmware.bin" of the device
// directory, and every call is logged to "/ordl-nor/calls.log" as
// "<selector> <type> <length>\n", <type> being the four characters of the Ordl header's type
// word ("????" when the input is shorter than a header). When "/ordl-nor/fail" exists every
// write answers kRgReturnError and stores nothing. Other selectors answer
// kRgReturnUnsupported, an empty input kRgReturnBadArgument.
#pragma once

namespace orv::devices {

// Registers the driver (also done at start when the library is linked whole).
void fwstorage_register();

}  // namespace orv::devices
