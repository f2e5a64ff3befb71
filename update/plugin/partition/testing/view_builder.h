// Test helpers of the partition library: a Vomo view image (block 0 with the media
// signature, a GUID partition table in blocks 1 and 2), the registry file of a device, and
// hooks that collect the library's messages and commands.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/media/vomo/vomo.h"

namespace libpartition::testing {

struct ViewPart {
  std::string name;
  uint64_t blocks;
  uint8_t guid[16];  // unique partition GUID as stored (mixed-endian)
};

struct ViewSpec {
  uint32_t block_size = 4096;
  uint64_t block_count = 1024;
  std::vector<ViewPart> parts;  // laid out from the first usable block, in order
  uint32_t entry_count = 0;     // 0: the number of parts
  bool signature = true;
};

// The bytes of a view image (block_size * block_count; only blocks 0 to 2 carry data).
std::vector<uint8_t> build_view(const ViewSpec& spec);
// The header and entries of an image (for checks and for damaging it).
VomoGPTHeader header_of(const std::vector<uint8_t>& image, uint32_t block_size);
VomoGPTEntry entry_of(const std::vector<uint8_t>& image, uint32_t block_size, int index);
// Recomputes the checksums of an image's table (after a test changed a field).
void reseal(std::vector<uint8_t>* image, uint32_t block_size);
// A GUID with every byte `seed`.
void fill_guid(uint8_t guid[16], uint8_t seed);
// The UUID text of a stored GUID.
std::string guid_text(const uint8_t guid[16]);

// A registry media entry for registry.plist.
struct Media {
  std::string name;
  std::string bsd;
  std::string hint;
  bool leaf = true;
  std::string uuid;
  std::vector<Media> children;
};
// registry.plist with "disk0" (of `disk_size` bytes) holding `children`.
std::string registry_xml(const std::vector<Media>& children, uint64_t disk_size = 0,
                         const std::string& extra_entries = "");

// Message and command hooks: every message and every command line (arguments joined by
// blanks) is collected; commands answer `command_status`.
void install_hooks();
std::string& messages();
std::vector<std::string>& commands();
extern int command_status;

}  // namespace libpartition::testing
