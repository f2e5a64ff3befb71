// Firmware measurement and the preflight decision of the co-processor utility.
//
// decode_firmware_manifest decodes a signed image, takes its manifest hash and evaluates
// trust for the objects "osli" and "rosl" (SHA-1, the chain of ossel_x509.h), filling one
// OsselObjectMeasurement each through collect_object_property. preflight_check decides
// whether the firmware may boot against an ART (flag 1: the load condition, 2: the restore
// condition). Lines go to standard output ("vessa: ", "preflight: "). Exported with C
// linkage under these names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/vessa/vessa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSSEL_PREFLIGHT_LOAD 1
#define OSSEL_PREFLIGHT_RESTORE 2

typedef struct {
  const uint8_t* digest;
  size_t digestLength;
  const uint8_t* nonce;
  size_t nonceLength;
  bool mixAndMatch;
  bool decodeError;
  bool trusted;
} OsselObjectMeasurement;

int collect_object_property(uint32_t tag, VessaPropertyRef* property, uint32_t kind,
                            void* measurement);
// 0 on success, 1 on failure.
int decode_firmware_manifest(VessaImage* image, const uint8_t* firmware, size_t length,
                             OsselObjectMeasurement* osli, OsselObjectMeasurement* rosl,
                             uint8_t manifest_hash[20]);
bool preflight_check(const uint8_t* firmware, size_t length, const uint8_t* art_start,
                     const uint8_t* art_end, int flags);
// The measurement dump of a firmware file; 0 on success.
int dump_firmware_measurements(const uint8_t* firmware, size_t length);

#ifdef __cplusplus
}
#endif
