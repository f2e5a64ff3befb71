// Crypto states and the crypto cache. See crypto.h.
#include "container/volume/crypto.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "container/core/named_lock.h"
#include "container/core/nxlog.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"
#include "platform/system/system.h"

namespace {

using ll = long long;

// Guards the two values below, which hold the parsed system version once it has been read.
std::mutex g_os_mu;
bool g_os_cached = false;
uint32_t g_os_version = 0;

// list_pprev points at whichever pointer leads to this entry, the list head or the previous
// entry's list_next, so unlinking needs neither the list nor a walk. An entry on no list has it
// null and is left alone. The tail pointers are not touched; callers follow up with list_fix_tail.
void list_remove(crypto_hash_entry* e) {
  if (!e->list_pprev) return;
  *e->list_pprev = e->list_next;
  if (e->list_next) e->list_next->list_pprev = e->list_pprev;
  e->list_next = nullptr;
  e->list_pprev = nullptr;
}

void list_fix_tail(crypto_hash_t* h) {
  // Tails are recomputed when the last element leaves (lists are short-lived heads).
  h->lru_tailp = &h->lru_head;
  for (crypto_hash_entry* e = h->lru_head; e; e = e->list_next) h->lru_tailp = &e->list_next;
  h->ref_tailp = &h->ref_head;
  for (crypto_hash_entry* e = h->ref_head; e; e = e->list_next) h->ref_tailp = &e->list_next;
}

void push_head(crypto_hash_entry** head, crypto_hash_entry* e) {
  e->list_next = *head;
  if (*head) (*head)->list_pprev = &e->list_next;
  *head = e;
  e->list_pprev = head;
}

// tailp addresses the final null link of the list, or the head if the list is empty, so it must be
// current when this is called.
void push_tail(crypto_hash_entry*** tailp, crypto_hash_entry* e) {
  e->list_next = nullptr;
  e->list_pprev = *tailp;
  **tailp = e;
  *tailp = &e->list_next;
}

// Same scheme as list_remove, for the bucket chain: the entry can leave its bucket without the
// bucket being looked up.
void hash_remove(crypto_hash_entry* e) {
  if (!e->hash_pprev) return;
  *e->hash_pprev = e->hash_next;
  if (e->hash_next) e->hash_next->hash_pprev = e->hash_pprev;
  e->hash_next = nullptr;
  e->hash_pprev = nullptr;
}

}  // namespace

// Packs a version as major, letter and build in 8, 8 and 16 bits. "20A100" gives 0x14, 0x41 and
// 0x64, so 0x14410064. Null or empty text gives 0; text without a non-zero major, a letter and a
// non-zero build gives 1. Anything after the build digits is ignored.
uint32_t cp_os_version_parse(const char* t, bool log_bad) {
  if (!t || !*t) return 0;
  const char* p = t;
  uint32_t major = 0;
  while (isdigit(static_cast<unsigned char>(*p)))
    major = major * 10 + static_cast<uint32_t>(*p++ - '0');
  bool ok = major != 0 && isalpha(static_cast<unsigned char>(*p));
  uint32_t letter = ok ? static_cast<unsigned char>(*p++) : 0;
  uint32_t build = 0;
  if (ok && !isdigit(static_cast<unsigned char>(*p))) ok = false;
  while (ok && isdigit(static_cast<unsigned char>(*p)))
    build = build * 10 + static_cast<uint32_t>(*p++ - '0');
  if (ok && build == 0) ok = false;
  if (!ok) {
    if (log_bad) NXLOG_ERROR("cp_os_version: unable to parse osversion `%s'\n", t);
    return 1;
  }
  return ((major & 0xff) << 24) | ((letter & 0xff) << 16) | (build & 0xffff);
}

uint32_t cp_os_version() {
  std::lock_guard<std::mutex> g(g_os_mu);
  if (g_os_cached) return g_os_version;
  char buf[64] = {};
  // One byte less than the buffer, so there is room for the terminator set below.
  size_t len = sizeof buf - 1;
  if (orv_sysctlbyname("kern.osversion", buf, &len, nullptr, 0) != 0) buf[0] = 0;
  buf[sizeof buf - 1] = 0;
  // A failed or empty read is not cached, so the next call tries again. A string that does not
  // parse is cached as 1 and therefore logged only once.
  if (!buf[0]) return 0;
  g_os_version = cp_os_version_parse(buf, true);
  g_os_cached = true;
  return g_os_version;
}

void init_crypto_state(crypto_state_head* s) {
  memset(s, 0, sizeof *s);
  s->major_version = 5;
  s->key_os_version = cp_os_version();
  s->key_revision = 1;
}

void create_meta_crypto_state(wrapped_meta_crypto_state* out) {
  memset(out, 0, sizeof *out);
  out->major_version = 5;
  out->persistent_class = 6;
  out->key_os_version = cp_os_version();
  out->key_revision = 1;
}

int crypto_unwrap_metadata_key(velk_t* velk) { return velk_key_unwrap(velk); }
void set_crypto_mode(velk_t* velk) { velk->crypto_mode = 4; }
void crypto_mark_plaintext(crypto_hash_entry* e) { e->state.cpflags |= 1; }
bool crypto_is_plaintext(const crypto_hash_entry* e) { return e->state.cpflags & 1; }
int crypto_encrypt_data(const crypto_hash_entry*, const void* src, uint64_t len, void* dst) {
  if (src != dst) memmove(dst, src, len);
  return 0;
}
int crypto_decrypt_data(const crypto_hash_entry*, const void* src, uint64_t len, void* dst) {
  if (src != dst) memmove(dst, src, len);
  return 0;
}

// ---- cache ------------------------------------------------------------------------------

int crypto_hash_create(crypto_hash_t** out) {
  *out = nullptr;
  auto* h = static_cast<crypto_hash_t*>(calloc(1, sizeof(crypto_hash_t)));
  if (!h) return ORV_ENOMEM;
  h->bucket_count = VELK_CRYPTO_CACHE_BUCKETS;
  // Buckets are chosen with id & mask, which reaches all of them only if the bucket count is a
  // power of two.
  h->mask = VELK_CRYPTO_CACHE_BUCKETS - 1;
  h->buckets = static_cast<crypto_hash_entry**>(calloc(h->bucket_count, sizeof(void*)));
  if (!h->buckets || named_mutex_init(&h->lock, "crypto_cache_lock") != 0) {
    free(h->buckets);
    free(h);
    return ORV_ENOMEM;
  }
  // Both lists start empty, with each tail pointing at its own head, so the first push_tail writes
  // the head.
  h->lru_tailp = &h->lru_head;
  h->ref_tailp = &h->ref_head;
  *out = h;
  return 0;
}

crypto_hash_entry* crypto_hash_entry_alloc() {
  auto* e = static_cast<crypto_hash_entry*>(calloc(1, sizeof(crypto_hash_entry)));
  return e;
}

void crypto_hash_entry_free(crypto_hash_entry* e) {
  if (!e) return;
  free(e->key_handle);
  free(e);
}

// Takes no lock, so nobody may be using the cache any more. An entry that is still referenced
// stops the process, since its holder would be left with a freed pointer.
void crypto_hash_destroy(crypto_hash_t* h) {
  if (!h) return;
  for (uint32_t b = 0; b < h->bucket_count; b++) {
    for (crypto_hash_entry* e = h->buckets[b]; e;) {
      crypto_hash_entry* next = e->hash_next;
      if (e->refcount != 0) {
        NXLOG_FAULT("crypto-id %lld still has refcount %d\n", (ll)e->crypto_id, e->refcount);
        abort();
      }
      crypto_hash_entry_free(e);
      e = next;
    }
  }
  named_mutex_destroy(&h->lock);
  free(h->buckets);
  free(h);
}

// The caller holds the lock. No reference is taken, so the result is only good while the lock is
// held unless the caller raises refcount.
crypto_hash_entry* crypto_hash_lookup(crypto_hash_t* h, uint64_t id) {
  for (crypto_hash_entry* e = h->buckets[id & h->mask]; e; e = e->hash_next)
    if (e->crypto_id == id) return e;
  return nullptr;
}

crypto_hash_entry* crypto_hash_get(velk_t* velk, uint64_t id) {
  crypto_hash_t* h = velk->crypto_hash;
  if (id == 0 || !h) return nullptr;
  pthread_mutex_lock(&h->lock);
  crypto_hash_entry* e = crypto_hash_lookup(h, id);
  // Only the step from 0 to 1 changes lists: the entry leaves the idle list, where it could be
  // evicted, for the referenced one. Further references just count up. Each needs a matching
  // crypto_state_put.
  if (e && e->refcount++ == 0) {
    list_remove(e);
    push_head(&h->ref_head, e);
    list_fix_tail(h);
  }
  pthread_mutex_unlock(&h->lock);
  return e;
}

// -1 means the id is not cached, or is 0, or there is no cache; 0 means cached but idle.
int crypto_hash_refcount(velk_t* velk, uint64_t id) {
  crypto_hash_t* h = velk->crypto_hash;
  if (id == 0 || !h) return -1;
  pthread_mutex_lock(&h->lock);
  crypto_hash_entry* e = crypto_hash_lookup(h, id);
  int r = e ? e->refcount : -1;
  pthread_mutex_unlock(&h->lock);
  return r;
}

// On success the cache owns the entry and the caller holds one reference to it. On any error the
// entry stays the caller's to free.
int crypto_hash_insert(velk_t* velk, crypto_hash_entry* e) {
  crypto_hash_t* h = velk->crypto_hash;
  if (!h) return ORV_EINVAL;
  // Every state of a keyed volume enciphers with the volume's key.
  if (velk_key_attach(velk, e) != 0) return ORV_ENOMEM;
  pthread_mutex_lock(&h->lock);
  if (crypto_hash_lookup(h, e->crypto_id)) {
    pthread_mutex_unlock(&h->lock);
    return ORV_EEXIST;
  }
  // Entries are added to the idle list at its tail when released, so the head is the one idle
  // longest. Entries in use are not on this list and cannot be evicted.
  if (h->count >= VELK_CRYPTO_CACHE_LIMIT && h->lru_head) {
    crypto_hash_entry* old = h->lru_head;
    list_remove(old);
    hash_remove(old);
    h->count--;
    crypto_hash_entry_free(old);
  }
  // With every entry referenced the entry is admitted above the limit: a single-threaded
  // caller would otherwise wait for a release that cannot come.
  e->refcount = 1;
  crypto_hash_entry** b = &h->buckets[e->crypto_id & h->mask];
  e->hash_next = *b;
  if (*b) (*b)->hash_pprev = &e->hash_next;
  *b = e;
  e->hash_pprev = b;
  push_head(&h->ref_head, e);
  list_fix_tail(h);
  h->count++;
  pthread_mutex_unlock(&h->lock);
  return 0;
}

int crypto_state_release(velk_t* velk, crypto_hash_entry* e) {
  crypto_hash_t* h = velk->crypto_hash;
  if (!h) return ORV_EINVAL;
  pthread_mutex_lock(&h->lock);
  if (--e->refcount < 0) {
    NXLOG_FAULT("crypto state retain count %d is not valid (crypto-id %lld, velk %p)\n",
                e->refcount, (ll)e->crypto_id, (void*)velk);
    abort();
  }
  if (e->refcount == 0) {
    // Removing the entry can leave ref_tailp pointing into it, so the tails are recomputed before
    // it is appended to the idle list.
    list_remove(e);
    list_fix_tail(h);
    push_tail(&h->lru_tailp, e);
    h->flags &= ~1u;
  }
  pthread_mutex_unlock(&h->lock);
  return 0;
}

// Accepts null and ignores the volume's meta_crypto, which get_crypto_state_for_id hands out
// without taking a reference. Callers can thus put back whatever they got from it.
void crypto_state_put(velk_t* velk, crypto_hash_entry* e) {
  if (e && e != velk->meta_crypto) crypto_state_release(velk, e);
}

// ---- records ----------------------------------------------------------------------------

int get_new_crypto_id(velk_t* velk, uint32_t, bool, uint64_t xid, uint64_t* in_out_id) {
  if (velk->sb->velk_fs_flags & (VELK_FS_UNENCRYPTED | VELK_FS_EFFACEABLE)) {
    *in_out_id = 0;
    return 0;
  }
  crypto_hash_entry* e = crypto_hash_entry_alloc();
  auto* j = static_cast<jobj_crypto_state*>(jobj_alloc(J_CRYPTO_STATE, JK_NEW, 0, 0));
  if (!e || !j) {
    crypto_hash_entry_free(e);
    jobj_free(j);
    return ORV_ENOMEM;
  }
  // An id given by the caller is used as it is; only 0 asks for a new one.
  if (*in_out_id == 0) *in_out_id = fs_next_obj_id(velk);
  j->obj_id = *in_out_id & J_OBJ_ID_MASK;
  j->refcnt = 1;
  int err = insert_jobj(velk, FS_TREE, j, xid);
  jobj_free(j);
  if (err) {
    *in_out_id = 0;
    crypto_hash_entry_free(e);
    return err;
  }
  e->crypto_id = *in_out_id;
  err = crypto_hash_insert(velk, e);
  if (err) {
    NXLOG_ERROR("crypto_hash_insert of new crypto_id %lld should not have failed (ret %d)\n",
                (ll)*in_out_id, err);
    crypto_hash_entry_free(e);
    return err;
  }
  // Drops the reference from the insert. The entry stays cached and idle, so the first user finds
  // it without reading the record.
  crypto_state_put(velk, e);
  return 0;
}

// Returns a referenced entry, to be given back with crypto_state_put, or null. The lock is not
// held while the record is read, so another thread may insert the same id first. The insert then
// reports ORV_EEXIST, this copy is freed and the next round takes the cached entry. The rounds are
// limited because that entry can be evicted again in between.
crypto_hash_entry* get_crypto_state_for_id(velk_t* velk, uint64_t id, uint64_t* hint) {
  if (velk->sb->velk_fs_flags & VELK_FS_EFFACEABLE) return velk->meta_crypto;
  if (id == 0) return nullptr;
  for (int attempt = 0; attempt < 8; attempt++) {
    crypto_hash_entry* e = crypto_hash_get(velk, id);
    if (e) return e;
    jobj key{J_CRYPTO_STATE, JK_ANY, sizeof(jobj), id & J_OBJ_ID_MASK};
    jobj* rec = nullptr;
    if (lookup_jobj(velk, FS_TREE, hint, &key, &rec) != 0) return nullptr;
    e = crypto_hash_entry_alloc();
    if (!e) {
      jobj_free(rec);
      return nullptr;
    }
    // The cache is keyed by the full id, while the record is looked up by its masked form.
    e->crypto_id = id;
    memcpy(&e->state, &static_cast<jobj_crypto_state*>(rec)->state, sizeof e->state);
    jobj_free(rec);
    int err = crypto_hash_insert(velk, e);
    if (err == 0) return e;
    crypto_hash_entry_free(e);
    if (err != ORV_EEXIST) return nullptr;
  }
  return nullptr;
}

// Adds one reference to an existing state: with JK_REFCNT_UPD the refcnt field is a change, not a
// new total. Without an id, or on an effaceable volume, there is no record to count.
int fs_insert_crypto_state(velk_t* velk, uint64_t id, uint64_t xid) {
  if (id == 0 || (velk->sb->velk_fs_flags & VELK_FS_EFFACEABLE)) return 0;
  jobj_crypto_state j{};
  j.type = J_CRYPTO_STATE;
  j.kind = JK_REFCNT_UPD;
  j.len = sizeof j;
  j.obj_id = id & J_OBJ_ID_MASK;
  j.refcnt = 1;
  return insert_jobj(velk, FS_TREE, &j, xid);
}

int decrement_crypto_state_refcnt(velk_t* velk, uint64_t id, uint64_t xid) {
  if (id == 0 || (velk->sb->velk_fs_flags & VELK_FS_EFFACEABLE)) return 0;
  jobj_crypto_state j{};
  j.type = J_CRYPTO_STATE;
  j.kind = JK_REFCNT_UPD;
  j.len = sizeof j;
  j.obj_id = id & J_OBJ_ID_MASK;
  j.refcnt = static_cast<uint32_t>(-1);
  int err = insert_jobj(velk, FS_TREE, &j, xid);
  if (err) {
    NXLOG_ERROR("was NOT able to update/decrement crypto state %lld, err = %d\n", (ll)id, err);
    return err;
  }
  // After the update j.refcnt holds the count from before it. With 2 one user remains and the
  // record stays; with 1 the last user has gone and the record is removed.
  const int32_t before = static_cast<int32_t>(j.refcnt);
  if (before > 1) return 0;
  if (before <= 0) NXLOG_ERROR("danger - crypto id %lld had refcnt %d\n", (ll)id, before);
  j.kind = JK_DEAD;
  return remove_jobj(velk, FS_TREE, &j, xid);
}
