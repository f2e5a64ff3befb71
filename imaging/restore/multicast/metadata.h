// Stream metadata: what a client needs before the stream reaches an image's bytes.
//
// The record holds the image's partition-map description ("Partitions", when it has a
// map with partitions), its file-system table ("Filesystems", one entry keyed by the
// partition's index as decimal text), the image size, the header chunks (the byte ranges
// of the image file read while opening it, with their bytes; sorted, merged) and, on the
// server only, the throttle ranges of strongly compressed regions.
//
// The serialized form is the gzip deflate of the XML dictionary {"Partitions", "Filesystems",
// "Image Size", "Chunks": [zlib deflate of {offset u64 BE, length u32 BE, bytes}]}; the
// same image always gives the same bytes. Inflation is bounded: the XML by
// kMaxMetadataBytes, each chunk by kMaxMetadataChunkBytes; nothing is allocated for what
// a peer merely claims.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast::mcast {

constexpr size_t kMaxMetadataBytes = 128u << 20;
constexpr size_t kMaxMetadataChunkBytes = (64u << 20) + 512;
constexpr size_t kMaxMetadataChunks = 4096;

struct MetadataChunk {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

struct ThrottleRange {
  uint64_t start = 0, end = 0;
  double ratio = 0, factor = 1;
};

struct StreamMetadata {
  yk::Ref<YkDictionaryRef> partitions;
  yk::Ref<YkDictionaryRef> filesystems;
  uint64_t image_size = 0;
  std::vector<MetadataChunk> chunks;
  std::vector<ThrottleRange> throttle;  // never serialized
};

// Adds a chunk, keeping the list sorted and merged (touching and overlapping chunks join).
void AddMetadataChunk(StreamMetadata* m, uint64_t offset, const uint8_t* bytes, size_t len);

// Builds the metadata of the image file at `path` (a path of the system). With `throttle`
// set, compressed regions whose ratio exceeds `throttle_ratio` become throttle ranges.
int BuildStreamMetadata(const std::string& path, StreamMetadata* out, bool throttle,
                        double throttle_ratio);

std::vector<uint8_t> SerializeStreamMetadata(const StreamMetadata& m);
// 0 or 22 (with a message).
int DeserializeStreamMetadata(const uint8_t* data, size_t len, StreamMetadata* out);

// zlib (window 15) or gzip (31) deflate; false on a zlib error.
bool DeflateStreamMetadata(const uint8_t* data, size_t len, int level, bool gzip,
                           std::vector<uint8_t>* out);
// Inflates a zlib or gzip stream of at most `cap` output bytes; false on an error, a
// truncated stream or output beyond the cap.
bool InflateStreamMetadata(const uint8_t* data, size_t len, size_t cap, std::vector<uint8_t>* out);

// Creates (mode 0644 before the umask; an existing file is truncated, a link is not
// followed) and writes the file; 0 or an error number.
int WriteMetadataFile(const std::vector<uint8_t>& data, const std::string& path);

}  // namespace orv::blockcast::mcast
