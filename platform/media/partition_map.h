// Partition maps: GPT and MBR, read from and written to a medium.
//
// A map is held as a PartitionMap (the codec's own form) and handed to callers that work on
// property lists as the dictionary model
//   {"Schemes": [{"ID": "GPT" | "MBR", "Sections": [{"ID": "MAP",
//       "Partitions": [{"Partition ID", "Type", "Name", "Offset", "Size", "GUID",
//                       "Status"}, ...],
//       "Media Block Count", "Media Offset"}]}]}
// with offsets and sizes in 512-byte sectors. TXM maps are never produced or read.
//
// Reading checks everything before use: the GPT header's signature, size, own CRC-32 and
// the CRC-32 of its entry array; entry counts and sizes within fixed bounds (at most 256
// entries of 128 bytes, 512 bytes for an entry); every partition inside the usable area and
// no two overlapping. A primary GPT that fails a check makes the read fail with
// kMapCorrupt (the backup header is not used to repair it: nothing is written on a damaged
// map). An MBR is accepted only with its 0x55AA signature and no protective entry; its
// partitions must lie inside the medium and not overlap.
//
// Writing lays out the whole map again: partitions are sorted by offset and numbered from
// 1 in that order ("Partition ID"); a GPT gets its protective MBR, primary header and
// entries, backup entries and header, all with fresh CRC-32s; partitions without a GUID get
// a random one. Results are ORV_OK, kNoMap (-5324, no map on the medium), kMapCorrupt
// (-5325), kNoRoom (-5344) for partitions outside the usable area or overlapping, or the
// medium's error.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/media/medium.h"
#include "platform/plist/yk_ref.h"

namespace orv::media {

constexpr int kNoSuchPartition = -5343;
constexpr int kNoRoom = -5344;
constexpr int kNoMap = -5324;
constexpr int kMapCorrupt = -5325;
constexpr int kTooManyCandidates = -5351;

// Bounds of what a map may claim.
constexpr uint32_t kGptMaxEntries = 256;
constexpr uint32_t kGptEntrySize = 128;
constexpr uint32_t kGptMaxEntrySize = 512;

// Scheme identifiers.
constexpr int kSchemeOther = 0;
constexpr int kSchemeTXM = 1;
constexpr int kSchemeMBR = 8;
constexpr int kSchemeGPT = 16;

struct Partition {
  uint32_t id = 0;        // "Partition ID": 1-based position in offset order
  std::string type;       // human type name ("Tavix_HFS", "Microsoft Basic Data", ...)
  std::string type_code;  // the scheme's own code: a GUID text, or "0x0C" for MBR
  std::string name;
  std::string guid;  // partition GUID (upper-case text); empty on MBR
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t status = 0;  // GPT attribute bits
};

struct PartitionMap {
  std::string scheme;  // "GPT" or "MBR"
  uint64_t media_block_count = 0;
  uint64_t media_offset = 0;
  uint64_t first_usable = 0;
  uint64_t last_usable = 0;  // inclusive
  std::string disk_guid;
  std::vector<Partition> partitions;
};

int XwYkReadMedia(Medium& m, PartitionMap* out);
int XwYkWriteMedia(Medium& m, PartitionMap& map);

// A new empty GPT for a medium of `sectors` sectors (usable area 34 .. sectors - 34).
PartitionMap NewGptMap(uint64_t sectors);

// The dictionary model of a map.
yk::Ref<YkDictionaryRef> MapToDictionary(const PartitionMap& map);

// Type names. XwHumanToType gives the scheme's code for a name ("" when the scheme has no
// such type); XwTypeToHuman the name for a code (the code text itself when unknown).
std::string XwHumanToType(int scheme, const std::string& name);
std::string XwTypeToHuman(int scheme, const std::string& code);
int XwSchemeSearchByDescriptor(const std::string& scheme_name);

// Codec primitives, exposed for tests and fuzzing.
uint32_t Crc32(const void* data, size_t len);
std::string GuidToText(const uint8_t bytes[16]);
bool GuidFromText(const std::string& text, uint8_t bytes[16]);

}  // namespace orv::media
