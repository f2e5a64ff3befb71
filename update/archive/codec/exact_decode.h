// One-shot decoding of data that must decode to exactly the destination's size or less, with
// nothing of the data left over: block formats whose blocks carry their raw size (the "pbz"
// blocks) decode with these, so that data running on past the block, or ending without its
// end, is an error rather than a destination silently filled.
//
// The interface's own one-shot calls fill a destination too small for the content and return
// its size; these return 0 instead. Identifiers: 0x100 (LZ4 in "bv4" framing), 0x205 (raw
// deflate), 0x801 (LZFSE in "bvx" framing) and 0x900 (LZVN); any other fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

// The bytes written when the data's end (its end marker, or the final deflate block) is
// reached within dst_size bytes of output and is the last of the src_size bytes; 0 for
// malformed or truncated data, data that decodes to more than dst_size bytes, bytes after the
// data's end, or an unknown codec.
size_t decode_buffer_exact(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           compression_codec_id codec);

}  // namespace orv_codec
