// Data and dates.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/plist/object.h"

using namespace orv::yk;

namespace {
bool is_data(YkTypeRef p) { return kind_of(p) == Kind::kData; }
}  // namespace

extern "C" {

YkDataRef YkDataCreate(YkAllocatorRef, const uint8_t* bytes, YkIndex len) {
  // A null pointer is accepted for zero bytes, giving an empty object.
  if (len < 0 || (!bytes && len > 0)) return nullptr;
  auto* d = make<YkDataImpl>();
  if (!d) return nullptr;
  try {
    d->bytes.assign(bytes, bytes + len);
  } catch (...) {
    YkRelease(d);
    return nullptr;
  }
  return d;
}

YkDataRef YkDataCreateWithBytesNoCopy(YkAllocatorRef, uint8_t* bytes, YkIndex len) {
  YkDataRef d = YkDataCreate(nullptr, bytes, len);
  // The bytes have been copied by now, so the caller's buffer is freed here even when creation
  // failed. It must come from malloc, and the caller must not use it after the call.
  free(bytes);
  return d;
}

YkDataRef YkDataCreateCopy(YkAllocatorRef, YkDataRef src) {
  if (!is_data(src)) return nullptr;
  return YkDataCreate(nullptr, src->bytes.data(), static_cast<YkIndex>(src->bytes.size()));
}

YkMutableDataRef YkDataCreateMutable(YkAllocatorRef, YkIndex) { return make<YkDataImpl>(); }

YkMutableDataRef YkDataCreateMutableCopy(YkAllocatorRef, YkIndex, YkDataRef src) {
  if (!is_data(src)) return nullptr;
  // Dropping const is sound because YkDataCreateCopy has just made a separate, non-const object.
  return const_cast<YkMutableDataRef>(YkDataCreateCopy(nullptr, src));
}

YkIndex YkDataGetLength(YkDataRef d) {
  return is_data(d) ? static_cast<YkIndex>(d->bytes.size()) : 0;
}

const uint8_t* YkDataGetBytePtr(YkDataRef d) {
  // Empty data gives null, so callers go by the length and not by the pointer.
  return is_data(d) && !d->bytes.empty() ? d->bytes.data() : nullptr;
}

uint8_t* YkDataGetMutableBytePtr(YkMutableDataRef d) {
  return is_data(d) && !d->bytes.empty() ? d->bytes.data() : nullptr;
}

void YkDataGetBytes(YkDataRef d, YkRange r, uint8_t* buf) {
  if (!is_data(d) || !buf || r.location < 0 || r.length < 0) return;
  size_t loc = static_cast<size_t>(r.location), len = static_cast<size_t>(r.length);
  // Subtracting avoids an overflowing sum. With 10 bytes, location 8 and length 3 fail because 3 >
  // 2, and buf is left unwritten.
  if (loc > d->bytes.size() || len > d->bytes.size() - loc) return;
  if (len) memcpy(buf, d->bytes.data() + loc, len);
}

void YkDataAppendBytes(YkMutableDataRef d, const uint8_t* bytes, YkIndex len) {
  if (!is_data(d) || len <= 0 || !bytes) return;
  try {
    d->bytes.insert(d->bytes.end(), bytes, bytes + len);
  } catch (...) {
  }
}

void YkDataSetLength(YkMutableDataRef d, YkIndex len) {
  if (!is_data(d) || len < 0) return;
  try {
    // Growing fills with zeros and shrinking cuts the tail. If memory runs out the length stays as
    // it was, which is the caller's only sign of it.
    d->bytes.resize(static_cast<size_t>(len), 0);
  } catch (...) {
  }
}

YkDateRef YkDateCreate(YkAllocatorRef, YkAbsoluteTime at) {
  auto* d = make<YkDateImpl>();
  if (d) d->at = at;
  return d;
}

YkAbsoluteTime YkDateGetAbsoluteTime(YkDateRef d) { return kind_of(d) == Kind::kDate ? d->at : 0; }

YkAbsoluteTime YkAbsoluteTimeGetCurrent(void) {
  // Real time follows the system clock, so two readings can go backwards when that clock is set.
  // Half a second in tv_nsec, 500000000, adds 0.5.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 - kYkAbsoluteTimeIntervalSince1970;
}

}  // extern "C"
