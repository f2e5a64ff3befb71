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
  static std::string id(const uint8_t* uuid) {
    return std::string(reinterpret_cast<const char*>(uuid), 16);
  }
  static std::string id(const velk_sb* sb) { return id(sb->velk_vol_uuid); }
  static int create(nx_t*, const uint8_t* uuid, uint8_t* key, size_t len) {
    if (len != CRYPTO_XTS_KEY_LEN) return ORV_EINVAL;
    std::vector<uint8_t> k(len);
    if (crypto_random_bytes(k.data(), k.size()) != 0) return ORV_EIO;
    std::lock_guard<std::mutex> g(get().lock);
    get().keys[id(uuid)] = k;
    get().erased.erase(id(uuid));
    memcpy(key, k.data(), len);
    return ORV_OK;
  }
  static int unwrap(nx_t*, const uint8_t* uuid, uint8_t* key, size_t len) {
    std::lock_guard<std::mutex> g(get().lock);
    auto it = get().keys.find(id(uuid));
    if (it == get().keys.end()) return ORV_ENOENT;
    if (get().erased.count(id(uuid)) || len != it->second.size()) return ORV_EAUTH;
    memcpy(key, it->second.data(), len);
    return ORV_OK;
  }
  static int wipe(nx_t*, const uint8_t* uuid) {
    std::lock_guard<std::mutex> g(get().lock);
    if (get().keys.count(id(uuid))) get().erased.insert(id(uuid));
    return ORV_OK;
  }
  static void Register() {
    static const velk_key_store_ops ops = {create, unwrap, wipe};
    velk_key_store_register(&ops);
  }
  static void Erase(const velk_sb* sb) {
    std::lock_guard<std::mutex> g(get().lock);
    get().erased.insert(id(sb));
  }
};

}  // namespace velk_volume_testing
