// The identifier table of the codec library. Each row names one identifier's functions; a null
// entry is an operation that identifier does not offer. Rows are listed in the order
// identification tries them.
#include "update/archive/codec/codec_table.h"

#include "update/archive/codec/lz4_codec.h"
#include "update/archive/codec/lzfse_decode.h"
#include "update/archive/codec/lzfse_encode.h"
#include "update/archive/codec/lzfse_stream.h"
#include "update/archive/codec/lzma_codec.h"
#include "update/archive/codec/lzvn_decode.h"
#include "update/archive/codec/lzvn_encode.h"
#include "update/archive/codec/lzvn_stream.h"
#include "update/archive/codec/lzx_codec.h"
#include "update/archive/codec/zlib_codec.h"

namespace orv_codec {
namespace {

// Bit n stands for operation n, so this is 1 | 2 = 3. The LZFSE row adds bits 2, 3 and 4 and
// reaches 31; operation 5 has no bit in any row.
constexpr uint32_t kEncDec = (1u << stream_op_encode) | (1u << stream_op_decode);

// Adapts lz4_stream_init to the table's four-argument signature by dropping the identifier and the
// op data. Only the CODEC_ID_LZ4 row uses it, so the dropped identifier can have just one value; a
// second row sharing this adapter would lose the difference.
int lz4_init(compression_stream* s, uint32_t op, int32_t, void*) { return lz4_stream_init(s, op); }
// The same adapter for deflate, again used by a single row. The LZFSE rows need none, because
// lzfse_stream_init takes the identifier and so can serve both 0x801 and 0x881.
int zlib_init(compression_stream* s, uint32_t op, int32_t, void*) {
  return zlib_stream_init(s, op);
}

// Fields left out of a row keep the null or 0 defaults of codec_ops: LZFSE_SMALL, LZ4_RAW and LZX
// thus have stream_ops 0 and no stream functions. Designated initializers must follow the
// declaration order in codec_ops. LZFSE_HASH3 shares the decoder of 0x801 and differs only in
// encoding, while LZFSE_SMALL pairs its own decoder with its own scratch size; those two must
// change together. LZFSE_HASH3 also has no stream_identify, so identification cannot report it.
const codec_ops kRows[] = {
    {.id = CODEC_ID_LZFSE,
     .encode_scratch_size = lzfse_encode_scratch_size,
     .decode_scratch_size = lzfse_decode_scratch_size,
     .encode_buffer = lzfse_encode_buffer_801,
     .decode_buffer = lzfse_decode_buffer_801,
     .stream_ops = kEncDec | (1u << stream_op_collect_stats) | (1u << stream_op_encode_shared) |
                   (1u << stream_op_decode_shared),
     .stream_init = lzfse_stream_init,
     .stream_process = lzfse_stream_process,
     .stream_end = lzfse_stream_end,
     .stream_identify = lzfse_stream_identify_algorithm,
     .stream_state_size = lzfse_stream_get_state_size,
     .build_shared_dict = lzfse_build_shared_dict},
    {.id = CODEC_ID_LZFSE_HASH3,
     .encode_scratch_size = lzfse_encode_scratch_size,
     .decode_scratch_size = lzfse_decode_scratch_size,
     .encode_buffer = lzfse_encode_buffer_881,
     .decode_buffer = lzfse_decode_buffer_801,
     .stream_ops = kEncDec,
     .stream_init = lzfse_stream_init,
     .stream_process = lzfse_stream_process,
     .stream_end = lzfse_stream_end,
     .stream_state_size = lzfse_stream_get_state_size},
    {.id = CODEC_ID_LZFSE_SMALL,
     .encode_scratch_size = lzfse_encode_scratch_size,
     .decode_scratch_size = lzfse_small_blocks_decode_scratch_size,
     .encode_buffer = lzfse_encode_buffer_891,
     .decode_buffer = lzfse_decode_buffer_891},
    {.id = CODEC_ID_DEFLATE,
     .encode_scratch_size = zlib_encode_scratch_size,
     .decode_scratch_size = zlib_decode_scratch_size,
     .encode_buffer = zlib_encode_buffer,
     .decode_buffer = zlib_decode_buffer,
     .stream_ops = kEncDec,
     .stream_init = zlib_init,
     .stream_process = zlib_stream_process,
     .stream_end = zlib_stream_end,
     .stream_identify = zlib_stream_identify_algorithm,
     .stream_state_size = zlib_stream_get_state_size},
    {.id = CODEC_ID_LZMA,
     .encode_scratch_size = lzma_encode_scratch_size,
     .decode_scratch_size = lzma_decode_scratch_size,
     .encode_buffer = lzma_encode_buffer,
     .decode_buffer = lzma_decode_buffer,
     .stream_ops = kEncDec,
     .stream_init = lzma_stream_init,
     .stream_process = lzma_stream_process,
     .stream_end = lzma_stream_end,
     .stream_identify = lzma_stream_identify_algorithm},
    {.id = CODEC_ID_LZ4,
     .encode_scratch_size = lz4_encode_scratch_size,
     .decode_scratch_size = lz4_decode_scratch_size,
     .encode_buffer = lz4_encode_buffer,
     .decode_buffer = lz4_decode_buffer,
     .stream_ops = kEncDec,
     .stream_init = lz4_init,
     .stream_process = lz4_stream_process,
     .stream_end = lz4_stream_end,
     .stream_identify = lz4_stream_identify_algorithm,
     .stream_state_size = lz4_stream_get_state_size},
    {.id = CODEC_ID_LZ4_RAW,
     .encode_scratch_size = lz4_encode_scratch_size,
     .decode_scratch_size = lz4_decode_scratch_size,
     .encode_buffer = lz4raw_encode_buffer,
     .decode_buffer = lz4raw_decode_buffer},
    {.id = CODEC_ID_LZX,
     .decode_scratch_size = lzx_decode_scratch_size,
     .decode_buffer = lzx_decode_buffer},
    {.id = CODEC_ID_LZVN,
     .encode_scratch_size = lzvn_encode_scratch_size,
     .decode_scratch_size = lzvn_decode_scratch_size,
     .encode_buffer = lzvn_encode_buffer,
     .decode_buffer = lzvn_decode_buffer,
     .stream_ops = kEncDec,
     .stream_init = lzvn_stream_init,
     .stream_process = lzvn_stream_process,
     .stream_end = lzvn_stream_end,
     .stream_identify = lzvn_stream_identify_algorithm},
};

// Taken from the array itself, so a new row is counted without a second edit.
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

}  // namespace

// The result points into static constant storage: it stays valid for the whole run, may be shared
// between threads and must not be freed.
const codec_ops* codec_find(int32_t id) {
  // The first match wins, so a second row with the same identifier would never be reached through
  // this lookup.
  for (const codec_ops& row : kRows)
    if (row.id == id) return &row;
  // An identifier between two known ones, such as 0x102, ends here; callers must test for null
  // before using a row.
  return nullptr;
}

// `count` is written unconditionally and must not be null. It receives the number of rows, not
// bytes.
const codec_ops* codec_rows(size_t* count) {
  *count = kRowCount;
  // Callers walk the rows from index 0 to count - 1; moving a row changes which codec gets the
  // first try at identification.
  return kRows;
}

}  // namespace orv_codec
