// Dispatchers of the device interface: each calls its slot of the handle's table; the
// device opener the program registered.
#include "container/core/dev.h"

#include <atomic>

#include "platform/base/errors.h"

namespace {

// Constant-initialised, so that a registration from a static constructor finds it ready.
constinit std::atomic<const dev_opener*> g_opener{nullptr};

}  // namespace

extern "C" {

// Only the pointer is kept, so the table must stay valid for as long as it is registered.
void dev_opener_register(const dev_opener* opener) {
  // The release store pairs with the acquire load in dev_init: a thread that sees the new pointer
  // also sees the table contents written before registration.
  g_opener.store(opener, std::memory_order_release);
}

int dev_init(const char* name, int oflags, dev_handle_t** out) {
  if (!out) return ORV_EINVAL;
  *out = nullptr;
  // Tested after *out is cleared, so a NULL name also leaves the caller with a NULL handle.
  if (!name) return ORV_EINVAL;
  // One load serves both the test and the call, so another thread registering meanwhile cannot
  // swap the opener or make it NULL in between.
  const dev_opener* opener = g_opener.load(std::memory_order_acquire);
  if (!opener || !opener->open) return ORV_ENODEV;
  return opener->open(name, oflags, out);
}

// The dispatchers go straight to the handle's table, so d must be non-NULL and its slot filled;
// only dev_reserved_op accepts a NULL handle.
uint32_t dev_block_size(dev_handle_t* d) { return d->dh_ops->block_size(d); }
uint64_t dev_block_count(dev_handle_t* d) { return d->dh_ops->block_count(d); }
int dev_get_features(dev_handle_t* d, uint32_t* f, uint32_t* w, uint32_t* e) {
  return d->dh_ops->get_features(d, f, w, e);
}
int dev_read(dev_handle_t* d, uint64_t a, uint32_t n, void* b, struct crypto_hash_entry* c) {
  return d->dh_ops->read(d, a, n, b, c);
}
int dev_write(dev_handle_t* d, uint64_t a, uint32_t n, const void* b, struct crypto_hash_entry* c) {
  return d->dh_ops->write(d, a, n, b, c);
}
// Shares the read slot, so the device cannot tell from the call whether file data is wanted.
int dev_read_data(dev_handle_t* d, uint64_t a, uint32_t n, void* b, struct crypto_hash_entry* c) {
  return d->dh_ops->read(d, a, n, b, c);
}
int dev_write_data(dev_handle_t* d, uint64_t a, uint32_t n, const void* b,
                   struct crypto_hash_entry* c) {
  return d->dh_ops->write(d, a, n, b, c);
}
int dev_barrier(dev_handle_t* d, uint32_t full) { return d->dh_ops->barrier(d, full); }
int dev_trim(dev_handle_t* d, uint64_t a, uint64_t len) { return d->dh_ops->trim(d, a, len); }
int dev_trim_flush(dev_handle_t* d) { return d->dh_ops->trim_flush(d); }
int dev_close(dev_handle_t* d) { return d->dh_ops->close(d); }
uint32_t dev_phys_block_size(dev_handle_t* d) { return d->dh_ops->phys_block_size(d); }
int dev_set_block_size(dev_handle_t* d, uint32_t size) {
  return d->dh_ops->set_block_size(d, size);
}
uint32_t dev_is_writable(dev_handle_t* d) { return d->dh_ops->is_writable(d); }
uint32_t dev_is_external(dev_handle_t* d) { return d->dh_ops->is_external(d); }
uint32_t dev_reserved_op(dev_handle_t* d) { return d ? d->dh_ops->reserved_op(d) : 0; }

}  // extern "C"
