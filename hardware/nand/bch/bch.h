// Error-correction library of the NAND tool: a BCH parity generator for two code families
// and a decoder for the 512-byte-sector family.
//
// Families 1, 2 and 3 are the 512-byte-sector codes over GF(2^13) (p = x^13+x^4+x^3+x+1) with
// strengths 8 (13 parity bytes) and 16 (26 parity bytes). Families 4 and 5 are the long codes
// over GF(2^14) (p = x^14+x^10+x^6+x+1) with strengths 15, 16, 25, 29 and 30; their message and
// parity bytes are complemented, so an erased sector (all 0xff) has all-0xff parity.
//
// A message is 512 data bytes followed by at most 32 metadata bytes. Every entry point
// returns -1 for a bad family, strength or metadata length before it writes anything. The
// decoder never changes the caller's buffers; it prints its verdict on standard output.
// The tables behind both halves are built once, on first use, and are thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One row of the long family's code table.
typedef struct {
  int max_data_bytes;
  int t;
  int parity_bytes;
} BchEccInfo;

// Configuration of the long-family hardware model (constant).
extern const int gBchMaxCodeLength;   // 16383 bits
extern const int gBchNumOfT;          // 5 rows in gBchEccInfo
extern const int gBchSymNumPerCycle;  // 8 bits per LFSR step
extern const int gBchLog2OfSymNumPerCycle;
extern const int gMaxParityByte8Len;  // 53
extern const int gBchStageOfChienSearch;
extern const int gMemwordNumToReadAtATime;
extern const int gSymbolCountInMemwords;
extern const int gLog2OfSymbolCountInMemwords;
extern const BchEccInfo gBchEccInfo[5];

// Parity bytes for a family and strength (-1 asks for the strongest), or -1.
int BCH_GetParityOutputSize(int family, int t);

// Encodes the 512 bytes at data followed by metadata_len bytes of metadata (metadata may be
// NULL when metadata_len is 0) and writes BCH_GetParityOutputSize(family, t) bytes of parity.
// Returns 0, or -1 (nothing written) for a bad family, strength or metadata length.
int BCH_encode(int t, const uint8_t* data, const uint8_t* metadata, int metadata_len,
               uint8_t* parity, int family);

// The long-family state machine: encodes length message bytes with strength t into the
// strength's parity bytes. Writes nothing for an unknown t or a message over 918 bytes.
void ManualGen_BCH_EncFSM(int t, int length, const uint8_t* message, uint8_t* parity);

// One 8-bit LFSR step of strength t: state and next hold gMaxParityByte8Len words, one
// register byte in the low 8 bits of each, word 0 the lowest-order byte. Another t does
// nothing.
void AutoGen_BCH_MultiEnc_LFSRSel(int t, uint32_t input, const uint32_t* state, uint32_t* next);
void AutoGen_BCH_Enc_Comb15(uint32_t input, const uint32_t* state, uint32_t* next);
void AutoGen_BCH_Enc_Comb16(uint32_t input, const uint32_t* state, uint32_t* next);
void AutoGen_BCH_Enc_Comb25(uint32_t input, const uint32_t* state, uint32_t* next);
void AutoGen_BCH_Enc_Comb29(uint32_t input, const uint32_t* state, uint32_t* next);
void AutoGen_BCH_Enc_Comb30(uint32_t input, const uint32_t* state, uint32_t* next);
uint32_t AutoGen_BCH_MultiEnc_ParitySel(uint32_t x);

// Ceiling of a / b (0 when b is 0).
int UtilDivCeiling(int a, int b);

// Decodes one sector of the 512-byte family: data (512 bytes), metadata (at most 32 bytes,
// may be NULL when metadata_len is 0) and the stored 13 (t 8) or 26 (t 16) parity bytes.
// Prints "BCH decoding result: PASS|FAIL" and "Corrected Error Count: %d" and returns 0 for
// a clean or correctable sector (count stored in *corrected when given), -1 otherwise.
// A corrupt sector with corrected == NULL returns -1 with nothing printed. Bad t or
// metadata over 32 bytes: -1, nothing printed. The error locator is searched over the
// whole codeword: data, metadata and parity.
int BCH_decode(int t, const uint8_t* data, const uint8_t* metadata, int metadata_len,
               const uint8_t* parity, int* corrected);

// Inversionless Berlekamp-Massey over the 2t syndromes S1..S2t (syndromes[0] is S1) into
// the t + 1 locator coefficients.
void bm_8b(const uint16_t* syndromes, uint16_t* locator);
void bm_16b(const uint16_t* syndromes, uint16_t* locator);

// GF(2^13) arithmetic of the decoder.
uint16_t gadd_8b(uint16_t a, uint16_t b);
uint16_t gadd_16b(uint16_t a, uint16_t b);
uint16_t gadd_ch_8b(uint16_t a, uint16_t b);
uint16_t gadd_ch_16b(uint16_t a, uint16_t b);
uint16_t gmult_8b(uint16_t a, uint16_t b);
uint16_t gmult_16b(uint16_t a, uint16_t b);

#ifdef __cplusplus
}
#endif
