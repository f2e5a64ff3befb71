/*
 * Maps code addresses to numbered images and keeps the list of images that were hit. A caller sets
 * the kernel images and the targeted shared cache first, then calls searchFrame for each address;
 * it marks the matching segment through markImageAsUsed, and reportUsedImages lists the marked
 * ones in number order. Shared-cache ranges live in a process-wide map under one lock, while
 * segments, numbers and notes belong to a catalogue.
 */
#include "reporting/crash/library/binary_image_catalog.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace orv::crash {

using report::Array;
using report::Value;

namespace {

// Reads exactly 16 bytes; the text takes 36 characters and a terminating zero.
std::string uuid_text(const uint8_t* u, bool upper) {
  char b[40];
  snprintf(b, sizeof b,
           upper ? "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                 : "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15]);
  return b;
}

// The loader queue: one lock over the process-wide shared-cache ranges.
std::mutex& loader_lock() {
  static std::mutex m;
  return m;
}
// Keyed by the 16 raw UUID bytes. Hold loader_lock for every access, as for g_measurements below.
std::map<std::string, std::shared_ptr<SymbolInfo>>& range_cache() {
  static std::map<std::string, std::shared_ptr<SymbolInfo>> c;
  return c;
}
size_t g_measurements = 0;

// Sorts by start, then fills in sizes of 0. Starts 0x1000 and 0x3000 give the first a size of
// 0x2000 and the last kSizeCap. Known sizes are kept. Of two elements with the same start, the
// earlier one keeps size 0 and so contains no address.
template <class T, class Get>
void sort_and_infer(std::vector<T>* list, Get get) {
  if (list->empty()) return;
  std::stable_sort(list->begin(), list->end(),
                   [&](const T& a, const T& b) { return get(a).start() < get(b).start(); });
  for (size_t i = 0; i < list->size(); ++i) {
    SymbolInfo& s = get((*list)[i]);
    if (s.size() != 0) continue;
    if (i + 1 < list->size()) {
      uint64_t d = get((*list)[i + 1]).start() - s.start();
      s.setSize(d < kSizeCap ? d : kSizeCap);
    } else {
      s.setSize(kSizeCap);
    }
  }
}

}  // namespace

// A null uuid is stored as sixteen zero bytes, which is how the absolute pseudo-image gets its
// UUID.
SymbolInfo::SymbolInfo(uint64_t address, uint64_t size, const uint8_t* uuid)
    : start_(address), size_(size) {
  if (uuid)
    memcpy(uuid_, uuid, 16);
  else
    memset(uuid_, 0, 16);
}

std::shared_ptr<SymbolInfo> SymbolInfo::forSharedCache(const uint8_t* uuid, uint64_t unslid_base) {
  auto s = std::make_shared<SymbolInfo>(unslid_base, 0, uuid);
  // The dynamic loader of this system lists no shared-cache libraries: the running end
  // stays 0, so the range is kSizeCap bytes from the base.
  uint64_t end = 0;
  if (end > s->start())
    s->setSize(end - s->start());
  else
    s->setSize(kSizeCap);
  return s;
}

std::string SymbolInfo::get_uuid() const { return uuid_text(uuid_, false); }

bool SymbolInfo::uuid_is_zero() const {
  for (uint8_t b : uuid_)
    if (b) return false;
  return true;
}

Value BinaryImageSegment::details() const {
  char src[2] = {static_cast<char>(source_), 0};
  return Value(Array{Value(symbol_->get_uuid()),
                     Value(static_cast<unsigned long long>(symbol_->start())),
                     Value(std::string(src))});
}

Value FrameRef::value() const {
  return Value(
      Array{Value(static_cast<unsigned>(index)), Value(static_cast<unsigned long long>(offset))});
}

void sortSymbolsByAddressAndSetInferredSizes(std::vector<std::shared_ptr<SymbolInfo>>* list) {
  sort_and_infer(list, [](const std::shared_ptr<SymbolInfo>& s) -> SymbolInfo& { return *s; });
}

// A size of 0 means unknown. Call sortByAddressAndSetInferredSizes once the list is complete, as
// an image of size 0 matches no address.
void addImage(SegmentList* list, const uint8_t* uuid, uint64_t address, uint64_t size) {
  list->push_back(std::make_shared<BinaryImageSegment>(uuid, address, size));
}

void sortByAddressAndSetInferredSizes(SegmentList* list) {
  sort_and_infer(list, [](const SegmentRef& s) -> SymbolInfo& { return s->symbolInfo(); });
}

BinaryImageCatalog::BinaryImageCatalog()
    : absolute_(std::make_shared<BinaryImageSegment>(nullptr, 0, 0)) {}

// Appends without sorting. searchFrame does a binary search, so kernel_ must be in ascending order
// of start over all calls together.
void BinaryImageCatalog::setKernelImages(const SegmentList& segments) {
  kernel_.insert(kernel_.end(), segments.begin(), segments.end());
}

// The given size is not used, and searchFrame tests the start alone.
void BinaryImageCatalog::setMirovex(const uint8_t* uuid, uint64_t address, uint64_t) {
  mirovex_ = std::make_shared<BinaryImageSegment>(uuid, address, kSizeCap);
}

void BinaryImageCatalog::targetSharedCache(const uint8_t* uuid, uint64_t slide,
                                           uint64_t slid_base) {
  // Built with an explicit length because UUID bytes may contain zeros.
  std::string key(reinterpret_cast<const char*>(uuid), 16);
  // Set before the lookup, since a known cache may be targeted again with another slide.
  targeted_slide_ = slide;
  auto it = shared_.find(key);
  if (it != shared_.end()) {
    // May be the null marker, in which case no cache is targeted.
    targeted_ = it->second;
    return;
  }
  targeted_ = nullptr;
  std::shared_ptr<SymbolInfo> range;
  {
    std::lock_guard<std::mutex> g(loader_lock());
    auto c = range_cache().find(key);
    if (c != range_cache().end()) {
      range = c->second;
    } else {
      SymbolInfo probe(0, 0, uuid);
      if (!probe.uuid_is_zero()) {
        // The range is stored unslid, so one entry serves every slide: a slid base of 0x19000000
        // with slide 0x1000000 is kept as 0x18000000.
        range = SymbolInfo::forSharedCache(uuid, slid_base - slide);
        ++g_measurements;
        if (range)
          range_cache()[key] = range;
        else
          notes_.push_back("unable to instantiate shared cache " + uuid_text(uuid, true));
      }
    }
  }
  if (range) {
    // The range is shared but the segment is new, because source letter and number are stored in
    // the segment and differ between catalogues.
    targeted_ = std::make_shared<BinaryImageSegment>(range);
    shared_[key] = targeted_;
  } else {
    shared_[key] = nullptr;
  }
}

bool BinaryImageCatalog::isAddressInTargetedCache(uint64_t address) const {
  if (!targeted_) return false;
  uint64_t a = address - targeted_slide_;
  const SymbolInfo& s = targeted_->symbolInfo();
  // Comparing the distance from the start avoids computing start plus size, which could overflow.
  return s.start() <= a && a - s.start() < s.size();
}

// Source 0 means not used yet. The first call fixes both letter and number, and later calls return
// that number whatever source they pass. The number is kept in the segment, so it holds for the
// catalogue that marked it first.
uint32_t BinaryImageCatalog::markImageAsUsed(const SegmentRef& seg, char source) {
  if (seg->source() != 0) return seg->used_index();
  seg->setSource(static_cast<unsigned char>(source));
  seg->setUsed_index(static_cast<uint32_t>(used_.size()));
  used_.push_back(seg);
  return seg->used_index();
}

// *result is false when just the absolute pseudo-image took the address; result may be null.
FrameRef BinaryImageCatalog::searchFrame(uint64_t address, const SegmentList& process,
                                         bool* result) {
  auto contains = [&](const SegmentRef& s) {
    uint64_t st = s->symbolInfo().start();
    return st <= address && address - st < s->symbolInfo().size();
  };
  if (result) *result = true;
  if (mirovex_ && address >= mirovex_->symbolInfo().start())
    return {markImageAsUsed(mirovex_, 'U'), address - mirovex_->symbolInfo().start()};
  if (!kernel_.empty()) {
    // The last segment whose start is at or below the address.
    auto it = std::upper_bound(
        kernel_.begin(), kernel_.end(), address,
        [](uint64_t a, const SegmentRef& s) { return a < s->symbolInfo().start(); });
    // upper_bound finds the first start above the address, so begin means the address lies below
    // every kernel image. An address in a gap after the candidate fails contains and goes on to
    // the shared cache.
    if (it != kernel_.begin()) {
      const SegmentRef& s = *(it - 1);
      if (contains(s)) return {markImageAsUsed(s, 'K'), address - s->symbolInfo().start()};
    }
  }
  if (targeted_) {
    uint64_t a = address - targeted_slide_;
    const SymbolInfo& s = targeted_->symbolInfo();
    if (s.start() <= a && a - s.start() < s.size())
      return {markImageAsUsed(targeted_, 'S'), a - s.start()};
  }
  // A linear search, so the process list need not be sorted; where images overlap, the first one
  // wins.
  for (const auto& s : process)
    if (contains(s)) return {markImageAsUsed(s, 'P'), address - s->symbolInfo().start()};
  if (result) *result = false;
  return {markImageAsUsed(absolute_, 'A'), address};
}

// Segments enter used_ in number order, so the position in this array equals the index in a
// FrameRef.
Array BinaryImageCatalog::reportUsedImages() const {
  Array out;
  for (const auto& s : used_) out.push_back(s->details());
  return out;
}

void BinaryImageCatalog::appendNotesTo(std::vector<std::string>* notes) const {
  notes->insert(notes->end(), notes_.begin(), notes_.end());
}

// Catalogues that already wrapped a range keep it alive through their own shared pointers.
void BinaryImageCatalog::resetSharedCacheRanges() {
  std::lock_guard<std::mutex> g(loader_lock());
  range_cache().clear();
  g_measurements = 0;
}

size_t BinaryImageCatalog::sharedCacheMeasurements() {
  std::lock_guard<std::mutex> g(loader_lock());
  return g_measurements;
}

}  // namespace orv::crash
