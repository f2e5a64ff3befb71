// Free-queue maintenance and the hooks the transaction manager calls.
#include "container/core/nxlog.h"
#include "container/space/manager/spaceman_internal.h"
#include "platform/base/errors.h"

// The plain test trips above three quarters of the limit and the tight one above half, so a drain
// that starts on the first and stops on the second makes real room. The division is integral: a
// limit of 10 trips at 8 nodes, or at 6 when tight.
bool spaceman_fq_tree_over_limit(spaceman_t* sm, uint32_t q, const sm_fq_tree* tree, bool tight) {
  const uint64_t l = sm->sm_phys->sm_fq[q].sfq_tree_node_limit;
  const uint64_t n = tree->node_count();
  if (l >= 2) return tight ? n > l / 2 : n > (3 * l) / 4;
  // With a limit of 0 or 1, a second node is already too many. A single node is judged by its room
  // instead: a 4096-byte root is over with less than 1024 bytes free, or less than 2048 when
  // tight.
  if (n > 1) return true;
  const uint64_t size = tree->node_size();
  return tree->root_free_bytes() < (tight ? size / 2 : size / 4);
}

bool spaceman_fq_over_limit(spaceman_t* sm, uint32_t q, bool tight) {
  sm_fq_tree* t;
  // A queue without a tree, or whose tree cannot be fetched, counts as not over, so callers start
  // no drain for it.
  if (spaceman_fq_tree_get(sm, q, 0, false, &t) || !t) return false;
  return spaceman_fq_tree_over_limit(sm, q, t, tight);
}

void sm_set_durable_xid(spaceman_t* sm, uint64_t xid) {
  sm_guard lk(&sm->sm_lock);
  sm->sm_durable_xid = xid;
}

namespace {

// The caller compares with a strict "greater than": with 8, frees queued in transaction 100 are
// first forced out at 109, with 32 at 133.
uint64_t lag_limit(spaceman_t* sm) { return sm->sm_env->untrusted() ? 32 : 8; }

uint64_t oldest(spaceman_t* sm, uint32_t q) {
  return sm_load(&sm->sm_phys->sm_fq[q].sfq_oldest_xid);
}

// Completes queue q while cond() holds, stopping as soon as a round releases nothing.
template <typename F>
void drain(spaceman_t* sm, uint32_t q, uint64_t xid, F cond) {
  // cond is tested before each round, so nothing is completed when it is false at the outset. The
  // released count must end the loop too: frees that cannot complete yet would leave cond true
  // forever.
  while (cond() && spaceman_free_completed(sm, q, xid)) {
  }
}

}  // namespace

// Brings the free queues back within bounds before transaction x adds to them. The internal-pool
// queue is handled under sm_ip_lock, which is dropped before sm_free_lock is taken for the other
// two. Each rule starts at one threshold and, apart from the age rule, drains to a lower one, so
// that the next few transactions need not drain again.
int sm_tx_start(spaceman_t* sm, uint64_t x) {
  spaceman_phys* p = sm->sm_phys;
  const uint64_t lag = lag_limit(sm);
  const auto lagging = [&](uint32_t q) {
    // The test x > oldest keeps the unsigned subtraction from wrapping, and the count test skips
    // an empty queue, whose oldest xid means nothing.
    return p->sm_fq[q].sfq_count && x > oldest(sm, q) && x - oldest(sm, q) > lag;
  };
  {
    sm_guard ip(&sm->sm_ip_lock);
    if (spaceman_fq_over_limit(sm, SFQ_IP, false))
      drain(sm, SFQ_IP, x, [&] { return spaceman_fq_over_limit(sm, SFQ_IP, true); });
    drain(sm, SFQ_IP, x, [&] { return lagging(SFQ_IP); });
  }
  {
    sm_guard fl(&sm->sm_free_lock);
    for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) {
      const uint32_t dev = q == SFQ_MAIN ? SD_MAIN : SD_FAST;
      // On a device of 100000 blocks the drain starts above 3125 queued blocks and stops at 1562
      // or fewer.
      const uint64_t b = p->sm_dev[dev].sm_block_count;
      if (p->sm_fq[q].sfq_count > b / 32)
        drain(sm, q, x, [&] { return p->sm_fq[q].sfq_count > b / 64; });
    }
    for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) {
      const uint32_t dev = q == SFQ_MAIN ? SD_MAIN : SD_FAST;
      // More blocks wait in the queue than are free. Each round shrinks the queue and raises the
      // free count, so the two meet quickly: with 30 queued and 10 free, releasing 20 leaves 10
      // against 30 / 2 and the drain stops.
      if (p->sm_fq[q].sfq_count > p->sm_dev[dev].sm_free_count)
        drain(sm, q, x, [&] { return p->sm_fq[q].sfq_count > p->sm_dev[dev].sm_free_count / 2; });
    }
    for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) {
      if (spaceman_fq_over_limit(sm, q, false))
        drain(sm, q, x, [&] { return spaceman_fq_over_limit(sm, q, true); });
    }
    // Age comes last, so it only has to deal with old entries that the size rules left behind.
    for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) drain(sm, q, x, [&] { return lagging(q); });
  }
  sm->sm_env->dirty_spaceman(x);
  return 0;
}

// Takes no lock here and loads the counters one at a time, so the answer may be out of date when
// the caller acts on it.
bool sm_needs_flush(spaceman_t* sm) {
  spaceman_phys* p = sm->sm_phys;
  for (uint32_t d : {SD_MAIN, SD_FAST}) {
    const uint64_t free_now = sm_load(&p->sm_dev[d].sm_free_count);
    const uint64_t res = sm_load(&sm->sm_reserved[d]);
    // More may be reserved than is free; the result is then 0 instead of a wrapped, huge number.
    const uint64_t ready = free_now > res ? free_now - res : 0;
    const uint64_t b = p->sm_dev[d].sm_block_count;
    const uint64_t qc = sm_load(&p->sm_fq[d == SD_MAIN ? SFQ_MAIN : SFQ_FAST].sfq_count);
    // Both halves are needed: a flush helps a device short of blocks only if enough of them wait
    // in its queue. With 100000 blocks that means fewer than 3125 ready and more than 1562 queued.
    if (ready < b / 32 && qc > b / 64) return true;
  }
  // The same 1/32 at which sm_tx_start begins to drain, here regardless of how much is free.
  if (sm_load(&p->sm_fq[SFQ_FAST].sfq_count) > p->sm_dev[SD_FAST].sm_block_count / 32 ||
      sm_load(&p->sm_fq[SFQ_MAIN].sfq_count) > p->sm_dev[SD_MAIN].sm_block_count / 32)
    return true;
  for (uint32_t q : {SFQ_IP, SFQ_MAIN, SFQ_FAST})
    if (spaceman_fq_over_limit(sm, q, false)) return true;
  return false;
}

// Passes the phase to the space manager's own object first and then to each queue's tree. The
// first error ends the walk and is returned unchanged, so later trees do not see that phase.
int sm_checkpoint_traverse(spaceman_t* sm, void* ctx, int phase, uint64_t ckpt_xid) {
  int err = sm->sm_env->checkpoint_spaceman(ctx, phase);
  if (err) return err;
  for (uint32_t q : {SFQ_IP, SFQ_MAIN, SFQ_FAST}) {
    sm_fq_tree* t;
    if (spaceman_fq_tree_get(sm, q, 0, false, &t) || !t) continue;
    const uint64_t limit = sm->sm_phys->sm_fq[q].sfq_tree_node_limit;
    // An oversized tree is only logged, and only in phase 1; it is still traversed.
    if (phase == 1 && t->node_count() > limit) {
      if (q == SFQ_IP)
        NXLOG_ERROR("IP free queue tree is too large: %lld nodes (limit %d) xid %lld\n",
                    (long long)t->node_count(), (int)limit, (long long)ckpt_xid);
      else
        NXLOG_ERROR("free queue tree is too large: %lld nodes (limit %d) xid %lld\n",
                    (long long)t->node_count(), (int)limit, (long long)ckpt_xid);
    }
    err = t->checkpoint_traverse(ctx, phase);
    if (err) return err;
  }
  return 0;
}

// Runs one round for each queue. The result and *pending cover the main and fast queues only;
// internal-pool blocks are completed but not counted. pending may be null.
uint64_t spaceman_free_completed_all(spaceman_t* sm, uint64_t xid, uint64_t* pending) {
  {
    sm_guard ip(&sm->sm_ip_lock);
    spaceman_free_completed(sm, SFQ_IP, xid);
  }
  uint64_t released;
  {
    sm_guard fl(&sm->sm_free_lock);
    released = spaceman_free_completed(sm, SFQ_FAST, xid);
    released += spaceman_free_completed(sm, SFQ_MAIN, xid);
    // Read while sm_free_lock is still held, so the figure matches the release just made.
    if (pending)
      *pending = sm->sm_phys->sm_fq[SFQ_MAIN].sfq_count + sm->sm_phys->sm_fq[SFQ_FAST].sfq_count;
  }
  return released;
}
