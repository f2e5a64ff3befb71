// The write-gathering device. See gather_dev.h.
#include "container/rawdev/gather_dev.h"

#include <pthread.h>
#include <string.h>

#include "container/core/acct_mem.h"
#include "platform/base/errors.h"

namespace {

struct gather_dev {
  dev_handle_t head;  // first: the handle the library holds
  dev_handle_t* inner;
  pthread_mutex_t lock;
  uint8_t* buf;
  size_t cap;       // bytes
  uint64_t start;   // first block of the run
  uint32_t blocks;  // blocks in the run (0: none)
  int sticky;       // the error of a run that was lost
};

gather_dev* gh(dev_handle_t* d) { return reinterpret_cast<gather_dev*>(d); }

struct locked {
  explicit locked(gather_dev* g) : g_(g) { pthread_mutex_lock(&g_->lock); }
  ~locked() { pthread_mutex_unlock(&g_->lock); }
  gather_dev* g_;
};

// Sends the run on; called with the lock held.
int send_run(gather_dev* g) {
  if (!g->blocks) return g->sticky;
  const int err = dev_write(g->inner, g->start, g->blocks, g->buf, nullptr);
  g->blocks = 0;
  if (err && !g->sticky) g->sticky = err;
  return g->sticky;
}

bool touches_run(const gather_dev* g, uint64_t addr, uint32_t count) {
  return g->blocks && addr < g->start + g->blocks && g->start < addr + count;
}

uint32_t g_block_size(dev_handle_t* d) { return dev_block_size(gh(d)->inner); }
uint64_t g_block_count(dev_handle_t* d) { return dev_block_count(gh(d)->inner); }
int g_get_features(dev_handle_t* d, uint32_t* f, uint32_t* w, uint32_t* e) {
  return dev_get_features(gh(d)->inner, f, w, e);
}

int g_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf, crypto_hash_entry* c) {
  gather_dev* g = gh(d);
  locked l(g);
  if (touches_run(g, addr, count)) {
    const int err = send_run(g);
    if (err) return err;
  }
  return dev_read(g->inner, addr, count, buf, c);
}

int g_write(dev_handle_t* d, uint64_t addr, uint32_t count, const void* buf, crypto_hash_entry* c) {
  gather_dev* g = gh(d);
  locked l(g);
  if (g->sticky) return g->sticky;
  const uint32_t bs = dev_block_size(g->inner);
  if (!dev_range_ok(dev_block_count(g->inner), addr, count) || bs == 0)
    return dev_write(g->inner, addr, count, buf, c);  // refused by the device, as before
  const uint64_t len = static_cast<uint64_t>(count) * bs;
  const bool gathered = !c && len * 2 < g->cap;
  const bool continues = gathered && g->blocks && addr == g->start + g->blocks &&
                         static_cast<uint64_t>(g->blocks) * bs + len <= g->cap;
  if (!continues) {
    const int err = send_run(g);
    if (err) return err;
  }
  if (!gathered) return dev_write(g->inner, addr, count, buf, c);
  if (!g->blocks) g->start = addr;
  memcpy(g->buf + static_cast<uint64_t>(g->blocks) * bs, buf, len);
  g->blocks += count;
  return 0;
}

// Sends the held run on, then, when it reached the device, runs `op` on the inner device.
template <class Op>
int after_run(dev_handle_t* d, Op op) {
  gather_dev* g = gh(d);
  locked l(g);
  const int err = send_run(g);
  return err ? err : op(g->inner);
}

int g_barrier(dev_handle_t* d, uint32_t full) {
  return after_run(d, [&](dev_handle_t* in) { return dev_barrier(in, full); });
}

int g_trim(dev_handle_t* d, uint64_t first, uint64_t len) {
  return after_run(d, [&](dev_handle_t* in) { return dev_trim(in, first, len); });
}

int g_trim_flush(dev_handle_t* d) { return dev_trim_flush(gh(d)->inner); }

int g_close(dev_handle_t* d) {
  gather_dev* g = gh(d);
  int err;
  {
    locked l(g);
    err = send_run(g);
  }
  const int c = dev_close(g->inner);
  pthread_mutex_destroy(&g->lock);
  acct_free(g->buf, g->cap);
  acct_free(g, sizeof *g);
  return err ? err : c;
}

uint32_t g_phys_block_size(dev_handle_t* d) { return dev_phys_block_size(gh(d)->inner); }

int g_set_block_size(dev_handle_t* d, uint32_t size) {
  return after_run(d, [&](dev_handle_t* in) { return dev_set_block_size(in, size); });
}

uint32_t g_is_writable(dev_handle_t* d) { return dev_is_writable(gh(d)->inner); }
uint32_t g_is_external(dev_handle_t* d) { return dev_is_external(gh(d)->inner); }
uint32_t g_reserved_op(dev_handle_t* d) { return dev_reserved_op(gh(d)->inner); }

const dev_ops gather_ops = {
    g_block_size,      g_block_count,    g_get_features, g_read,        g_write,
    g_barrier,         g_trim,           nullptr,        g_trim_flush,  g_close,
    g_phys_block_size, g_set_block_size, g_is_writable,  g_is_external, g_reserved_op,
};

}  // namespace

extern "C" {

int gather_dev_wrap(dev_handle_t* inner, size_t cap_bytes, dev_handle_t** out) {
  if (!out) return ORV_EINVAL;
  *out = nullptr;
  if (!inner || cap_bytes == 0) return ORV_EINVAL;
  auto* g = static_cast<gather_dev*>(acct_calloc(1, sizeof(gather_dev)));
  if (!g) return ORV_ENOMEM;
  g->buf = static_cast<uint8_t*>(acct_malloc(cap_bytes));
  if (!g->buf) {
    acct_free(g, sizeof *g);
    return ORV_ENOMEM;
  }
  g->cap = cap_bytes;
  g->inner = inner;
  pthread_mutex_init(&g->lock, nullptr);
  g->head.dh_fd = inner->dh_fd;
  g->head.dh_fd2 = inner->dh_fd2;
  g->head.dh_cache = nullptr;
  g->head.dh_ops = &gather_ops;
  *out = &g->head;
  return 0;
}

int gather_dev_flush(dev_handle_t* dev) {
  if (!dev || dev->dh_ops != &gather_ops) return 0;
  gather_dev* g = gh(dev);
  locked l(g);
  return send_run(g);
}

}  // extern "C"
