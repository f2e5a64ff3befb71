// Volume keys. See velk_keys.h.
#include "container/volume/velk_keys.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "container/core/crypto_transform.h"
#include "container/core/nxlog.h"
#include "container/volume/crypto.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

// The pointer is stored with release order and loaded with acquire order, so a thread that sees a
// table also sees the entries filled in before it was registered.
std::atomic<const velk_key_store_ops*> g_store{nullptr};

// The handle holds the key object's address as a 64-bit integer, so this returns the shared
// object, not a copy. Nothing checks the number: it must have been written by new_key_entry or
// velk_key_attach.
crypto_xts_key* handle_key(const crypto_hash_entry* e) {
  if (!e || !e->key_handle) return nullptr;
  return reinterpret_cast<crypto_xts_key*>(static_cast<uintptr_t>(*e->key_handle));
}

// The destructor clears the bytes on every return path, errors included. OPENSSL_cleanse is used
// because a compiler may drop a plain memset on memory about to die.
struct Cleared {
  uint8_t b[CRYPTO_XTS_KEY_LEN] = {};
  ~Cleared() { OPENSSL_cleanse(b, sizeof b); }
};

// A crypto context holding its own key object made from `key`: *out, owned by the caller.
int new_key_entry(const uint8_t* key, size_t len, crypto_hash_entry** out) {
  crypto_xts_key* k = nullptr;
  int err = crypto_xts_key_create(key, len, &k);
  if (err) return err;
  crypto_hash_entry* e = crypto_hash_entry_alloc();
  auto* h = static_cast<uint64_t*>(malloc(sizeof(uint64_t)));
  // Either allocation can fail alone, so both are given back together with the key object, which
  // nothing else refers to yet.
  if (!e || !h) {
    free(h);
    crypto_hash_entry_free(e);
    crypto_xts_key_destroy(k);
    return ORV_ENOMEM;
  }
  *h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k));
  e->key_handle = h;
  *out = e;
  return ORV_OK;
}

}  // namespace

void velk_key_store_register(const velk_key_store_ops* ops) {
  g_store.store(ops, std::memory_order_release);
}
bool velk_key_store_registered() { return g_store.load(std::memory_order_acquire) != nullptr; }

// An entry marked as plaintext gives null even when it carries a handle.
const crypto_xts_key* velk_key_of(const crypto_hash_entry* e) {
  if (!e || crypto_is_plaintext(e)) return nullptr;
  return handle_key(e);
}

crypto_hash_entry* velk_crypto_context(obj* o) {
  if (!o) return nullptr;
  velk_t* v = obj_velk(o);
  return velk_has_key(v) ? v->meta_crypto : nullptr;
}

bool velk_has_key(const velk_t* velk) { return handle_key(velk->meta_crypto) != nullptr; }

// The entry gets its own 8-byte handle but the same key address. It must therefore never destroy
// the key, nor be used for a look-up after velk_key_drop. ORV_OK also covers the cases where
// nothing was attached.
int velk_key_attach(const velk_t* velk, crypto_hash_entry* e) {
  crypto_xts_key* k = handle_key(velk->meta_crypto);
  if (!k || !e || e->key_handle) return ORV_OK;
  auto* h = static_cast<uint64_t*>(malloc(sizeof(uint64_t)));
  if (!h) return ORV_ENOMEM;
  *h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k));
  e->key_handle = h;
  return ORV_OK;
}

// Any existing meta_crypto is refused, even one without a handle, so a key in use is never
// overwritten. The version fields come from the superblock, whose velk_meta_crypto must already be
// filled in.
int velk_key_install(velk_t* velk, const uint8_t* key, size_t len) {
  if (velk->meta_crypto) return ORV_EINVAL;
  crypto_hash_entry* e = nullptr;
  int err = new_key_entry(key, len, &e);
  if (err) return err;
  const wrapped_meta_crypto_state& m = velk->sb->velk_meta_crypto;
  e->state.major_version = m.major_version;
  e->state.minor_version = m.minor_version;
  e->state.persistent_class = m.persistent_class;
  e->state.key_os_version = m.key_os_version;
  e->state.key_revision = m.key_revision;
  velk->meta_crypto = e;
  return ORV_OK;
}

void velk_key_drop(velk_t* velk) {
  crypto_hash_entry* e = velk->meta_crypto;
  if (!e) return;
  velk->meta_crypto = nullptr;
  // The key goes first because its address is read out of the entry that the next line frees.
  crypto_xts_key_destroy(handle_key(e));
  crypto_hash_entry_free(e);
}

int velk_key_create(velk_t* velk) {
  const velk_key_store_ops* s = g_store.load(std::memory_order_acquire);
  if (!s || !s->create) {
    NXLOG_NOTICE("volume records are kept for an %s volume, but its data is not enciphered\n",
                 (velk->sb->velk_fs_flags & VELK_FS_EFFACEABLE) ? "effaceable" : "encrypted");
    return ORV_OK;
  }
  Cleared key;
  int err = s->create(velk->nx, velk->sb->velk_vol_uuid, key.b, sizeof key.b);
  if (err) {
    NXLOG_ERROR("could not make the volume key: %d\n", err);
    return err;
  }
  return velk_key_install(velk, key.b, sizeof key.b);
}

int velk_key_unwrap(velk_t* velk) {
  if (velk->meta_crypto) return ORV_OK;
  const velk_key_store_ops* s = g_store.load(std::memory_order_acquire);
  if (!s) return ORV_OK;
  // The table's create and wipe may be null, but unwrap is called untested here and in
  // context_open, so a registered store must supply it.
  Cleared key;
  int err = s->unwrap(velk->nx, velk->sb->velk_vol_uuid, key.b, sizeof key.b);
  if (err == ORV_ENOENT) {
    NXLOG_INFO("no key is recorded for this volume: its data is read as stored\n");
    return ORV_OK;
  }
  if (err) return err;
  return velk_key_install(velk, key.b, sizeof key.b);
}

namespace {

int context_open(nx_t* nx, const uint8_t* uuid, crypto_hash_entry** out) {
  *out = nullptr;
  const velk_key_store_ops* s = g_store.load(std::memory_order_acquire);
  if (!s) return ORV_ENOENT;
  // A reader that mounts nothing still needs the transform to find its key, so the look-up is
  // registered here.
  crypto_transform_register_key_of(velk_key_of);
  Cleared key;
  int err = s->unwrap(nx, uuid, key.b, sizeof key.b);
  if (err) return err;
  return new_key_entry(key.b, sizeof key.b, out);
}

}  // namespace

int velk_key_context_open(nx_t* nx, const velk_sb* sb, crypto_hash_entry** out) {
  return context_open(nx, sb->velk_vol_uuid, out);
}

int velk_key_context_open_uuid(const uint8_t* uuid, crypto_hash_entry** out) {
  // The store's unwrap gets a null container on this path and has to manage with the UUID alone.
  return context_open(nullptr, uuid, out);
}

int velk_key_wipe(nx_t* nx, const velk_sb* sb) {
  const velk_key_store_ops* s = g_store.load(std::memory_order_acquire);
  if (!s || !s->wipe) return ORV_ENOTSUP;
  return s->wipe(nx, sb->velk_vol_uuid);
}

// Only for states from the context_open calls, which own their key. A state filled by
// velk_key_attach shares the volume's key, and closing it here would destroy that key under the
// volume.
void velk_key_context_close(crypto_hash_entry* e) {
  if (!e) return;
  crypto_xts_key_destroy(handle_key(e));
  crypto_hash_entry_free(e);
}
