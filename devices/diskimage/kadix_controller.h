// The simulated disk-image controller ("RgKadixController") and the disk eject request.
//
// Linking this library (whole) registers:
//   - a load trigger: setting "com.tavix.TavixDiskImageController.load" on a registry
//     entry adds a top-level "RgKadixController" service to registry.plist;
//   - the controller's user client: structure method 0 takes the 256-byte attach input
//     (u32 magic 0xBEEFFEED, u32 version 1, u64 address and u64 length of an XML property
//     list in the caller's memory, at most kKadixMaxRequest bytes) and answers 4 bytes.
// An attach request's "image-path" is either "ram://N" (N x 512 bytes of zeroed memory, a
// memfd; 1 <= N <= kKadixMaxRamSectors) or the path of a raw image file (opened read-write,
// resolved in the device directory). The controller puts a loop device over it, links it
// as "/dev/diskK" of the device directory (the first K from 1 not yet used there or in the
// registry), and adds a top-level "KDIRAMBackingStore" (RAM) or "KDIFileBackingStore"
// (file) service holding "imgattach-unique-identifier", with one child "RgMedia" named diskK
// ("BSD Name", "Leaf", "Whole", "Size"). Without loop devices "/dev/diskK" is a regular file
// (RAM: zero-filled; file: a link to the image) and a note says so on standard error.
// The backing-store entry also holds "backing-loop-device", the host loop device's path.
// The memory behind a RAM disk or a deciphered or inflated copy is a memfd named
// "imgattach-ram", "imgattach-deciphered" or "imgattach-inflated", followed by ":" and the
// device directory's real path when ORVANE_ROOT is set (the host shows it as the loop
// device's backing file, so a loop device left behind is told as its directory's).
// "read-only" true opens the image read-only and makes the loop device refuse writes;
// "section-start" and "section-length" (numbers, in 512-byte sectors, both or neither; file
// images only, inside the image) present just that section as the disk ("Size" its length).
// A section needs loop devices (kRgReturnUnsupported without them).
// "image-encrypted" true with "image-secrets" {"encryption-key": 16 bytes, "hmacsha1-key":
// 20 bytes} attaches an enciphered image file (platform/diskimage/FORMAT.md): the keys must
// pass the image's key check (else kRgReturnNotPermitted; a damaged or foreign file, or keys
// of the wrong size, kRgReturnBadArgument), and the disk is a copy of the deciphered bytes
// in memory (at most kKadixMaxRamSectors sectors), rounded up to whole sectors. An
// encrypted RAM disk is kRgReturnUnsupported. Without "image-encrypted" an enciphered image
// file opens the same way with the passphrase of "image-options" {"passphrase": string}
// (kRgReturnNotPermitted when it is missing or wrong): it is never shown enciphered. A disk
// image file ("OVIM", FORMAT.md) is shown as the sectors it holds, its chunks inflated into
// such a copy (a damaged image is kRgReturnBadArgument). The copy is read-write unless
// "read-only" is asked: a keeper process (image_keeper.h) holds it and, at eject, writes it
// back through the image's own layer (changed blocks enciphered in place; a compressed image
// made anew in its format); a write-back that fails fails the eject and the disk stays. The
// backing-store entry names the keeper ("backing-keeper"). Without loop devices "/dev/diskK"
// is a read-only regular file holding the copy (nothing would eject it to write it back).
//
// orv_disk_eject(fd) is the disk eject control request on an open device: for a loop device
// this controller made it clears the loop (LOOP_CLR_FD) and removes the node, the record and
// the registry entries; any other device is refused (kRgReturnNotPermitted). Results are
// kRgReturn codes. Registering also installs it as the platform's eject handler
// (platform/diskimage/attach.h), so programs that link this library eject through it.
#pragma once

#include <cstddef>
#include <cstdint>

#define kKadixMaxRequest (1u << 20)
#define kKadixMaxRamSectors (8u * 1024 * 1024)  // 4 GiB
#define kKadixAttachMagic 0xBEEFFEEDu

namespace orv::devices {
void kadix_register();
}

extern "C" int orv_disk_eject(int fd);
