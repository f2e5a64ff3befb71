// Allocation and free-queue throughput of the space manager on a 1 TiB container (2^28 blocks
// of 4096 bytes) held by the in-memory test world: empty, fragmented (every other block in
// use) and 95 % full. Figures cover the space manager's own work plus the test world's
// object and tree doubles.
#include <benchmark/benchmark.h>

#include <random>

#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/testing/sm_test_env.h"

namespace {

using smtest::world;

constexpr uint64_t kBlocks = 1ull << 28;

enum class shape { empty, fragmented, full95 };

// Marks blocks in use chunk by chunk according to the shape, in one transaction.
void shape_container(world& w, shape s) {
  if (s == shape::empty) return;
  const uint64_t x = w.begin_tx();
  spaceman_t* sm = w.sm();
  const spaceman_phys* p = sm->sm_phys;
  std::mt19937_64 rng(42);
  sm_chunk_walk cw(sm, SD_MAIN, true, x);
  for (uint64_t c = 0; c < p->sm_dev[SD_MAIN].sm_chunk_count; c++) {
    if (cw.enter(c)) abort();
    uint64_t* bm;
    if (cw.bitmap(true, &bm)) abort();
    const uint64_t words = (cw.ci->ci_block_count & CI_COUNT_MASK) / 64;
    uint64_t added = 0;
    for (uint64_t i = 0; i < words; i++) {
      uint64_t want =
          s == shape::fragmented ? 0x5555555555555555ull : (rng() % 100 < 95 ? ~0ull : 0ull);
      const uint64_t add = want & ~bm[i];
      bm[i] |= add;
      added += (uint64_t)__builtin_popcountll(add);
    }
    cw.ci->ci_free_count -= (uint32_t)added;
    sm->sm_phys->sm_dev[SD_MAIN].sm_free_count -= added;
    w.env->dirty(&cw.cib, x);
    w.env->dirty(&cw.bm, x);
  }
  cw.done();
  if (w.checkpoint()) abort();
}

// warm: one untimed allocation first, so that the search's chunk summaries are filled.
void alloc_bench(benchmark::State& st, shape s, uint64_t count, bool partial, bool warm = false) {
  world w(4096, kBlocks);
  shape_container(w, s);
  uint64_t x = w.begin_tx();
  if (warm) {
    uint64_t start = 0, n = count;
    if (sm_alloc(w.sm(), nullptr, 0, count, x, &start, partial ? &n : nullptr)) abort();
  }
  uint64_t blocks = 0, calls = 0, in_tx = 0;
  for (auto _ : st) {
    uint64_t start = 0, n = count;
    int err = sm_alloc(w.sm(), nullptr, 0, count, x, &start, partial ? &n : nullptr);
    if (err) {
      st.SkipWithError("allocation failed");
      break;
    }
    blocks += n;
    calls++;
    if (++in_tx == 20000) {  // a checkpoint now and then, as a mounted container would do
      st.PauseTiming();
      w.checkpoint();
      x = w.begin_tx();
      in_tx = 0;
      st.ResumeTiming();
    }
  }
  st.counters["calls/s"] = benchmark::Counter((double)calls, benchmark::Counter::kIsRate);
  st.counters["blocks/s"] = benchmark::Counter((double)blocks, benchmark::Counter::kIsRate);
}

void BM_AllocEmpty1(benchmark::State& st) { alloc_bench(st, shape::empty, 1, false); }
void BM_AllocEmpty16(benchmark::State& st) { alloc_bench(st, shape::empty, 16, false); }
void BM_AllocFragmented1(benchmark::State& st) { alloc_bench(st, shape::fragmented, 1, false); }
void BM_AllocFragmented16Partial(benchmark::State& st) {
  alloc_bench(st, shape::fragmented, 16, true, true);
}
void BM_AllocFragmented16PartialFirst(benchmark::State& st) {
  alloc_bench(st, shape::fragmented, 16, true);
}
void BM_AllocFull95_1(benchmark::State& st) { alloc_bench(st, shape::full95, 1, false); }
void BM_AllocFull95_16(benchmark::State& st) { alloc_bench(st, shape::full95, 16, false); }
BENCHMARK(BM_AllocEmpty1);
BENCHMARK(BM_AllocEmpty16);
BENCHMARK(BM_AllocFragmented1);
// A partial search on this shape looks at every chunk for a longer run: the first call
// reads every bitmap (and fills the chunk summaries); later calls decide the chunks from
// their summaries and read only the bitmaps that changed.
BENCHMARK(BM_AllocFragmented16PartialFirst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocFragmented16Partial)->Iterations(200)->Unit(benchmark::kMicrosecond);
// Bounded so that the 5 % of free space is not used up.
BENCHMARK(BM_AllocFull95_1)->Iterations(400000);
BENCHMARK(BM_AllocFull95_16)->Iterations(400000);

// Free-queue insertions (single, non-adjacent blocks) and their completion once durable.
constexpr uint64_t kBatch = 4096;

// Frees every other block of [base, base + 2 * kBatch) in transaction x.
void free_batch(world& w, uint64_t base, uint64_t x) {
  for (uint64_t i = 0; i < kBatch; i++)
    if (sm_free(w.sm(), nullptr, base + 2 * i, 1, x)) abort();
}
// Allocates those blocks again, at their own addresses, in the current transaction.
void realloc_batch(world& w, uint64_t base) {
  for (uint64_t i = 0; i < kBatch; i++) {
    uint64_t s = base + 2 * i;
    if (sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_HINT, 1, w.xid(), &s, nullptr)) abort();
  }
}

void BM_FreeQueueInsert(benchmark::State& st) {
  world w(4096, kBlocks);
  uint64_t x = w.begin_tx(), base = 0;
  if (sm_alloc(w.sm(), nullptr, 0, 2 * kBatch, x, &base, nullptr)) abort();
  w.checkpoint();
  uint64_t inserted = 0;
  for (auto _ : st) {
    st.PauseTiming();
    x = w.begin_tx();
    st.ResumeTiming();
    free_batch(w, base, x);
    inserted += kBatch;
    st.PauseTiming();
    w.checkpoint();
    w.begin_tx();  // completes the batch (durable now) through the start hook
    realloc_batch(w, base);
    w.checkpoint();
    st.ResumeTiming();
  }
  st.counters["insertions/s"] = benchmark::Counter((double)inserted, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FreeQueueInsert);

void BM_FreeQueueComplete(benchmark::State& st) {
  world w(4096, kBlocks);
  uint64_t x = w.begin_tx(), base = 0;
  if (sm_alloc(w.sm(), nullptr, 0, 2 * kBatch, x, &base, nullptr)) abort();
  w.checkpoint();
  uint64_t completed = 0;
  for (auto _ : st) {
    st.PauseTiming();
    x = w.begin_tx();
    free_batch(w, base, x);
    w.checkpoint();
    w.env->cur_xid_++;  // next transaction, without the start hook
    st.ResumeTiming();
    pthread_mutex_lock(&w.sm()->sm_free_lock);
    completed += spaceman_free_completed(w.sm(), SFQ_MAIN, w.xid());
    pthread_mutex_unlock(&w.sm()->sm_free_lock);
    st.PauseTiming();
    realloc_batch(w, base);
    w.checkpoint();
    st.ResumeTiming();
  }
  st.counters["completions/s"] = benchmark::Counter((double)completed, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FreeQueueComplete);

}  // namespace

BENCHMARK_MAIN();
