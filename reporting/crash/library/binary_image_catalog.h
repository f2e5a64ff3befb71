// The binary-image catalogue: turns raw code addresses of a stackshot (kernel and user
// frames, wait events, continuations) into (image number, offset) pairs and lists the
// images that were referenced, numbered in the order of their first use.
//
// Kinds of image, searched in this order: the prelinked kernel image ("U", every address at
// or above its start), the kernel task's images ("K", binary search over the sorted list),
// the targeted shared cache ("S", addresses reduced by its slide), the images of the process
// that owns the frame ("P", first match in list order), and the absolute pseudo-image ("A",
// all-zero UUID, start 0, which takes everything else with the address as offset).
//
// Shared-cache ranges are measured once per process and kept in a process-wide cache under
// one lock (the loader queue); each catalogue wraps them in segments of its own, so the
// numbering is per catalogue. A cache that cannot be measured (an all-zero UUID) is
// recorded with a null marker so that the same catalogue never tries it again. On this
// system the dynamic loader reports no shared-cache libraries, so a measured cache covers
// kSizeCap bytes from its unslid base.
//
// One catalogue is used by one thread; SymbolInfo ranges are atomics because the shared
// ones are seen by every catalogue of the process.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/report/value.h"

namespace orv::crash {

constexpr uint64_t kSizeCap = 0x40000000;

class SymbolInfo {
 public:
  SymbolInfo(uint64_t address, uint64_t size, const uint8_t* uuid);
  // Measures a shared cache from its unslid base.
  static std::shared_ptr<SymbolInfo> forSharedCache(const uint8_t* uuid, uint64_t unslid_base);
  std::string get_uuid() const;  // 36 lower-case characters with dashes
  const uint8_t* uuid() const { return uuid_; }
  uint64_t start() const { return start_.load(); }
  uint64_t size() const { return size_.load(); }
  void setStart(uint64_t v) { start_.store(v); }
  void setSize(uint64_t v) { size_.store(v); }
  bool uuid_is_zero() const;

 private:
  uint8_t uuid_[16];
  std::atomic<uint64_t> start_;
  std::atomic<uint64_t> size_;
};

class BinaryImageSegment {
 public:
  explicit BinaryImageSegment(std::shared_ptr<SymbolInfo> s) : symbol_(std::move(s)) {}
  BinaryImageSegment(const uint8_t* uuid, uint64_t address, uint64_t size)
      : symbol_(std::make_shared<SymbolInfo>(address, size, uuid)) {}
  // [UUID string, start, source letter]
  report::Value details() const;
  SymbolInfo& symbolInfo() const { return *symbol_; }
  int32_t source() const { return source_; }
  void setSource(int32_t s) { source_ = s; }
  uint32_t used_index() const { return used_index_; }
  void setUsed_index(uint32_t i) { used_index_ = i; }

 private:
  std::shared_ptr<SymbolInfo> symbol_;
  int32_t source_ = 0;
  uint32_t used_index_ = 0;
};

using SegmentRef = std::shared_ptr<BinaryImageSegment>;
using SegmentList = std::vector<SegmentRef>;

// List helpers: sort by start and give every element of unknown size (0) the distance to
// its successor, capped at kSizeCap (the last one kSizeCap).
void sortSymbolsByAddressAndSetInferredSizes(std::vector<std::shared_ptr<SymbolInfo>>* list);
void addImage(SegmentList* list, const uint8_t* uuid, uint64_t address, uint64_t size);
void sortByAddressAndSetInferredSizes(SegmentList* list);

struct FrameRef {
  uint32_t index;
  uint64_t offset;
  report::Value value() const;  // [index, offset]
};

class BinaryImageCatalog {
 public:
  BinaryImageCatalog();
  void setKernelImages(const SegmentList& segments);
  void setMirovex(const uint8_t* uuid, uint64_t address, uint64_t size);
  void targetSharedCache(const uint8_t* uuid, uint64_t slide, uint64_t slid_base);
  bool isAddressInTargetedCache(uint64_t address) const;
  uint32_t markImageAsUsed(const SegmentRef& seg, char source);
  FrameRef searchFrame(uint64_t address, const SegmentList& process, bool* result);
  report::Array reportUsedImages() const;
  void appendNotesTo(std::vector<std::string>* notes) const;
  std::vector<std::string>& notes() { return notes_; }
  size_t used_count() const { return used_.size(); }

  // Forgets the process-wide shared-cache ranges (tests).
  static void resetSharedCacheRanges();
  static size_t sharedCacheMeasurements();

 private:
  SegmentRef absolute_;
  SegmentRef mirovex_;
  SegmentList kernel_;
  SegmentRef targeted_;  // null: none
  uint64_t targeted_slide_ = 0;
  // UUID bytes -> segment, or nullptr as the null marker.
  std::map<std::string, SegmentRef> shared_;
  SegmentList used_;
  std::vector<std::string> notes_;
};

}  // namespace orv::crash
