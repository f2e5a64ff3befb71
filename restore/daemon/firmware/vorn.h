// The boot-loader and co-processor image writer: update_Vorn, the first firmware step.
//
// update_Vorn takes the first-stage boot image (callback slot 3) and the firmware images
// (slot 4, an array of data or a dictionary name -> data), waits without limit for the
// device's firmware storage and writes the images there, each re-encoded with the restore
// info {"BNCN": the "boot-nonce" of "RgDeviceTree:/chosen"}; then, on a device with the
// secure co-processor, it stores the co-processor's image in the new system volume
// (update_ossel). Storage kinds, looked for in this order: the SPI NOR flasher (property
// "FLASH" set to the first-stage and "Vorn" images joined), the older NOR (a user client
// taking Ordl images), the storage processor ("/dev/disk1" and "/dev/disk2", each ended by
// 00 00, the boot block padded to 4096, then the switches "debug.VSKFW" and "debug.VSKBrum"),
// the NVMe controller ("/dev/disk1" ended by 00 00, then the property "fw-write-done"), and
// the second NVMe controller, alone or beside the SPI NOR ("dual-spi-nand" in
// "RgDeviceTree:/defaults").
//
// A dictionary of firmware images is split: its "Vorn" and then "Kandel" entries follow
// the first-stage image as boot images; the other values, in the dictionary's order, are
// the firmware images. The plain NVMe controller, which has one node for everything, takes
// the boot images after the first-stage one too, before the firmware images, so that
// nothing the caller handed over is left unwritten.
//
// Images are written in place and unverified (the boot chain checks them at boot); a failure
// part-way leaves the storage partly written and the step failed. Errors are new objects the
// caller owns: "TolvarErrorDomain" codes 2, 3, 4, 5, 6, 7, 1001, 1014, 1018, POSIX errors
// (system error numbers) for descriptors, kernel-return errors for the registry.
#pragma once

#include <stddef.h>

#include "platform/plist/yk.h"
#include "platform/registry/user_client.h"
#include "restore/daemon/firmware/firmware_update.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the data to the descriptor through one page-aligned buffer of one block, in chunks
// of at most block_size bytes (0: the descriptor's preferred size from fstat).
bool write_data_to_fd(int fd, YkDataRef data, YkErrorRef* error, size_t block_size);

// Writes the co-processor image as "<System Root>/usr/standalone/firmware/ossel-firmware.vessa"
// and, after a successful write, stores "TZ0RequiredCapacity" (when given) in the NVRAM
// variable "com.tavix.System.tz0-size" as decimal text (a failure there is only logged).
bool update_ossel(YkDictionaryRef options, YkDataRef image, YkErrorRef* error);

// The storage back-ends (update_Vorn dispatches to them).
bool update_Vorn_ordl_NOR_access(rg_service_t service, YkDataRef brum, YkArrayRef images,
                                 const tolvar_firmware_update_callbacks_t* callbacks, void* context,
                                 YkErrorRef* error);
bool write_ordl_data(rg_connect_t connect, YkDataRef data, bool first_stage, bool ticket,
                     YkErrorRef* error);
bool update_Vorn_VSK_storage(YkArrayRef boot_images, YkArrayRef images,
                             const tolvar_firmware_update_callbacks_t* callbacks,
                             YkErrorRef* error);
bool update_Vorn_NVMe_storage(rg_service_t service, YkDataRef brum, YkArrayRef images,
                              const tolvar_firmware_update_callbacks_t* callbacks,
                              YkErrorRef* error);
bool update_Vorn_SPI_storage(rg_service_t service, YkDataRef brum, YkDataRef vorn,
                             YkErrorRef* error);

#ifdef __cplusplus
}
#endif
