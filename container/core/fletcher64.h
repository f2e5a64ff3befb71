// The Fletcher-64 checksum that protects every object with a header.
//
// fletcher64 runs two sums over little-endian 32-bit words (trailing bytes that do not
// make a whole word are ignored), modulo 2^32 - 1: sum1 += w, sum2 += sum1. The initial
// value carries sum1 in its low 32 bits and sum2 in its high 32 bits; the result has the
// same layout, each sum reduced into [0, 2^32 - 2] (with no whole word, the initial value
// comes back unchanged).
//
// An object's o_cksum holds the two check words c1 (bytes 0-3) and c2 (bytes 4-7) computed
// over bytes 8 to the end, such that running fletcher64 over bytes 8 to the end and then
// over bytes 0-7 ends in 0. A mismatch is corruption: 92 (EILSEQ), never EIO.
//
// The counted variants that take an object handle or a container (obj_checksum_verify,
// obj_checksum_set, nx_checksum_set_phys) live with the object cache.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Running sums over byte_len / 4 words of data, starting from init.
uint64_t fletcher64(const void* data, size_t byte_len, uint64_t init);

// Fletcher-64 over data, then continued over the 8 bytes at cksum; 0 means they match.
uint64_t fletcher64_verify(const void* cksum, const void* data, size_t data_len, uint64_t init);

// Computes the check words over data (callers pass obj_buf + 8 and physical size - 8,
// init 0) and stores them into the o_cksum field at the start of obj_buf.
void obj_checksum_set_phys(void* obj_buf, const void* data, size_t data_len, uint64_t init);

// 0 when o_cksum matches bytes 8 .. size - 1 of obj_buf; otherwise logs at error level
// "failed: cksum 0x%016llx, oid 0x%llx, type 0x%x/0x%x, size %d\n" and returns 92.
// A size below 8 is reported the same way (nothing to check against).
int obj_checksum_verify_phys(const void* obj_buf, uint32_t size);

// Checksum tolerance, process-wide and off by default, for a diagnostic reader of damaged
// containers (the metadata harvester sets it at start): while on, a mismatch is logged and
// counted as before and the object is used (both checks above answer 0).
void obj_checksum_set_tolerant(int on);
int obj_checksum_tolerant(void);

#ifdef __cplusplus
}
#endif
