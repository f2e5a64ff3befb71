/*
 * Works out which bytes of the image file a restore still lacks, fetches them, and serves them
 * back to later reads. CollectMissingRanges turns skipped sectors into byte ranges, either by
 * arithmetic or by reading the source through a StreamReader whose fetch function records each
 * request and refuses it. AddMissingRange keeps the list sorted and merged, and the later steps
 * build on that. RetrieveMissingRanges must succeed before ReadRetryData can answer from the list.
 * ComputeHighVirtualTide does not use the list: it maps the stream's position to a byte position
 * in the restored image.
 */
#include "imaging/restore/multicast/missing.h"

#include <string.h>

#include <new>

#include "imaging/restore/context.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast/stream_media.h"
#include "platform/base/errors.h"

namespace orv::blockcast::mcast {
namespace {

// What the trace of one skipped step saw.
struct Collector {
  // False while a whole step is read and the first request sets start; true while single sectors
  // are probed for the end.
  bool range_open = false;
  bool fetched = false;
  uint64_t start = 0, end = 0;
};

// Supplies no data: it notes the request and answers ORV_EAGAIN, so only the location is learned.
// In the first phase the first request alone counts, hence the fetched test; in the second each
// request overwrites end, so the last one stands.
int CollectFetch(void* arg, uint64_t offset, size_t length, void*) {
  Collector* c = static_cast<Collector*>(arg);
  if (!c->range_open) {
    if (!c->fetched) c->start = offset;
  } else {
    c->end = offset + length;
  }
  c->fetched = true;
  return ORV_EAGAIN;
}

// Puts the reader's mode back on every way out of the scope, early returns included.
struct ModeRestore {
  StreamReader* r;
  int mode;
  ~ModeRestore() { r->SetMode(mode); }
};

// The image-file range behind sectors [s, s + n) of `m`, read in trace mode: 0 and the
// marks set, or the read's error (each read must answer 35).
int TraceRange(StreamReader* r, media::Medium& m, uint64_t s, uint64_t n, uint64_t* lo,
               uint64_t* hi) {
  std::vector<uint8_t> buf(512);
  // Marks left by earlier reads are taken and dropped, so that the pair taken below describes this
  // range.
  r->TakeLowMark();
  r->TakeHighMark();
  int rc = m.read(s, 1, buf.data());
  // A read that succeeds was not stopped by the trace, so its marks cannot be relied on and it is
  // reported as 22.
  if (rc != 35) return rc == 0 ? 22 : rc;
  rc = m.read(s + n - 1, 1, buf.data());
  if (rc != 35) return rc == 0 ? 22 : rc;
  *lo = r->TakeLowMark();
  *hi = r->TakeHighMark();
  return 0;
}

}  // namespace

void AddMissingRange(MissingRangeList* list, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  auto& v = list->entries;
  uint64_t a = offset, b = offset + length;
  // The comparison is strict, so an entry ending exactly at the new start still joins: with [0,
  // 512) in the list, adding [512, 1024) leaves the single entry [0, 1024).
  auto it = v.begin();
  while (it != v.end() && it->offset + it->length < a) ++it;
  auto first = it;
  while (it != v.end() && it->offset <= b) {
    a = std::min(a, it->offset);
    b = std::max(b, it->offset + it->length);
    ++it;
  }
  it = v.erase(first, it);
  // The joined entry has no buffer and is unfilled even when it absorbed filled ones, so all
  // ranges have to be added before the retrieval.
  MissingRange r;
  r.offset = a;
  r.length = b - a;
  v.insert(it, std::move(r));
}

uint64_t MissingRangesTotal(const MissingRangeList& list) {
  uint64_t t = 0;
  for (const auto& e : list.entries) t += e.length;
  return t;
}

void FreeMissingRanges(MissingRangeList* list) { list->entries.clear(); }

int CollectMissingRanges(const StreamClient& client, bool file_target, StreamReader* reader,
                         const std::vector<SkippedRange>& skipped, media::Medium& source,
                         uint64_t head, MissingRangeList* out, bool first_attempt) {
  FreeMissingRanges(out);
  uint64_t size = client.payload.size;
  if (file_target) {
    for (const SkippedRange& s : skipped) {
      // Compared in sectors first, so the multiplication below cannot overflow for an offset far
      // past the image.
      if (s.source_offset > size / 512) continue;
      uint64_t a = s.source_offset * 512;
      if (a >= size) continue;
      // Clips the last partial sector: with a size of 1000, skipping sector 1 gives [512, 1000),
      // 488 bytes.
      uint64_t b = std::min(size, (s.source_offset + s.block_count) * 512);
      AddMissingRange(out, a, b - a);
    }
  } else {
    if (!reader) return ORV_EINVAL;
    Collector col;
    ModeRestore restore{reader, reader->mode()};
    reader->SetFetchFunction(CollectFetch, &col);
    reader->SetMode(kModeFetch);
    std::vector<uint8_t> buf;
    try {
      buf.resize(kTraceStepSectors * 512);
    } catch (const std::bad_alloc&) {
      return ORV_ENOMEM;
    }
    int rc = 0;
    for (const SkippedRange& s : skipped) {
      for (uint64_t done = 0; done < s.block_count && rc == 0;) {
        uint64_t step = std::min(kTraceStepSectors, s.block_count - done);
        uint64_t at = s.source_offset + done;
        done += step;
        col = Collector();
        int r = source.read(at, step, buf.data());
        if (r == 0 && !col.fetched) continue;  // nothing of the image file behind it
        // What remains must be a refusal caused by the collector. A success despite a request, or
        // a 35 without one, is inconsistent and becomes 22; other errors pass through.
        if (r != 35 || !col.fetched) {
          rc = r == 0 || r == 35 ? 22 : r;
          break;
        }
        col.range_open = true;
        bool found = false;
        // Walks back from the last sector of the step until one makes a request; that request's
        // end closes the range. Sectors that read fine without a request have no image bytes
        // behind them and are passed over.
        for (uint64_t k = step; k-- > 0;) {
          col.fetched = false;
          r = source.read(at + k, 1, buf.data());
          if (col.fetched) {
            if (r == 0) {
              rc = 22;
            } else if (r != 35) {
              rc = r;
            }
            found = true;
            break;
          }
          if (r != 0) {
            rc = r == 35 ? 22 : r;
            break;
          }
        }
        if (rc != 0) break;
        if (!found || col.end <= col.start) {
          rc = 22;
          break;
        }
        AddMissingRange(out, col.start, col.end - col.start);
      }
      if (rc != 0) break;
    }
    reader->SetFetchFunction(nullptr, nullptr);
    if (rc != 0) {
      FreeMissingRanges(out);
      return rc;
    }
  }
  uint64_t total = MissingRangesTotal(*out);
  if (g_debug) printf("Missing a total of %lld bytes from the stream\n", (long long)total);
  // Too much to fetch: the list is emptied and the caller waits for the stream, on a first attempt
  // or a later one.
  if (total > kMaxFetchTotal) {
    FreeMissingRanges(out);
    return -1;
  }
  if (!first_attempt) return 0;
  // An image no larger than the window is within reach as a whole, so the first attempt waits
  // without looking at the entries.
  if (size > kFetchNearWindow) {
    for (const auto& e : out->entries) {
      // Distance from the head to the entry's start, wrapping into the next pass; adding size
      // first keeps the unsigned subtraction from going below zero. With size 200000000 and head
      // 190000000, an entry at 10000000 is 20000000 ahead and waits, while one at 180000000 is
      // 190000000 ahead and makes the whole list be fetched.
      uint64_t ahead = (e.offset % size + size - head % size) % size;
      if (ahead > kFetchNearWindow) return 0;
    }
  }
  if (g_debug) printf("All missing data is within %lld bytes\n", (long long)kFetchNearWindow);
  FreeMissingRanges(out);
  return -1;
}

// Fills each batch to the limit before starting the next. With max_retry 1000 and entries of 600
// bytes at 0 and 900 at 2000, the first batch is {0, 600}, {2000, 400} and the second {2400, 500}.
std::vector<std::vector<RetryPiece>> PlanRetryBatches(const MissingRangeList& list,
                                                      uint64_t max_retry) {
  std::vector<std::vector<RetryPiece>> batches;
  if (max_retry == 0) return batches;
  std::vector<RetryPiece> cur;
  uint64_t room = max_retry;
  for (const auto& e : list.entries) {
    for (uint64_t done = 0; done < e.length;) {
      uint64_t n = std::min(room, e.length - done);
      cur.push_back({e.offset + done, n});
      done += n;
      room -= n;
      if (room == 0) {
        batches.push_back(std::move(cur));
        cur.clear();
        room = max_retry;
      }
    }
  }
  if (!cur.empty()) batches.push_back(std::move(cur));
  return batches;
}

int RetrieveMissingRanges(uint64_t max_retry, RetryFetch fetch, void* arg, MissingRangeList* list) {
  if (max_retry == 0 || !fetch) return ORV_EINVAL;
  // All buffers are allocated before the first fetch, so running out of memory costs no requests.
  for (auto& e : list->entries) {
    try {
      e.buffer.assign(e.length, 0);
    } catch (const std::bad_alloc&) {
      return ORV_ENOMEM;
    }
    e.filled = false;
  }
  for (const auto& batch : PlanRetryBatches(*list, max_retry)) {
    for (const RetryPiece& p : batch) {
      // The entry holding this piece (pieces never straddle entries).
      MissingRange* e = nullptr;
      for (auto& x : list->entries)
        if (x.offset <= p.offset && p.offset + p.length <= x.offset + x.length) e = &x;
      if (!e) return ORV_EINVAL;
      int rc = fetch(arg, p.offset, p.length, e->buffer.data() + (p.offset - e->offset));
      if (rc != 0) {
        // All or nothing: one failed piece leaves even completed entries unfilled, and
        // ReadRetryData skips those.
        for (auto& x : list->entries) x.filled = false;
        return rc;
      }
    }
  }
  for (auto& e : list->entries) e.filled = true;
  return 0;
}

int ReadRetryData(const MissingRangeList& list, uint64_t offset, size_t length, void* buffer) {
  for (const auto& e : list.entries) {
    // The range must lie inside one filled entry; a range that runs past an entry's end is not
    // served in part.
    if (!e.filled || e.offset > offset || offset + length > e.offset + e.length) continue;
    memcpy(buffer, e.buffer.data() + (offset - e.offset), length);
    return 0;
  }
  return ORV_EAGAIN;
}

int ReadRetryDataHook(void* list, uint64_t offset, size_t length, void* buffer) {
  return ReadRetryData(*static_cast<const MissingRangeList*>(list), offset, length, buffer);
}

uint64_t ComputeHighVirtualTide(const StreamClient& client, bool file_target, StreamReader* reader,
                                diskimage::DiskImage* image, uint64_t head, bool complete) {
  if (g_debug) printf("\nHigh physical tide is currently %lld\n", (long long)head);
  uint64_t size = client.payload.size;
  if (head == 0 || complete || size == 0) return 0;
  // Aims ahead of the head by kTideLead, wrapping at the end of the image file.
  uint64_t target = (head + kTideLead) % size;
  if (file_target || !reader || !image) return 0;
  std::vector<diskimage::DataRun> runs;
  for (const auto& r : image->DataRuns())
    if (r.data) runs.push_back(r);
  if (runs.empty()) return 0;
  ModeRestore restore{reader, reader->mode()};
  reader->SetMode(kModeTrace);
  media::MediumRef m = image->medium();
  int lo = 0, hi = int(runs.size()) - 1;
  uint64_t sector = 0;
  bool found = false;
  // The halving relies on runs that lie in the image file in the same order as their sectors. Each
  // probe costs two traced reads, and a failed one gives up with 0.
  for (int steps = 0; lo <= hi && steps < kMaxTideSteps; ++steps) {
    int test = lo + (hi - lo) / 2;
    if (g_debug) printf("Iterating with min %d test %d max %d\n", lo, test, hi);
    const auto& r = runs[size_t(test)];
    uint64_t plo = 0, phi = 0;
    if (TraceRange(reader, *m, r.sector_start, r.sector_count, &plo, &phi) != 0) return 0;
    if (g_debug)
      printf("v sector %lld-%lld p offset %lld-%lld\n", (long long)r.sector_start,
             (long long)(r.sector_start + r.sector_count), (long long)plo, (long long)phi);
    if (target < plo) {
      hi = test - 1;
    } else if (target >= phi) {
      lo = test + 1;
    } else {
      // Position inside an uncompressed run is proportional: with 2000 sectors from sector 1000
      // stored in bytes 0 to 1024000, target 512000 gives sector 2000. A compressed run has no
      // such mapping, so the next run's start is used, or 0 after the last.
      if (!r.compressed && phi > plo)
        sector = r.sector_start + (target - plo) * r.sector_count / (phi - plo);
      else
        sector = size_t(test) + 1 < runs.size() ? runs[size_t(test) + 1].sector_start : 0;
      found = true;
      break;
    }
  }
  // The target fell between runs: lo is then the first run beyond it, or past the end, which gives
  // 0.
  if (!found) sector = size_t(lo) < runs.size() ? runs[size_t(lo)].sector_start : 0;
  uint64_t result = sector * 512;
  if (g_debug) printf("High virtual tide is currently %lld\n", (long long)result);
  return result;
}

}  // namespace orv::blockcast::mcast
