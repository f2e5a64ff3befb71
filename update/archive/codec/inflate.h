// The library's resumable inflate (raw deflate decoding), shared by the one-shot and the
// stream decoder. The persistent state holds no pointers: the caller hands input and output
// windows to every run, so a byte copy of the state is a usable state.
//
// A run decodes until the data ends (kInflateDone), an error (kInflateFailed), the input runs
// out or the output is full. Bits are consumed only for whole elements: when the input ends
// inside a header or symbol the state and pending fields are kept, and the next run continues
// once more input is supplied. A dynamic block's table description is read in one go; when the
// input ends inside it the run returns with the position still at the block's tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orv_codec {

enum : uint32_t {
  kInflateHeader = 0,
  kInflateStoredHeader = 1,
  kInflateStored = 2,
  kInflateTables = 3,
  kInflateReady = 4,
  kInflateSymbol = 5,
  kInflateLiteral = 6,
  kInflateLengthExtra = 7,
  kInflateDistance = 8,
  kInflateCopy = 9,
  kInflateDone = 11,
  kInflateFailed = 12,
};

struct inflate_control {
  uint64_t bitbuf;       // pending input bits, least significant first
  uint32_t bitcnt;       // valid bits in bitbuf
  uint32_t machine;      // kInflate*
  uint32_t final;        // current block is the last
  uint32_t lit_bits;     // index bits of the literal/length table
  uint32_t dist_bits;    // index bits of the distance table
  uint32_t stored_left;  // bytes left in a stored block
  uint32_t length;       // pending match length
  uint32_t distance;     // pending match distance
  uint32_t literal;      // pending literal waiting for output space
};

struct inflate_tables {
  uint16_t lit[32768];  // {symbol << 4 | length}; 0 = no code
  uint16_t dist[32768];
};

// Windows of one run. Output before `out` back to `out_start` is history for matches.
struct inflate_io {
  const uint8_t* in;
  const uint8_t* in_end;
  uint8_t* out;
  uint8_t* out_start;
  uint8_t* out_end;
};

// Runs the decoder; advances io->in and io->out. Returns the machine state on return.
uint32_t inflate_run(inflate_control* ctl, inflate_tables* tab, inflate_io* io);

// Builds a single-level table for `count` code lengths; returns its index bits (0 for an
// empty code), or -1 when the lengths are over-subscribed or incomplete (a single one-bit
// code, and an empty code when `allow_empty`, are accepted).
int getDecoderTable(int count, const uint8_t* lengths, int table_limit, uint16_t* table,
                    bool allow_empty);

}  // namespace orv_codec
