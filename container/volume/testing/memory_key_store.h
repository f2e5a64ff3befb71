// For tests: a key store kept in memory, keyed by volume UUID, so that the library's own
// tests make and mount keyed volumes without the container driver. Erase() makes a volume's
// key unobtainable (unwrap answers ORV_EAUTH), as an erased locker does.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "container/core/crypto_transform.h"
#include "container/layout/velk_phys.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"

namespace velk_volume_testing {

struct MemoryKeyStore {
  std::mutex lock;
  std::map<std::string, std::vector<uint8_t>> keys;
  std::set<std::string> erased;

  static MemoryKeyStore& get() {
    static MemoryKeyStore s;
    return s;
  }
  static std::string id(const velk_sb* sb) {
    return std::string(reinterpret_cast<const char*>(sb->velk_vol_uuid), 16);
  }
  static int create(nx_t*, const velk_sb* sb, uint8_t* key, size_t len) {
    if (len != CRYPTO_XTS_KEY_LEN) return ORV_EINVAL;
    std::vector<uint8_t> k(len);
    if (crypto_random_bytes(k.data(), k.size()) != 0) return ORV_EIO;
    std::lock_guard<std::mutex> g(get().lock);
    get().keys[id(sb)] = k;
    get().erased.erase(id(sb));
    memcpy(key, k.data(), len);
    return ORV_OK;
  }
  static int unwrap(nx_t*, const velk_sb* sb, uint8_t* key, size_t len) {
    std::lock_guard<std::mutex> g(get().lock);
    auto it = get().keys.find(id(sb));
    if (it == get().keys.end()) return ORV_ENOENT;
    if (get().erased.count(id(sb)) || len != it->second.size()) return ORV_EAUTH;
    memcpy(key, it->second.data(), len);
    return ORV_OK;
  }
  static void Register() {
    static const velk_key_store_ops ops = {create, unwrap};
    velk_key_store_register(&ops);
  }
  static void Erase(const velk_sb* sb) {
    std::lock_guard<std::mutex> g(get().lock);
    get().erased.insert(id(sb));
  }
};

}  // namespace velk_volume_testing
