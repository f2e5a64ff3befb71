// Stream datagrams and their parity.
//
// Every datagram starts with a 16-byte big-endian header {offset u64, kind u32, stream ID
// u16, reserved u16}, followed by at most kPayloadSize bytes. The image is sent in stripes
// of kStripePackets data packets; data packet k of a stripe belongs to parity slot
// k mod kSliceStride as its row k div kSliceStride. After the kPacketsPerFec rows the
// stripe's parity packets follow in slot order; each carries the byte-wise XOR of its
// members' payloads and the offset of its first member. In the last stripe the parity
// sequence continues after the slot of the final data packet and wraps around to end with
// it (kind 3); slots that protect no packet of that stripe send nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace orv::blockcast::mcast {

constexpr uint32_t kPayloadSize = 1450;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kDatagramSize = kHeaderSize + kPayloadSize;  // 1466
constexpr uint32_t kPacketsPerFec = 25;
constexpr uint32_t kSliceStride = 40;
constexpr uint32_t kStripePackets = kPacketsPerFec * kSliceStride;          // 1000
constexpr uint64_t kStripeBytes = uint64_t(kStripePackets) * kPayloadSize;  // 1,450,000
constexpr uint32_t kMaxRetry = 1 << 20;

enum PacketKind : uint32_t { kKindData = 0, kKindParity = 2, kKindFinalParity = 3 };

struct StreamPacketHeader {
  uint64_t offset = 0;
  uint32_t kind = 0;
  uint16_t stream_id = 0;
  uint16_t reserved = 0;
};

void EncodeHeader(const StreamPacketHeader& h, uint8_t out[kHeaderSize]);
StreamPacketHeader DecodeHeader(const uint8_t in[kHeaderSize]);

// XOR of `length` bytes of payload into the accumulator.
void ComputeParity(uint8_t* accumulator, const uint8_t* payload, size_t length);

// One step of a pass: a data packet [offset, offset + length) or a parity packet of `slot`
// whose group starts at `offset`.
struct PassStep {
  bool parity = false;
  uint32_t kind = kKindData;
  uint32_t slot = 0;
  uint64_t offset = 0;
  uint32_t length = 0;  // payload bytes (kPayloadSize for parity)
};

// Walks the packets of one pass over an image of `size` bytes in sending order. The sender
// and the tests share it, so the layout is written down once.
class PassPlan {
 public:
  explicit PassPlan(uint64_t size) : size_(size) {}
  // The next step; false after the final parity packet.
  bool Next(PassStep* step);
  uint64_t size() const { return size_; }

 private:
  uint64_t size_;
  uint64_t offset_ = 0;
  uint32_t slot_ = 0, row_ = 0;
  uint64_t first_[kSliceStride] = {};
  bool has_member_[kSliceStride] = {};
  bool data_done_ = false, finished_ = false;
  uint32_t final_slot_ = 0;
};

// Members of the group whose parity names `offset`, in an image of `size` bytes.
uint32_t GroupMembers(uint64_t size, uint64_t offset);

}  // namespace orv::blockcast::mcast
