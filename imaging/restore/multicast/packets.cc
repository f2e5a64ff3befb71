/*
 * Lays out the image stream as numbered datagrams: PassPlan decides which data or parity packet
 * comes next, the header functions turn its fields into bytes, and ComputeParity builds the parity
 * payloads. PassPlan touches no image bytes, so the caller reads each data range and keeps one
 * accumulator per slot. GroupMembers works from the image size and a parity packet's offset alone.
 */
#include "imaging/restore/multicast/packets.h"

namespace orv::blockcast::mcast {

void EncodeHeader(const StreamPacketHeader& h, uint8_t out[kHeaderSize]) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(h.offset >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(h.kind >> (24 - 8 * i));
  out[12] = uint8_t(h.stream_id >> 8);
  out[13] = uint8_t(h.stream_id);
  out[14] = uint8_t(h.reserved >> 8);
  out[15] = uint8_t(h.reserved);
}

StreamPacketHeader DecodeHeader(const uint8_t in[kHeaderSize]) {
  StreamPacketHeader h;
  for (int i = 0; i < 8; ++i) h.offset = (h.offset << 8) | in[i];
  for (int i = 0; i < 4; ++i) h.kind = (h.kind << 8) | in[8 + i];
  h.stream_id = uint16_t((in[12] << 8) | in[13]);
  h.reserved = uint16_t((in[14] << 8) | in[15]);
  return h;
}

void ComputeParity(uint8_t* accumulator, const uint8_t* payload, size_t length) {
  for (size_t i = 0; i < length; ++i) accumulator[i] ^= payload[i];
}

// With 1451 bytes, the data packets take slots 0 (1450 bytes) and 1 (1 byte). Parity then starts
// at slot 2, skips the empty slots 2 to 39 within one call, and yields slot 0 as kind 2 and slot 1
// as kind 3. An empty image yields a single final parity packet.
bool PassPlan::Next(PassStep* step) {
  // Each round either yields a step or moves to the next slot; the final slot is reached
  // within one round of the slots once the data has ended.
  for (uint32_t guard = 0; guard <= kSliceStride; ++guard) {
    if (finished_) return false;
    auto advance = [this] {
      if (++slot_ == kSliceStride) {
        slot_ = 0;
        row_ = row_ == kPacketsPerFec ? 0 : row_ + 1;
      }
    };
    if (row_ == kPacketsPerFec || offset_ >= size_) {
      uint32_t s = slot_;
      bool final = offset_ >= size_ && s == final_slot_;
      bool emit = has_member_[s] || final;
      PassStep st;
      st.parity = true;
      st.kind = final ? kKindFinalParity : kKindParity;
      st.slot = s;
      st.offset = first_[s];
      st.length = kPayloadSize;
      has_member_[s] = false;
      advance();
      if (final) finished_ = true;
      if (emit) {
        *step = st;
        return true;
      }
      continue;
    }
    uint64_t left = size_ - offset_;
    uint32_t len = left < kPayloadSize ? uint32_t(left) : kPayloadSize;
    if (row_ == 0 || !has_member_[slot_]) first_[slot_] = offset_;
    has_member_[slot_] = true;
    step->parity = false;
    step->kind = kKindData;
    step->slot = slot_;
    step->offset = offset_;
    step->length = len;
    offset_ += len;
    if (offset_ >= size_) final_slot_ = slot_;
    advance();
    return true;
  }
  return false;
}

// For 60 packets (87,000 bytes), offset 0 gives (60 + 39) / 40 = 2 members, and offset 29,000
// gives (40 + 39) / 40 = 1.
uint32_t GroupMembers(uint64_t size, uint64_t offset) {
  if (offset >= size) return 0;
  uint64_t packets = (size - offset + kPayloadSize - 1) / kPayloadSize;
  uint64_t members = (packets + kSliceStride - 1) / kSliceStride;
  return members < kPacketsPerFec ? uint32_t(members) : kPacketsPerFec;
}

}  // namespace orv::blockcast::mcast
