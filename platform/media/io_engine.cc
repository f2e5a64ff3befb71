/*
 * Runs copy, zero and checksum instructions as numbered pieces shared out among a pool of threads.
 * IOJobSetup checks the bounds and Job::Prepare gives each instruction its range of piece numbers;
 * after Initiate the workers claim numbers from one counter, read and write in parallel, then take
 * turns feeding the single Checksummer. The last worker to stop settles the checksum and the skip
 * list, and Wait joins the threads before returning the first error. Report may take mu_ while it
 * holds cb_mu_, so code that holds mu_ must not call Report.
 */
#include "platform/media/io_engine.h"

#include <openssl/evp.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"

namespace orv::media {

const char* ChecksumTypeName(int32_t type) {
  switch (type) {
    case kChecksumBlock:
      return "block";
    case kChecksumSHA1:
      return "SHA-1";
    case kChecksumSHA224:
      return "SHA-224";
    case kChecksumSHA256:
      return "SHA-256";
    case kChecksumSHA512:
      return "SHA-512";
    default:
      return "unknown";
  }
}

// zlib's crc32 takes its length as a uInt, so long data goes in steps of 1 GiB: 2.5 GiB makes
// three calls. With len 0 the state comes back unchanged.
uint32_t XwBlockChecksum(uint32_t state, const void* data, size_t len) {
  uLong c = state;
  const Bytef* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    uInt n = len > 0x40000000u ? 0x40000000u : uInt(len);
    c = crc32(c, p, n);
    p += n;
    len -= n;
  }
  return uint32_t(c);
}

// An unknown type, kChecksumNone included, or a failed digest setup leaves ok_ false; Update then
// does nothing and Final returns an empty vector.
Checksummer::Checksummer(int32_t type) : type_(type) {
  const EVP_MD* md = nullptr;
  switch (type) {
    case kChecksumBlock:
      ok_ = true;
      return;
    case kChecksumSHA1:
      md = EVP_sha1();
      break;
    case kChecksumSHA224:
      md = EVP_sha224();
      break;
    case kChecksumSHA256:
      md = EVP_sha256();
      break;
    case kChecksumSHA512:
      md = EVP_sha512();
      break;
    default:
      return;
  }
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, md, nullptr) == 1) {
    ctx_ = c;
    ok_ = true;
  } else {
    EVP_MD_CTX_free(c);
  }
}

Checksummer::~Checksummer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Checksummer::Update(const void* data, size_t len) {
  if (!ok_) return;
  if (type_ == kChecksumBlock) {
    crc_ = XwBlockChecksum(crc_, data, len);
  } else {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
  }
}

// The CRC goes out most significant byte first: 0x12345678 becomes 12 34 56 78. Call this once per
// digest, since EVP_DigestFinal_ex ends the context's run.
std::vector<uint8_t> Checksummer::Final() {
  if (!ok_) return {};
  if (type_ == kChecksumBlock)
    return {uint8_t(crc_ >> 24), uint8_t(crc_ >> 16), uint8_t(crc_ >> 8), uint8_t(crc_)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return std::vector<uint8_t>(md, md + n);
}

namespace {

struct Piece {
  size_t instr;
  uint64_t offset;  // within the instruction, sectors
  uint64_t count;
  int64_t csum_seq;  // position in the checksum order, -1 when not checksummed
};

class Job : public IOJob {
 public:
  Job(JobSetup s, JobProgressCallback cb) : setup_(std::move(s)), cb_(std::move(cb)) {}
  // Joins the workers while the members they use still exist; destroying a joinable std::thread
  // would terminate the process.
  ~Job() override { Wait(); }

  // Fills the piece tables before any thread exists, so without locking. With 64 sectors per
  // piece, a checksummed run of 1000, a zero run of 500 and a checksummed run of 2596 take 16, 8
  // and 41 pieces: first_piece_ is {0, 16, 24}, first_seq_ {0, -1, 16}.
  int Prepare() {
    uint64_t per = setup_.buffer_size / kSectorSize;
    int32_t type = kChecksumNone;
    int64_t seq = 0;
    for (size_t i = 0; i < setup_.instructions.size(); i++) {
      const CopyInstruction& in = setup_.instructions[i];
      bool reads =
          in.code == kInstrCopy || in.code == kInstrCopyChecksum || in.code == kInstrReadChecksum;
      bool writes = in.code != kInstrReadChecksum;
      bool sums = in.code == kInstrCopyChecksum || in.code == kInstrReadChecksum;
      if (in.code != kInstrCopy && in.code != kInstrCopyChecksum && in.code != kInstrZero &&
          in.code != kInstrReadChecksum)
        return ORV_EINVAL;
      if ((reads && !in.source) || (writes && !in.target)) return ORV_EINVAL;
      // Comparing the length with what is left after the offset avoids a sum that could wrap
      // around.
      if (reads && (in.source_offset > in.source->sector_count() ||
                    in.block_count > in.source->sector_count() - in.source_offset))
        return ORV_ENXIO;
      if (writes && (in.target_offset > in.target->sector_count() ||
                     in.block_count > in.target->sector_count() - in.target_offset))
        return ORV_ENXIO;
      if (sums) {
        if (in.checksum_type == kChecksumNone) return ORV_EINVAL;
        if (type == kChecksumNone) type = in.checksum_type;
        if (in.checksum_type != type) return ORV_EINVAL;  // one checksum per job
      }
      // Pieces are numbered, not listed: a huge run allocates nothing.
      uint64_t count = (in.block_count + per - 1) / per;
      first_piece_.push_back(piece_count_);
      first_seq_.push_back(sums ? seq : -1);
      piece_count_ += count;
      if (sums) seq += int64_t(count);
      total_ += in.block_count;
    }
    if (type != kChecksumNone) {
      sum_ = std::make_unique<Checksummer>(type);
      if (!sum_->ok()) return ORV_EINVAL;
    }
    uint32_t threads = setup_.thread_count ? setup_.thread_count : setup_.buffer_count;
    threads_ = std::max<uint32_t>(1, std::min({threads, setup_.buffer_count, kMaxThreads}));
    return ORV_OK;
  }

  int Initiate() override {
    if (started_) return ORV_EALREADY;
    started_ = true;
    start_time_ = std::chrono::steady_clock::now();
    last_report_time_ = start_time_;
    state_ = kJobStarting;
    Report(true);
    state_ = kJobRunning;
    // Set in full before the first thread starts; counted up one by one, it could drop to zero and
    // run Finish while workers are still being created.
    running_ = threads_;
    for (uint32_t t = 0; t < threads_; t++)
      workers_.emplace_back([this] {
        Work();
        if (running_.fetch_sub(1) == 1) Finish();
      });
    return ORV_OK;
  }

  // Once the workers are joined, error_ needs no lock. A callback on a worker thread must not call
  // this, as that thread would join itself.
  int Wait() override {
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
    return error_;
  }

  // Takes mu_, so a progress callback can call it because Report does not hold mu_ meanwhile.
  JobInfo CopyInfo() override {
    JobInfo info;
    info.state = state_;
    info.processed = processed_;
    info.total = total_;
    info.total_skip_size = skipped_;
    std::lock_guard<std::mutex> l(mu_);
    if (state_ == kJobFinished) {
      info.checksum = checksum_;
      info.skip_instructions = skips_;
    }
    return info;
  }

 private:
  // Runs on the last worker to stop: the job's result is final from here on.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (error_ == ORV_OK && sum_ && !sum_skipped_) checksum_ = sum_->Final();
      // Workers add holes in the order they finish, and joining neighbours needs them sorted. With
      // pieces of 256 sectors, holes at 200..255 and 256..299 of one instruction become one entry
      // of 100 sectors.
      std::sort(skip_pieces_.begin(), skip_pieces_.end(), [](const Piece& a, const Piece& b) {
        return a.instr != b.instr ? a.instr < b.instr : a.offset < b.offset;
      });
      for (const Piece& p : skip_pieces_) {
        const CopyInstruction& in = setup_.instructions[p.instr];
        if (!skips_.empty() && skip_instr_.back() == p.instr &&
            skips_.back().source_offset + skips_.back().block_count ==
                in.source_offset + p.offset) {
          skips_.back().block_count += p.count;
          continue;
        }
        CopyInstruction s = in;
        s.source_offset = in.source_offset + p.offset;
        s.target_offset = in.target_offset + p.offset;
        s.block_count = p.count;
        skips_.push_back(s);
        skip_instr_.push_back(p.instr);
      }
    }
    // Set after the results are stored, because CopyInfo hands them out once it sees this state.
    state_ = kJobFinished;
    Report(true);
  }

  // Later errors are dropped, so the first one stands. The wake-up reaches workers waiting for a
  // checksum turn that a failed piece will not pass on.
  void Fail(int rc) {
    std::lock_guard<std::mutex> l(mu_);
    if (error_ == ORV_OK) error_ = rc;
    stop_ = true;
    cv_.notify_all();
  }

  void Report(bool force) {
    if (!cb_) return;
    std::lock_guard<std::mutex> l(cb_mu_);
    auto now = std::chrono::steady_clock::now();
    double pct = total_ ? double(processed_) * 100.0 / double(total_) : 100.0;
    double secs = std::chrono::duration<double>(now - last_report_time_).count();
    // Stays silent only while both thresholds are unmet: with 2 percent and 1 second, a gain of
    // 1.5 percent is reported after 1.2 seconds but not after 0.4.
    if (!force && pct - last_report_pct_ < setup_.percent_threshold && secs < setup_.time_threshold)
      return;
    last_report_pct_ = pct;
    last_report_time_ = now;
    int rc = cb_(*this, state_);
    if (rc != ORV_OK) Fail(rc);
  }

  void Work() {
    std::vector<uint8_t> buf(setup_.buffer_size);
    for (;;) {
      // Numbers are claimed in rising order, so each earlier checksum turn already belongs to a
      // worker that will either take it or leave with stop_ set. This keeps the waits below from
      // hanging.
      uint64_t idx = next_.fetch_add(1);
      if (idx >= piece_count_) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
      }
      const Piece p = PieceAt(idx);
      const CopyInstruction& in = setup_.instructions[p.instr];
      int rc = ORV_OK;
      std::vector<Piece> holes;
      if (in.code == kInstrZero) {
        memset(buf.data(), 0, p.count * kSectorSize);
      } else if (setup_.allow_skips) {
        // Only what is missing is skipped: the rest of the piece is copied now.
        std::vector<SectorRun> missing;
        rc = in.source->read_available(in.source_offset + p.offset, p.count, buf.data(), &missing);
        // Missing runs come in source sectors, while holes count from the instruction's start:
        // sector 600 of a run starting at 512 becomes offset 88.
        for (const SectorRun& r : missing)
          holes.push_back({p.instr, r.first - in.source_offset, r.count, p.csum_seq});
        if (rc == ORV_OK && !holes.empty() && in.code != kInstrReadChecksum)
          rc = WriteAround(in, p, buf.data(), holes);
        if (rc != ORV_OK) {
          Fail(rc);
          return;
        }
      } else {
        rc = in.source->read(in.source_offset + p.offset, p.count, buf.data());
      }
      if (!holes.empty()) {
        uint64_t missing = 0;
        {
          std::unique_lock<std::mutex> l(mu_);
          for (const Piece& h : holes) {
            skip_pieces_.push_back(h);
            missing += h.count;
          }
          // A piece with holes still uses up its turn, or workers with later turns would wait for
          // ever. Its bytes are not fed, and sum_skipped_ makes Finish leave the checksum empty.
          if (p.csum_seq >= 0) {
            cv_.wait(l, [&] { return stop_ || next_sum_ == p.csum_seq; });
            if (stop_) return;
            sum_skipped_ = true;
            next_sum_++;
            cv_.notify_all();
          }
        }
        skipped_ += missing;
        processed_ += p.count;
        Report(false);
        continue;
      }
      if (rc == ORV_OK && in.code != kInstrReadChecksum)
        rc = in.target->write(in.target_offset + p.offset, p.count, buf.data());
      if (rc != ORV_OK) {
        Fail(rc);
        return;
      }
      if (p.csum_seq >= 0) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || next_sum_ == p.csum_seq; });
        if (stop_) return;
        sum_->Update(buf.data(), p.count * kSectorSize);
        next_sum_++;
        cv_.notify_all();
      }
      processed_ += p.count;
      Report(false);
    }
  }

  // Writes the parts of piece p that are not holes.
  int WriteAround(const CopyInstruction& in, const Piece& p, const uint8_t* buf,
                  const std::vector<Piece>& holes) {
    // Holes must be in ascending order. A piece of 256 sectors with a hole at 100..129 is written
    // as 0..99 and 130..255; a hole at the very start makes the first put a no-op.
    uint64_t at = p.offset;
    auto put = [&](uint64_t to) {
      if (to <= at) return int(ORV_OK);
      return in.target->write(in.target_offset + at, to - at, buf + (at - p.offset) * kSectorSize);
    };
    for (const Piece& h : holes) {
      int rc = put(h.offset);
      if (rc != ORV_OK) return rc;
      at = h.offset + h.count;
    }
    return put(p.offset + p.count);
  }

  JobSetup setup_;
  JobProgressCallback cb_;
  // Finds the last instruction whose first number is not above idx, which must be below
  // piece_count_. With first_piece_ {0, 16, 24} and 64 sectors per piece, number 15 is instruction
  // 0 at offset 960, cut to 40 sectors if the run has 1000.
  Piece PieceAt(uint64_t idx) const {
    size_t i = size_t(std::upper_bound(first_piece_.begin(), first_piece_.end(), idx) -
                      first_piece_.begin()) -
               1;
    // Instructions without pieces share their successor's first number: take the last.
    uint64_t per = setup_.buffer_size / kSectorSize;
    uint64_t k = idx - first_piece_[i];
    const CopyInstruction& in = setup_.instructions[i];
    uint64_t off = k * per;
    return {i, off, std::min(per, in.block_count - off),
            first_seq_[i] < 0 ? -1 : first_seq_[i] + int64_t(k)};
  }
  std::vector<uint64_t> first_piece_;
  std::vector<int64_t> first_seq_;
  uint64_t piece_count_ = 0;
  std::unique_ptr<Checksummer> sum_;
  std::vector<uint8_t> checksum_;
  std::vector<std::thread> workers_;
  uint32_t threads_ = 1;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> processed_{0};
  uint64_t total_ = 0;
  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> running_{0};
  // While workers run, guards the checksum turn, the skip lists, the results, stop_ and error_;
  // cv_ signals a new next_sum_ or stop_.
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_sum_ = 0;
  std::atomic<uint64_t> skipped_{0};
  std::vector<Piece> skip_pieces_;
  std::vector<CopyInstruction> skips_;
  std::vector<size_t> skip_instr_;
  bool sum_skipped_ = false;
  bool stop_ = false;
  int error_ = ORV_OK;
  bool started_ = false;
  std::mutex cb_mu_;
  double last_report_pct_ = 0;
  std::chrono::steady_clock::time_point start_time_, last_report_time_;
};

}  // namespace

int IOJobSetup(JobSetup setup, JobProgressCallback callback, std::unique_ptr<IOJob>* out) {
  if (!out) return ORV_EINVAL;
  // Leaves the caller with null on failure. A job already held here is destroyed first, which
  // waits for its workers.
  out->reset();
  if (setup.buffer_size < kSectorSize || setup.buffer_size > kMaxBufferSize ||
      setup.buffer_size % kSectorSize != 0 || setup.buffer_count == 0 ||
      setup.buffer_count > kMaxBuffers)
    return ORV_EINVAL;
  auto job = std::make_unique<Job>(std::move(setup), std::move(callback));
  int rc = job->Prepare();
  if (rc != ORV_OK) return rc;
  *out = std::move(job);
  return ORV_OK;
}

}  // namespace orv::media
