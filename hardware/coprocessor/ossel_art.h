// Anti-replay token (ART) decoding of the co-processor utility.
//
// An ART is DER: SEQUENCE { INTEGER version (0), SEQUENCE payload, OCTET STRING trailer }.
// The payload: SEQUENCE { INTEGER counter (at most 64 bits), OCTET STRING manifest hash,
// OCTET STRING sleep hash, OCTET STRING restore nonce, SET subcounters }, the SET last. A
// subcounter is a primitive private-class element whose tag number is its index and whose
// content is a non-negative INTEGER of at most 64 bits. Pointers returned point into the
// caller's bytes. Decoders report failure by result only; parse_art and print_art print
// their lines to standard output. Exported with C linkage under these names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint64_t counter;
  size_t manifestHashLength;
  const uint8_t* manifestHash;
  size_t sleepHashLength;
  const uint8_t* sleepHash;
  size_t restoreNonceLength;
  const uint8_t* restoreNonce;
  const uint8_t* subcountersStart;
  const uint8_t* subcountersEnd;
} OsselArtFields;

// Returns the end of the trailing OCTET STRING, or null.
const uint8_t* OSSELART_decode(const uint8_t** payload_start, const uint8_t** payload_end,
                               size_t* trailing_length, const uint8_t** trailing,
                               const uint8_t* art_start, const uint8_t* art_end);
const uint8_t* OSSELARTExtract(const uint8_t* art_start, const uint8_t* art_end,
                               const uint8_t** payload_start, const uint8_t** payload_end);
// Returns the end of the subcounter SET, or null; null outputs are skipped.
const uint8_t* OSSELARTPayloadDecode(uint64_t* counter, size_t* manifest_hash_length,
                                     const uint8_t** manifest_hash, size_t* sleep_hash_length,
                                     const uint8_t** sleep_hash, size_t* nonce_length,
                                     const uint8_t** nonce, const uint8_t** set_start,
                                     const uint8_t** set_end, const uint8_t* payload_start,
                                     const uint8_t* payload_end);
int OSSELARTCounterFind(uint32_t index, uint64_t* value, const uint8_t* set_start,
                        const uint8_t* set_end);
int parse_art(OsselArtFields* fields, const uint8_t* art_start, const uint8_t* art_end);
int print_art(const uint8_t* art, const uint8_t* end);
// "%s (%ld bytes): " and hex for 20 bytes, "%s is absent\n", or the size error line.
void print_hash_field(const char* name, const uint8_t* value, size_t length);

#ifdef __cplusplus
}
#endif
