// The multicast client: the control connection, the stream receiver with parity repair,
// the loop passes and the out-of-band retries that complete the image.
//
// The client listens for the server's one control connection (on 127.0.0.1 unless
// ORVANE_BLOCKCAST_LISTEN_ADDRESS names another local address), asks "Initiate", then
// "Metadata" (size and SHA-1 checked against the Initiate reply; the request also releases
// the server's passes), and receives the image file: from the multicast group, repairing
// single losses per parity group and filling what a pass missed from the next pass or by
// single-range "OOBData" requests of at most "Max Retry" bytes on the control connection;
// or, without a group, over the control connection ("Payload") with a digest or signature
// check. A --file copy receives the image into the target file; a restore onto a device
// reads it from the stream buffer while it arrives, through the image opened on the stream.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "imaging/restore/context.h"
#include "imaging/restore/multicast/metadata.h"
#include "imaging/restore/multicast/packets.h"
#include "platform/plist/yk_ref.h"

namespace orv::blockcast::mcast {

// More passes than this without a complete image end the receive as packet loss.
constexpr int kMaxStreamPasses = 8;
// A pass that brings less than this share of the image's packets is packet loss.
constexpr double kMinPassShare = 0.8;
// Missing data above this waits for the next pass instead of out-of-band retries.
constexpr uint64_t kMaxRetryTotal = 64ull << 20;
constexpr uint64_t kNearWindow = 150ull << 20;
// Bounds on what an Initiate reply may announce.
constexpr uint32_t kMaxPacketPayload = 65000;
constexpr uint32_t kMaxPacketsPerFec = 1000;
constexpr uint32_t kMaxSliceStride = 100000;
constexpr uint32_t kMaxChecksumChunk = 64u << 20;

struct StreamEndpoint {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;  // 0: no address
  uint16_t port = 0;
  uint64_t size = 0;
  bool has_checksum = false;
  uint8_t checksum[20] = {};
  bool has_passphrase = false;
  std::string passphrase;
};

struct StreamClient {
  StreamEndpoint payload, metadata;
  StreamMetadata stream_metadata;
  uint16_t stream_id = 0;
  uint32_t packet_payload_size = 0, packet_size = 0;
  uint32_t packets_per_fec = 0, fec_slice_stride = 0;
  uint32_t max_retry = 0, checksum_chunk_size = 0;
  bool dns_sd_status = false;
  std::string image_name;
};

// 0, 1 (a newer server) or 22 (a missing or unusable packet layout).
int ParseInitiateReply(YkDictionaryRef reply, bool chunk_checksum, StreamClient* c);
void ParseStreamEndpoint(YkDictionaryRef d, StreamEndpoint* e);

// A name the server chose for the saved image: a plain file name.
bool IsPlainFileName(const std::string& name);

enum DatagramClass { kIgnore = 0, kData = 1, kParity = 2, kMalformed = 3 };
// Classifies a received datagram of n bytes (truncated: it was longer than the buffer).
// *payload_len is the number of image bytes it carries (data) or the payload size (parity).
int ClassifyDatagram(const StreamClient& c, const uint8_t* d, size_t n, bool truncated,
                     StreamPacketHeader* h, uint32_t* payload_len);

// The number of members of the parity group at `offset`.
uint32_t ClientGroupMembers(const StreamClient& c, uint64_t offset);

}  // namespace orv::blockcast::mcast

namespace orv::blockcast {
struct StreamCopySource;
// Receives the stream of a blockcast:// source. For a --file target the image is saved and
// checked (result 0 or an error, *done set). For a restore onto a device the group is
// joined and the metadata fetched; the source image is then opened on the stream
// (OpenStreamedImage) and read while the copy runs. Without a group (payload mode) the
// metadata is fetched the same way and the image, requested once the copy first reads,
// comes over the control connection into the stream buffer; it is received to its end and
// its digest or signature checked when the copy stops the receiver.
int ReceiveMulticastImage(BlockcastContext* c, bool* done);

// The restore's source image on the stream: a disk image on a vectored backing store whose
// reads the stream reader answers (header chunks of the metadata first, then the stream
// buffer, fetched data on retry passes). 0 (c->source_image set) or 22.
int OpenStreamedImage(BlockcastContext* c);
// Releases the source image, the reader, the receiver and the connections. 0.
int CloseStreamedImage(BlockcastContext* c);
// The copy engine's view of the opened stream (none before OpenStreamedImage).
StreamCopySource* ActiveStreamCopySource();
// The progress callback of the image checksum check of a received file: message code
// kChecksumProgressMessage with a float percent prints the two-percent steps from *shown
// (the last percent shown) up to it ("PINF\t%d\t100\tverify" under --puppetstrings, else
// the tens as numbers and the rest as dots) and stores the last step; other codes are
// ignored. Always 0.
constexpr int kChecksumProgressMessage = 1;
int ReportImageChecksumProgress(int message, const void* image, const float* percent,
                                int32_t* shown);
// The stream metadata's "Filesystems" (none without a stream), and the extent in sectors of
// the partition with this "Partition ID" in its "Partitions": 0, 2 (no partition map), -50
// (no such partition) or 22 (a malformed entry).
YkDictionaryRef StreamFilesystems();
int StreamPartitionExtent(uint32_t partition_id, uint64_t* offset, uint64_t* size);
}  // namespace orv::blockcast
