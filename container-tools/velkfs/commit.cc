/*
 * Tracks when a container's open transaction must be checkpointed, and does it. A noted change
 * arms due_ns, the poll time-out counts down to it, and a commit disarms it. Failures raise
 * fail_seq, which each open file compares with its own copy to report an error once.
 */
#include "container-tools/velkfs/commit.h"

#include <mutex>

#include "container/core/nx.h"
#include "container/core/tx_mgr.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"
#include "platform/clock/clock.h"

bool velkfs_has_open_changes(velk_t* v) {
  if (!v || !v->nx || v->nx->nx_readonly || !v->nx->nx_tx) return false;
  tx_mgr_t* tm = v->nx->nx_tx;
  std::lock_guard<std::mutex> g(tm->tm_lock);
  return tm->tm_current != nullptr;
}

void velkfs_note_changes(velkfs_committer* c) {
  // An armed due time is kept, so steady writing cannot postpone the commit.
  if (c->due_ns >= 0 || !velkfs_has_open_changes(c->v)) return;
  c->due_ns = orv_monotonic_ns() + c->interval_ns;
}

int velkfs_commit(velkfs_committer* c) {
  velk_t* v = c->v;
  if (!v || !v->nx || v->nx->nx_readonly || !v->nx->nx_tx) return 0;
  nx_t* nx = v->nx;
  // Sampled before tx_finish, which ends the open transaction and with it the evidence of changes.
  const bool changes = velkfs_has_open_changes(v);
  int err = tx_finish(nx, TX_FINISH_WAIT | TX_FINISH_FULL);
  if (!err && c->force_checkpoint && !changes) {
    // The failed checkpoint left no superblock copy: a new (empty) transaction writes one for
    // everything the failed one held.
    uint64_t xid = TX_XID_ANY;
    err = tx_enter(nx, &xid);
    if (!err) err = tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT | TX_LEAVE_FULL);
  }
  c->due_ns = -1;
  if (err) {
    c->force_checkpoint = true;
    c->fail_seq++;
    c->fail_err = err;
    return err;
  }
  // Must precede the reset below, so that a forced checkpoint without new changes is counted too.
  if (changes || c->force_checkpoint) c->commits++;
  c->force_checkpoint = false;
  return 0;
}

int velkfs_commit_if_due(velkfs_committer* c) {
  if (c->due_ns < 0 || orv_monotonic_ns() < c->due_ns) return 0;
  return velkfs_commit(c);
}

int velkfs_commit_timeout_ms(const velkfs_committer* c) {
  if (c->due_ns < 0) return -1;
  const int64_t left = c->due_ns - orv_monotonic_ns();
  if (left <= 0) return 0;
  // Rounds up: 1 ns left gives 1 ms, where rounding down would give 0 and make the poll spin until
  // the due time.
  return orv_host_timeout_ms((left + 999999) / 1000000);
}

int velkfs_flush_error(const velkfs_committer* c, velkfs_file_errors* f) {
  if (f->seen_fail == c->fail_seq) return 0;
  f->seen_fail = c->fail_seq;
  return f->wrote ? c->fail_err : 0;
}

void velkfs_file_synced(const velkfs_committer* c, velkfs_file_errors* f) {
  f->seen_fail = c->fail_seq;
}
