// Digests of the regular files one archiving worker examines: the cksum checksum, SHA-1 and
// SHA-256 of each file, from one read of it.
//
// A DigestFeed belongs to one thread, which feeds it files one after the other. feed() reads
// an open file from its offset to its end into slots of kDigestSlotSize bytes (several small
// files share a slot) and leaves the digests to the slot's hashers. With helpers, each
// selected SHA digest has its own thread (the checksum goes with the first), which hashes the
// slots in order while the feeding thread reads on: at most kDigestHelperSlots slots are in
// flight. Without helpers (not asked for, no SHA digest selected, or a thread could not be
// started) the feeding thread hashes each slot itself when it is full. A file that ends a slot
// goes on in the next one, so a file is never held whole.
//
// A target's digests are stored once the file's last slot is hashed, which is certain only
// after finish() (or the destructor, which finishes and stops the helpers). The targets must stay
// valid until then. feed() returns 0, or -1 after a failed read (errno kept); the bytes read before
// the failure are digested all the same, so a failed file's target holds digests of a prefix and
// must not be used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/digest/digest.h"
#include "update/archive/stream/pc_digest.h"

constexpr size_t kDigestSlotSize = 1048576;
constexpr size_t kDigestHelperSlots = 3;

// Where a file's digests go; a null pointer: that digest is not computed.
struct DigestTarget {
  uint32_t* cks;
  uint8_t* sha1;    // 20 bytes
  uint8_t* sha256;  // 32 bytes
};

class DigestFeed {
 public:
  DigestFeed() = default;
  DigestFeed(const DigestFeed&) = delete;
  DigestFeed& operator=(const DigestFeed&) = delete;
  ~DigestFeed();

  // Selects the digests and allocates the slots; helpers: hash on threads of their own.
  // false: no memory (the feed must not be used).
  bool init(bool cks, bool sha1, bool sha256, bool helpers);
  // Whether helper threads hash the slots.
  bool threaded() const { return threaded_; }
  // Reads fd to its end (sizeHint: the size its status gave, which only places the bytes).
  int feed(int fd, uint64_t sizeHint, const DigestTarget& target);
  // Hashes every slot fed so far and waits for it: every target holds its digests after.
  void finish();

 private:
  enum : uint8_t { kFirst = 1, kLast = 2 };
  struct Segment {
    DigestTarget target;
    uint32_t offset, length;
    uint8_t flags;
  };
  struct Slot {
    uint8_t* data = nullptr;
    size_t used = 0;
    std::vector<Segment> segments;
  };
  struct Hasher {
    bool sha = false;  // computes the SHA digest of `kind`
    orv_digest_kind kind = ORV_DIGEST_SHA1;
    orv_digest_ctx ctx = {nullptr, ORV_DIGEST_SHA1};
    bool cks = false;  // computes the checksum
    CKSUM_CTX ck = {0, 0};
    uint64_t done = 0;  // slots hashed
    std::thread thread;
  };

  Slot* acquire();
  void publish();
  void hash(Hasher& h, const Slot& s);
  void helperLoop(Hasher* h);
  uint64_t doneByAll() const;  // under mutex_
  void stopHelpers();

  bool threaded_ = false;
  std::unique_ptr<uint8_t[]> storage_;
  std::vector<Slot> slots_;
  std::vector<Hasher> hashers_;
  bool acquired_ = false;  // slots_[produced_ % size] is being filled
  uint64_t produced_ = 0;  // slots handed to the hashers
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_, freed_;
};
