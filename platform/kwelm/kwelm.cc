// The Kwelm stand-in: the sealing map and the store are property lists read whole (bounded);
// a put rewrites the store through a synced temporary file.
#include "platform/kwelm/kwelm.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"

const YkStringRef kKxKwelmErrorDomain = YKSTR("KwelmErrorDomain");

struct KxKwelm {
  std::string directory;  // device path, without a trailing "/"
  orv::yk::Ref<YkMutableDictionaryRef> store;
  orv::yk::Ref<YkDataRef> digest;
  bool allow_incomplete = false;
  bool sign_data = true;
};

namespace {

using orv::yk::adopt;
using orv::yk::Ref;

constexpr char kStoreName[] = "kwelm-store.plist";
constexpr size_t kPathMax = 4096;
std::atomic<KxKwelmLogHandler> g_log{nullptr};

void Fail(YkErrorRef* error, int code, const std::string& text) {
  if (KxKwelmLogHandler h = g_log.load()) h(text.c_str());
  if (error == nullptr) return;
  auto info = adopt(YkDictionaryCreateMutable(
      kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks));
  if (info) YkDictionarySetValue(info.get(), kYkErrorDescriptionKey, orv::yk::str(text).get());
  *error = YkErrorCreate(kYkAllocatorDefault, kKxKwelmErrorDomain, code, info.get());
}

// A property list file of at most `limit` bytes (device path), or NULL; says whether
// the bytes could be read at all (*was_read).
Ref<YkTypeRef> ReadPlist(const std::string& device_path, size_t limit, YkOptionFlags mutability,
                         bool* was_read = nullptr) {
  int fd = orv_open(device_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st;
  std::vector<uint8_t> bytes;
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == bytes.size();
  }
  close(fd);
  if (was_read != nullptr) *was_read = ok;
  if (!ok) return {};
  return adopt(static_cast<YkTypeRef>(YkPropertyListCreateWithBytes(
      kYkAllocatorDefault, bytes.data(), bytes.size(), mutability, nullptr, nullptr)));
}

bool DeviceECID(int64_t* ecid) {
  YkTypeRef answer = QuerilCopyAnswer(YKSTR("UniqueChipID"), nullptr);
  bool ok = answer != nullptr && YkGetTypeID(answer) == YkNumberGetTypeID() &&
            YkNumberGetValue(static_cast<YkNumberRef>(answer), kYkNumberSInt64Type, ecid);
  if (answer != nullptr) YkRelease(answer);
  return ok;
}

bool BoolOption(YkDictionaryRef options, const char* key, bool* out) {
  YkTypeRef v = YkDictionaryGetValue(options, orv::yk::str(key).get());
  if (v == nullptr) return true;
  if (YkGetTypeID(v) != YkBooleanGetTypeID()) return false;
  *out = YkBooleanGetValue(static_cast<YkBooleanRef>(v));
  return true;
}

bool NonEmptyData(YkDictionaryRef options, const char* key) {
  YkDataRef d = orv::yk::get_data(options, key);
  return d != nullptr && YkDataGetLength(d) > 0;
}

KxKwelmRef Create(YkDictionaryRef options, YkErrorRef* error) {
  if (options == nullptr || YkGetTypeID(options) != YkDictionaryGetTypeID()) {
    Fail(error, kKxKwelmBadOptions, "no options dictionary");
    return nullptr;
  }
  YkStringRef kind = orv::yk::get_string(options, "DataStore");
  if (kind == nullptr || orv::yk::utf8(kind) != "Local") {
    Fail(error, kKxKwelmBadOptions, "DataStore is not Local");
    return nullptr;
  }
  YkTypeRef dir = YkDictionaryGetValue(options, YKSTR("DataDirectory"));
  uint8_t path[kPathMax];
  if (dir == nullptr || YkGetTypeID(dir) != YkURLGetTypeID() ||
      !YkURLGetFileSystemRepresentation(static_cast<YkURLRef>(dir), true, path, sizeof path)) {
    Fail(error, kKxKwelmBadOptions, "DataDirectory is not a file URL");
    return nullptr;
  }
  if (!NonEmptyData(options, "Sigpass") || !NonEmptyData(options, "TrustObjectDigest")) {
    Fail(error, kKxKwelmBadOptions, "the store needs a Sigpass and a TrustObjectDigest");
    return nullptr;
  }
  YkTypeRef trust = YkDictionaryGetValue(options, YKSTR("TrustObject"));
  auto* store = new KxKwelm;
  bool strip = false;
  if ((trust != nullptr && YkGetTypeID(trust) != YkDataGetTypeID()) ||
      !BoolOption(options, "StripVessa", &strip) ||
      !BoolOption(options, "AllowIncompleteData", &store->allow_incomplete)) {
    delete store;
    Fail(error, kKxKwelmBadOptions, "an option of the wrong type");
    return nullptr;
  }
  store->directory = reinterpret_cast<const char*>(path);
  while (store->directory.size() > 1 && store->directory.back() == '/') store->directory.pop_back();
  store->digest = orv::yk::retain(orv::yk::get_data(options, "TrustObjectDigest"));
  std::string file = store->directory + "/" + kStoreName;
  bool read = false;
  auto plist =
      ReadPlist(file, KX_KWELM_MAX_STORE, kYkPropertyListMutableContainersAndLeaves, &read);
  if (!read) {
    delete store;
    Fail(error, kKxKwelmStoreUnreadable, "no readable data store at " + file);
    return nullptr;
  }
  YkDictionaryRef top = orv::yk::as_dict(plist.get());
  YkStringRef format = top ? orv::yk::get_string(top, "Format") : nullptr;
  YkTypeRef records = top ? YkDictionaryGetValue(top, YKSTR("Records")) : nullptr;
  if (format == nullptr || orv::yk::utf8(format) != "KWS1" ||
      orv::yk::get_number(top, "ECID") == nullptr ||
      (records != nullptr && orv::yk::as_dict(records) == nullptr)) {
    delete store;
    Fail(error, kKxKwelmStoreMalformed, "malformed data store at " + file);
    return nullptr;
  }
  // Read with mutable containers: the dictionary is the store's own.
  store->store = adopt((YkMutableDictionaryRef)YkRetain(top));
  return store;
}

bool Verify(KxKwelmRef store, YkErrorRef* error) {
  int64_t mine = 0, sealed = 0;
  if (!DeviceECID(&mine)) {
    Fail(error, kKxKwelmNotSealedToDevice, "the device has no identity");
    return false;
  }
  YkNumberGetValue(orv::yk::get_number(store->store.get(), "ECID"), kYkNumberSInt64Type, &sealed);
  if (sealed != mine) {
    Fail(error, kKxKwelmNotSealedToDevice,
         "data sealed to device " + std::to_string(sealed) + ", not " + std::to_string(mine));
    return false;
  }
  if (store->allow_incomplete) return true;
  auto entries = adopt(KxKwelmSealingMapGetEntriesForDevice());
  YkDictionaryRef records = orv::yk::get_dict(store->store.get(), "Records");
  YkIndex n = entries ? YkArrayGetCount(entries.get()) : 0;
  for (YkIndex i = 0; i < n; i++) {
    YkTypeRef cls = YkArrayGetValueAtIndex(entries.get(), i);
    if (records == nullptr || orv::yk::as_dict(YkDictionaryGetValue(records, cls)) == nullptr) {
      Fail(error, kKxKwelmIncompleteData, "no record of class " + orv::yk::utf8(cls));
      return false;
    }
  }
  return true;
}

Ref<YkMutableDictionaryRef> NewDict() {
  return adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks));
}

bool WriteWhole(const std::string& device_path, YkDataRef bytes) {
  std::string tmp = device_path + ".tmp";
  int fd = orv_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const uint8_t* p = YkDataGetBytePtr(bytes);
  size_t left = static_cast<size_t>(YkDataGetLength(bytes));
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ok = ok && fsync(fd) == 0;
  close(fd);
  std::string host_tmp = orv::path(tmp), host = orv::path(device_path);
  if (ok) ok = rename(host_tmp.c_str(), host.c_str()) == 0;
  if (!ok) unlink(host_tmp.c_str());
  return ok;
}

bool Put(KxKwelmRef store, YkStringRef cls, YkStringRef instance, YkDataRef data,
         YkErrorRef* error) {
  if (store == nullptr || cls == nullptr || instance == nullptr || data == nullptr ||
      YkGetTypeID(cls) != YkStringGetTypeID() || YkGetTypeID(instance) != YkStringGetTypeID() ||
      YkGetTypeID(data) != YkDataGetTypeID()) {
    Fail(error, kKxKwelmBadOptions, "KxKwelmDataPut: bad argument");
    return false;
  }
  YkMutableDictionaryRef top = store->store.get();
  auto records = NewDict();
  if (YkDictionaryRef old = orv::yk::get_dict(top, "Records")) orv::yk::set_all(records.get(), old);
  auto by_instance = NewDict();
  if (YkDictionaryRef old = orv::yk::as_dict(YkDictionaryGetValue(records.get(), cls)))
    orv::yk::set_all(by_instance.get(), old);
  auto record = NewDict();
  YkDictionarySetValue(record.get(), YKSTR("Data"), data);
  YkDictionarySetValue(record.get(), YKSTR("Signed"),
                       store->sign_data ? kYkBooleanTrue : kYkBooleanFalse);
  YkDictionarySetValue(by_instance.get(), instance, record.get());
  YkDictionarySetValue(records.get(), cls, by_instance.get());
  YkDictionarySetValue(top, YKSTR("Records"), records.get());
  YkDictionarySetValue(top, YKSTR("TrustObjectDigest"), store->digest.get());
  auto bytes = adopt(YkPropertyListCreateXMLData(kYkAllocatorDefault, top));
  std::string file = store->directory + "/" + kStoreName;
  if (!bytes || !WriteWhole(file, bytes.get())) {
    Fail(error, kKxKwelmWriteFailed, "could not write " + file);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

void KxKwelmLogSetHandler(KxKwelmLogHandler handler) { g_log.store(handler); }

YkArrayRef KxKwelmSealingMapGetEntriesForDevice(void) {
  try {
    int64_t ecid = 0;
    if (!DeviceECID(&ecid)) return nullptr;
    auto map = ReadPlist("/kwelm.plist", 1u << 20, kYkPropertyListImmutable);
    YkDictionaryRef top = orv::yk::as_dict(map.get());
    YkDictionaryRef devices = top ? orv::yk::get_dict(top, "SealingMap") : nullptr;
    YkArrayRef entries =
        devices ? orv::yk::get_array(devices, std::to_string(ecid).c_str()) : nullptr;
    if (entries == nullptr || YkArrayGetCount(entries) == 0) return nullptr;
    for (YkIndex i = 0; i < YkArrayGetCount(entries); i++)
      if (orv::yk::as_string(YkArrayGetValueAtIndex(entries, i)) == nullptr) return nullptr;
    return static_cast<YkArrayRef>(YkRetain(entries));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

KxKwelmRef KxKwelmCreateWithOptions(YkDictionaryRef options, YkErrorRef* error) {
  try {
    return Create(options, error);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void KxKwelmRelease(KxKwelmRef store) { delete store; }

bool KxKwelmSealingMapVerifySealing(KxKwelmRef store, YkErrorRef* error) {
  if (store == nullptr) return false;
  try {
    return Verify(store, error);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool KxKwelmSetOption(KxKwelmRef store, YkStringRef key, YkTypeRef value) {
  if (store == nullptr || key == nullptr || value == nullptr ||
      YkGetTypeID(key) != YkStringGetTypeID())
    return false;
  if (!YkEqual(key, YKSTR("SignData")) || YkGetTypeID(value) != YkBooleanGetTypeID()) return false;
  store->sign_data = YkBooleanGetValue(static_cast<YkBooleanRef>(value));
  return true;
}

bool KxKwelmDataPut(KxKwelmRef store, YkStringRef data_class, YkStringRef instance, YkDataRef data,
                    YkErrorRef* error) {
  try {
    return Put(store, data_class, instance, data, error);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // extern "C"
