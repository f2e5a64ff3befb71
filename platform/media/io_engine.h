// The I/O engine: copies and checksums sector runs between media with a pool of threads.
//
// A job is a list of instructions, each naming a source and a target medium:
//   8  copy a run from source to target
//   9  copy a run and feed it to the job's checksum
//   10 write zeros over a run of the target (nothing is read)
//   4  read a run of the source and feed it to the checksum (nothing is written)
// Runs are cut into pieces of at most "Buffer Size" bytes; "Buffer Count" buffers are
// allocated once and shared by the worker threads ("Thread Count" 0 lets the engine choose:
// one thread per buffer, at most kMaxThreads). Pieces are read and written in parallel, but
// the checksum is fed strictly in instruction order, so the result is the digest of the
// checksummed runs one after the other: with a single type for the whole job, either the
// 32-bit block checksum (CRC-32 of zlib, returned as 4 big-endian bytes) or a digest of
// libcrypto (SHA-1, SHA-224, SHA-256, SHA-512).
//
// Progress: the callback runs on a worker thread (never two at once) with the job state
// (1 starting, 2 running, 5 finished) whenever the processed share grew by "Percent
// Threshold" percent or "Time Threshold" seconds passed, and once at the start and end.
// A non-zero answer stops the job, which then ends with that code. The first error of a
// read or write also stops it. Wait() returns the job's result once every thread is done.
//
// Bounds: buffer size 512 bytes .. kMaxBufferSize, a multiple of 512; buffer count
// 1 .. kMaxBuffers; otherwise setup refuses with ORV_EINVAL and allocates nothing.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/media/medium.h"

namespace orv::media {

enum InstructionCode : int32_t {
  kInstrReadChecksum = 4,
  kInstrCopy = 8,
  kInstrCopyChecksum = 9,
  kInstrZero = 10,
};

enum ChecksumType : int32_t {
  kChecksumNone = 0,
  kChecksumBlock = 1,
  kChecksumSHA1 = 4,
  kChecksumSHA224 = 5,
  kChecksumSHA256 = 6,
  kChecksumSHA512 = 8,
};
const char* ChecksumTypeName(int32_t type);  // "block", "SHA-1", ..., "unknown"

constexpr uint64_t kMaxBufferSize = 64ull << 20;
constexpr uint32_t kMaxBuffers = 64;
constexpr uint32_t kMaxThreads = 8;

struct CopyInstruction {
  int32_t code = kInstrCopy;
  uint64_t source_offset = 0;
  MediumRef source;
  uint64_t target_offset = 0;
  MediumRef target;
  uint64_t block_count = 0;
  int32_t checksum_type = kChecksumNone;
};

struct JobSetup {
  uint64_t buffer_size = 1 << 20;
  uint32_t buffer_count = 8;
  uint32_t thread_count = 0;
  double percent_threshold = 2;
  double time_threshold = 1;
  std::vector<CopyInstruction> instructions;
  // "Allow Skips": sectors whose source data is not there yet (reads answering ORV_EAGAIN)
  // are skipped instead of failing the job. Each piece is read with the source's
  // read_available, so only the missing runs are skipped and the rest of the piece is
  // copied; the piece counts as processed, its missing sectors are added to "Total Skip
  // Size" and handed back as skip instructions. A job with skipped checksummed pieces has
  // no checksum.
  bool allow_skips = false;
};

enum JobState : uint32_t { kJobStarting = 1, kJobRunning = 2, kJobFinished = 5 };

struct JobInfo {
  uint32_t state = 0;
  uint64_t processed = 0;         // sectors
  uint64_t total = 0;             // sectors
  uint64_t total_skip_size = 0;   // sectors
  std::vector<uint8_t> checksum;  // set once the job finished successfully
  // "Skip Instructions": the skipped pieces as instructions, in source order, touching
  // pieces of one instruction joined (set once the job finished).
  std::vector<CopyInstruction> skip_instructions;
};

class IOJob;
using JobProgressCallback = std::function<int(IOJob& job, uint32_t state)>;

class IOJob {
 public:
  virtual ~IOJob() = default;
  virtual int Initiate() = 0;
  virtual int Wait() = 0;
  virtual JobInfo CopyInfo() = 0;
};

int IOJobSetup(JobSetup setup, JobProgressCallback callback, std::unique_ptr<IOJob>* out);

// A running checksum of the given type (used by the engine and by image makers, so both
// produce the same values).
class Checksummer {
 public:
  explicit Checksummer(int32_t type);
  ~Checksummer();
  Checksummer(const Checksummer&) = delete;
  Checksummer& operator=(const Checksummer&) = delete;
  bool ok() const { return ok_; }
  void Update(const void* data, size_t len);
  std::vector<uint8_t> Final();

 private:
  int32_t type_;
  bool ok_ = false;
  uint32_t crc_ = 0;
  void* ctx_ = nullptr;
};

// The block checksum continued over more data (state = an earlier result).
uint32_t XwBlockChecksum(uint32_t state, const void* data, size_t len);

}  // namespace orv::media
