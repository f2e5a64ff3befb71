// Fuzz target: what a multicast peer sends. The first byte picks the reader: 'm' the
// serialized stream metadata, 'i' an Initiate reply, 'd' a datagram, anything else a
// control message read from a socket.
#include <sys/socket.h>
#include <unistd.h>

#include "imaging/restore/multicast/client.h"
#include "imaging/restore/multicast/control.h"
#include "imaging/restore/multicast/metadata.h"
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
