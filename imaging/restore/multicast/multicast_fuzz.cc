// Fuzz target: what a multicast peer sends. The first byte picks the reader: 'm' the
// serialized stream metadata, 'i' an Initiate reply, 'd' a datagram, 's' a run of
// datagrams stored in a small stream buffer with parity repair (then every range the
// buffer says it holds is read back), anything else a control message read from a socket.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "imaging/restore/multicast/client.h"
#include "imaging/restore/multicast/control.h"
#include "imaging/restore/multicast/metadata.h"
#include "imaging/restore/multicast/stream_buffer.h"
#include "platform/media/plist_build.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::blockcast::mcast;
  if (size < 1 || size > 65536) return 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  switch (data[0]) {
    case 'm': {
      StreamMetadata m;
      DeserializeStreamMetadata(p, n, &m);
      break;
    }
    case 'i': {
      auto obj = orv::media::pl::from_bytes(p, n);
      if (YkDictionaryRef d = orv::yk::as_dict(obj.get())) {
        StreamClient c;
        ParseInitiateReply(d, true, &c);
        ClientGroupMembers(c, 0);
      }
      break;
    }
    case 'd': {
      StreamClient c;
      c.stream_id = 0x4242;
      c.packet_payload_size = 1450;
      c.packet_size = 1466;
      c.packets_per_fec = 25;
      c.fec_slice_stride = 40;
      c.payload.size = n > 8 ? 1450 * 3 + p[0] : 0;
      StreamPacketHeader h;
      uint32_t len = 0;
      if (ClassifyDatagram(c, p, n, false, &h, &len) == kData && h.offset + len > c.payload.size)
        __builtin_trap();
      break;
    }
    case 's': {
      // p[0]: ring packets, p[1]: image packets; then records {kind, packet index, fill}.
      if (n < 2) break;
      StreamClient c;
      c.stream_id = 0x4242;
      c.packet_payload_size = 1450;
      c.packet_size = 1466;
      c.packets_per_fec = 25;
      c.fec_slice_stride = 40;
      c.payload.size = uint64_t(p[1] + 1) * 1450 - (p[1] & 7);
      StreamBuffer b;
      if (b.Setup(c.payload.size, 1450, uint64_t(p[0] + 1) * 1450) != 0) break;
      b.SetStaleCheck(true);
      std::vector<uint8_t> d(1466);
      for (size_t i = 2; i + 3 <= n; i += 3) {
        StreamPacketHeader h;
        h.kind = p[i] & 3;
        h.offset = uint64_t(p[i + 1]) * 1450;
        h.stream_id = 0x4242;
        EncodeHeader(h, d.data());
        memset(d.data() + kHeaderSize, p[i + 2], 1450);
        StreamPacketHeader got;
        uint32_t len = 0;
        int kind = ClassifyDatagram(c, d.data(), d.size(), false, &got, &len);
        if (kind != kData && kind != kParity) continue;
        StreamEntry e{d.data() + kHeaderSize,
                      1450,
                      got.offset,
                      kind == kParity,
                      kind == kParity ? ClientGroupMembers(c, got.offset) : 0,
                      40};
        if (kind == kData && len < 1450) memset(d.data() + kHeaderSize + len, 0, 1450 - len);
        if (b.ApplyParityRepair(&e, 1, false, true) != 0) break;
      }
      std::vector<uint8_t> out(1450);
      for (uint64_t k = 0; k * 1450 < c.payload.size; ++k)
        if (b.Has(k * 1450, 1450) && b.Read(out.data(), k * 1450, 1450) != 0) __builtin_trap();
      break;
    }
    default: {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
      if (write(sv[0], p, n) == ssize_t(n)) {
        shutdown(sv[0], SHUT_WR);
        std::vector<uint8_t> raw;
        orv::yk::Ref<YkTypeRef> msg;
        ReadMessage(sv[1], &raw, &msg);
      }
      close(sv[0]);
      close(sv[1]);
    }
  }
  return 0;
}
