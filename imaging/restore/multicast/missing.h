// Recovering stream data that passed by before the restore used it.
//
// The copy engine skips ranges the stream buffer could not supply in time and remembers
// them in 512-byte sectors of the restored image. CollectMissingRanges turns them into the
// byte ranges of the image file behind them: directly for a raw image (a --file target),
// otherwise by tracing the disk image's reads through the stream reader. It then decides
// whether to wait for the next pass over the stream (-1) or to fetch the bytes from the
// server (0). RetrieveMissingRanges fetches them in requests of at most "Max Retry" bytes;
// any failure ends the retrieval with its error, and nothing unfilled is ever served.
#pragma once

#include <stdint.h>

#include <vector>

#include "imaging/restore/multicast/client.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/medium.h"

namespace orv::blockcast::mcast {

class StreamReader;

// Above this much missing data the stream is waited for.
constexpr uint64_t kMaxFetchTotal = 64ull << 20;
// On a first attempt, data within this distance ahead of the stream is waited for.
constexpr uint64_t kFetchNearWindow = 157286400;
// The trace reads a skipped range in steps of at most this many sectors.
constexpr uint64_t kTraceStepSectors = 512;
// How far ahead of the physical tide the restore starts.
constexpr uint64_t kTideLead = 20ull << 20;
// Bound on the halving search over an image's data runs.
constexpr int kMaxTideSteps = 64;

struct MissingRange {
  uint64_t offset = 0, length = 0;
  std::vector<uint8_t> buffer;  // filled by the retrieval
  bool filled = false;
};

struct MissingRangeList {
  std::vector<MissingRange> entries;  // sorted by offset, non-overlapping
};

struct SkippedRange {
  uint64_t source_offset = 0, block_count = 0;  // sectors
};

// Adds [offset, offset + length), joining overlapping and touching entries.
void AddMissingRange(MissingRangeList* list, uint64_t offset, uint64_t length);

// 0 (list handed out: fetch it), -1 (wait for the stream) or an error number. `reader` is
// the stream reader of the opened image (unused with a --file target); `head` the stream
// buffer's head end.
int CollectMissingRanges(const StreamClient& client, bool file_target, StreamReader* reader,
                         const std::vector<SkippedRange>& skipped, media::Medium& source,
                         uint64_t head, MissingRangeList* out, bool first_attempt);

uint64_t MissingRangesTotal(const MissingRangeList& list);

// The pieces of the requests: batches of at most max_retry bytes, entries split across
// batches as needed.
struct RetryPiece {
  uint64_t offset = 0, length = 0;
};
std::vector<std::vector<RetryPiece>> PlanRetryBatches(const MissingRangeList& list,
                                                      uint64_t max_retry);

// Fetches [offset, offset + length) of the image file from the server into `out`.
using RetryFetch = int (*)(void* arg, uint64_t offset, uint64_t length, uint8_t* out);
// Fills every entry; 0 or the first error (the list is then left unfilled).
int RetrieveMissingRanges(uint64_t max_retry, RetryFetch fetch, void* arg, MissingRangeList* list);

// 0 when one filled entry holds the whole range (bytes copied), else 35.
int ReadRetryData(const MissingRangeList& list, uint64_t offset, size_t length, void* buffer);
// A fetch function over a list (for the stream reader's fetch mode or the read hook).
int ReadRetryDataHook(void* list, uint64_t offset, size_t length, void* buffer);

void FreeMissingRanges(MissingRangeList* list);

// The byte position in the restored image up to which the stream has delivered data, or 0.
// `image` is the disk image opened on `reader`; `head` the stream buffer's head end.
uint64_t ComputeHighVirtualTide(const StreamClient& client, bool file_target, StreamReader* reader,
                                diskimage::DiskImage* image, uint64_t head, bool complete);

}  // namespace orv::blockcast::mcast
