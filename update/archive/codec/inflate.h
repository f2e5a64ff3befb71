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

// Decode tables of the current block, two levels each: a first level indexed by the next
// lit_bits (at most 11) or dist_bits (at most 10) input bits, and second-level tables after it
// for the longer codes. An entry (32 bits) hands back everything a symbol needs:
//   bits 0-4   bits the element takes at this level: its code bits and the extra bits that
//              follow (length or distance); 0 for a second-level table
//   bits 5-7   clear
//   bits 8-11  kind: kInflateEntryLiteral, kInflateEntryEnd, kInflateEntrySub,
//              kInflateEntryBad (a code for a symbol deflate does not use); 0 length/distance
//   bits 12-15 code bits used at this level (0: no code has these bits, and the entry is
//              kInflateEntryBad), or a second-level table's index bits
//   bits 16-31 the literal byte, the length or distance base, or the second-level table's start
// Each first-level code is stored once and the table doubled up to its length, and the second
// levels are filled per code, so a table is built in time proportional to its first level plus
// the code count. Indices only, no pointers: a byte copy of the tables is usable.
enum : uint32_t {
  kInflateEntryLiteral = 0x100,
  kInflateEntryEnd = 0x200,
  kInflateEntrySub = 0x400,
  kInflateEntryBad = 0x800,
};
constexpr uint32_t kInflateLitRootBits = 11;
constexpr uint32_t kInflateDistRootBits = 10;
struct inflate_tables {
  // 288 codes of up to 15 bits: at most 288 second-level tables of at most 16 entries.
  uint32_t lit[(1u << kInflateLitRootBits) + 288 * 16];
  // 32 codes of up to 15 bits: at most 32 second-level tables of at most 32 entries.
  uint32_t dist[(1u << kInflateDistRootBits) + 32 * 32];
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
// Where the processor has BMI2 a build of the same code using it runs;
// inflate_run_generic is the build without it (the tests compare both).
uint32_t inflate_run(inflate_control* ctl, inflate_tables* tab, inflate_io* io);
uint32_t inflate_run_generic(inflate_control* ctl, inflate_tables* tab, inflate_io* io);

// Builds a single-level table for `count` code lengths; returns its index bits (0 for an
// empty code), or -1 when the lengths are over-subscribed or incomplete (a single one-bit
// code, and an empty code when `allow_empty`, are accepted).
int getDecoderTable(int count, const uint8_t* lengths, int table_limit, uint16_t* table,
                    bool allow_empty);

}  // namespace orv_codec
