// LZMA identifier: every operation fails (see lzma_codec.h).
#include "update/archive/codec/lzma_codec.h"

namespace orv_codec {

// Constant stubs that read none of their arguments, so null pointers and any call order give the
// same results; the scratch sizes of 0 match buffer functions that ignore their scratch pointer.
size_t lzma_encode_scratch_size() { return 0; }
size_t lzma_decode_scratch_size() { return 0; }
size_t lzma_encode_buffer(uint8_t*, size_t, const uint8_t*, size_t, void*) { return 0; }
size_t lzma_decode_buffer(uint8_t*, size_t, const uint8_t*, size_t, void*) { return 0; }
int lzma_stream_init(compression_stream*, uint32_t, int32_t, void*) { return -1; }
int lzma_stream_process(compression_stream*, int) { return -1; }
int lzma_stream_end(compression_stream*) { return -1; }
int lzma_stream_identify_algorithm(const uint8_t*) { return 0; }

}  // namespace orv_codec
