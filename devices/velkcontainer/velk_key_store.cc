// The container driver's key store. See velk_key_store.h.
#include "devices/velkcontainer/velk_key_store.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/core/crypto_transform.h"
#include "container/layout/velk_phys.h"
#include "container/volume/velk_keys.h"
#include "devices/effaceable/effaceable_device.h"
#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/plist/yk.h"

namespace orv::devices {

namespace {

// Creates, unwraps and wipes volume keys for the volume layer, which reaches the three operations
// through a registered table of function pointers. Creating writes the KEK record to the locker
// and then the wrapped key to the key bag; unwrapping reads the bag first and then the locker;
// wiping changes the locker alone. The volume's UUID ties the two places together, as raw bytes in
// the locker and as text in the bag.
constexpr const char* kKeyBag = "/velk-keybag.plist";
constexpr const char* kLocker = "velk";
constexpr size_t kUuid = 16, kRecord = kUuid + CRYPTO_KEK_LEN;
constexpr size_t kWrapped = CRYPTO_XTS_KEY_LEN + CRYPTO_WRAP_OVERHEAD;

// The text names the volume's entry in the bag, so create and unwrap must format it alike: bytes
// AB 01 02 03 begin it as "AB010203-". Its 36 characters and the null fit the 40-byte buffer.
std::string uuid_text(const uint8_t u[16]) {
  char b[40];
  snprintf(b, sizeof b, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15]);
  return b;
}

// Holds key bytes for one scope; the destructor overwrites them, so the early error returns need
// no cleanup of their own.
struct Secret {
  std::vector<uint8_t> b;
  explicit Secret(size_t n) : b(n) {}
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

int store_create(nx_t*, const uint8_t* uuid, uint8_t* key, size_t len) {
  if (len != CRYPTO_XTS_KEY_LEN) return ORV_EINVAL;
  Secret vkey(CRYPTO_XTS_KEY_LEN), kek(CRYPTO_KEK_LEN);
  std::vector<uint8_t> wrapped(kWrapped);
  int err = crypto_random_bytes(kek.b.data(), kek.b.size());
  // XTS refuses a key whose halves are equal: draw again (never in practice).
  for (int i = 0; !err && i < 4; i++) {
    err = crypto_random_bytes(vkey.b.data(), vkey.b.size());
    if (!err && memcmp(vkey.b.data(), vkey.b.data() + 32, 32) != 0) break;
  }
  if (!err) err = crypto_key_wrap(kek.b.data(), vkey.b.data(), vkey.b.size(), wrapped.data());
  if (err) return err;
  // The KEK first: a key bag entry without its KEK is a volume that cannot be read, never
  // one that reads without its key.
  err = effaceable_locker_update(kLocker, [&](std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> kept;
    // A tail shorter than one record is not carried over: of 100 bytes, the records at 0 and 48
    // are examined and the last 4 dropped.
    for (size_t off = 0; off + kRecord <= bytes.size(); off += kRecord)
      if (memcmp(bytes.data() + off, uuid, kUuid) != 0)
        kept.insert(kept.end(), bytes.begin() + off, bytes.begin() + off + kRecord);
    kept.insert(kept.end(), uuid, uuid + kUuid);
    kept.insert(kept.end(), kek.b.begin(), kek.b.end());
    // Cleansing comes before the swap, because the swap hands the old buffer to kept, which frees
    // it on return.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.swap(kept);
    return ORV_OK;
  });
  if (err) return err;
  err = orv::devfile::update(
      kKeyBag,
      [&](YkMutableDictionaryRef bag) -> int {
        auto key_volumes = yk::str("volumes");
        YkDictionaryRef old = yk::get_dict(bag, "volumes");
        // The nested dictionary is changed as a copy, so it must be set back into the bag below or
        // the new entry is lost.
        auto vols =
            old ? yk::adopt(YkDictionaryCreateMutableCopy(nullptr, 0, old))
                : yk::adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                      &kYkTypeDictionaryValueCallBacks));
        auto name = yk::str(uuid_text(uuid));
        auto data =
            yk::adopt(YkDataCreate(nullptr, wrapped.data(), static_cast<YkIndex>(wrapped.size())));
        if (!vols || !name || !data) return ORV_ENOMEM;
        YkDictionarySetValue(vols.get(), name.get(), data.get());
        YkDictionarySetValue(bag, key_volumes.get(), vols.get());
        return ORV_OK;
      },
      orv::devfile::Flush::kDurable, 0600);
  if (err) return err;
  // The caller gets the key only after both places are written; a failed call leaves its buffer
  // untouched.
  memcpy(key, vkey.b.data(), len);
  return ORV_OK;
}

int store_unwrap(nx_t*, const uint8_t* uuid, uint8_t* key, size_t len) {
  if (len != CRYPTO_XTS_KEY_LEN) return ORV_EINVAL;
  yk::Ref<YkDictionaryRef> bag;
  int err = orv::devfile::load(kKeyBag, &bag);
  if (err) return err;
  YkDictionaryRef vols = yk::get_dict(bag.get(), "volumes");
  YkDataRef w = vols ? yk::get_data(vols, uuid_text(uuid).c_str()) : nullptr;
  if (!w) return ORV_ENOENT;
  // The unwrap is given kWrapped bytes from this entry whatever its real length, so a short one
  // has to stop here.
  if (YkDataGetLength(w) != static_cast<YkIndex>(kWrapped)) return ORV_EILSEQ;
  Secret locker(0), kek(CRYPTO_KEK_LEN);
  err = effaceable_locker_read(kLocker, &locker.b);
  // ORV_ENOENT already tells the caller that the volume has no key entry, so a missing locker must
  // answer differently.
  if (err == ORV_ENOENT) return ORV_EAUTH;
  if (err) return err;
  bool found = false;
  for (size_t off = 0; off + kRecord <= locker.b.size(); off += kRecord) {
    if (memcmp(locker.b.data() + off, uuid, kUuid) != 0) continue;
    memcpy(kek.b.data(), locker.b.data() + off + kUuid, CRYPTO_KEK_LEN);
    found = true;
  }
  if (!found) return ORV_EAUTH;
  return crypto_key_unwrap(kek.b.data(), YkDataGetBytePtr(w), kWrapped, key);
}

// Erases the volume's KEK record from the locker, through the same locker update the
// effaceable storage serves. The wrapped key stays in the key bag, useless without it: a
// mount then fails with the unwrap error, as after an erase of the whole locker.
int store_wipe(nx_t*, const uint8_t* uuid) {
  // A missing locker has no record to erase and counts as success. The probe can receive KEKs, so
  // it is cleansed before the result is looked at.
  std::vector<uint8_t> probe;
  int err = effaceable_locker_read(kLocker, &probe);
  OPENSSL_cleanse(probe.data(), probe.size());
  if (err == ORV_ENOENT) return ORV_OK;
  if (err) return err;
  // Rewrites the locker without this UUID's record. If there is none, the callback still answers
  // ORV_OK, so a repeated wipe is no error.
  return effaceable_locker_update(kLocker, [&](std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> kept;
    for (size_t off = 0; off + kRecord <= bytes.size(); off += kRecord)
      if (memcmp(bytes.data() + off, uuid, kUuid) != 0)
        kept.insert(kept.end(), bytes.begin() + off, bytes.begin() + off + kRecord);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.swap(kept);
    return ORV_OK;
  });
}

const velk_key_store_ops kOps = {store_create, store_unwrap, store_wipe};
const velk_key_store_ops kReadOnlyOps = {nullptr, store_unwrap, nullptr};

}  // namespace

void velk_key_store_install() { velk_key_store_register(&kOps); }
void velk_key_store_install_readonly() { velk_key_store_register(&kReadOnlyOps); }

}  // namespace orv::devices
