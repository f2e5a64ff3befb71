// ILZMAMemStream: a read-only stream over bytes in memory holding a "pbzx" container or one
// xz (or legacy LZMA) stream.
//
// "pbzx" (big-endian): "pbzx", a u64 not interpreted, then blocks to the end of the range,
// each a u64 raw size, a u64 payload size and the payload: the bytes themselves when the two
// sizes are equal, else one xz/LZMA stream. A range not starting with "pbzx" is one xz/LZMA
// stream. create returns null for a range under 6 bytes (under 12 for "pbzx") or when the
// decoder cannot start. ILZMAMemStreamRead is an IStreamReadProc; failures ("invalid block
// header", "block payload size invalid", "lzma_auto_decoder", "lzma_code", and
// "truncated compressed block" for a compressed block whose payload ends before its stream
// does, or that has bytes after its stream's end) return -1 and the stream should be
// destroyed. A decoding step never repeats without progress.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ILZMAMemStream ILZMAMemStream;

ILZMAMemStream* createILZMAMemStream(const void* address, uint64_t size);
int64_t ILZMAMemStreamRead(void* stream, void* buf, uint64_t count);
void destroyILZMAMemStream(ILZMAMemStream* stream);

#ifdef __cplusplus
}
#endif
