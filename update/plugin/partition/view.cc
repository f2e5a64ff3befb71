#include "update/plugin/partition/view.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/partition_map.h"
#include "update/plugin/partition/device_io.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/partition/state.h"

static_assert(sizeof(VomoGPTEntry) == libpartition::kEntrySize);

namespace libpartition {

namespace {

constexpr const char kMediaDevice[] = "/dev/rdisk0s1";
constexpr uint64_t kGptSignature = 0x5452415020494645ull;  // "EFI PART"
constexpr size_t kSignatureOffset = 440;

// Opens the view; false after logging the fault (`open_message` for a failed open).
bool open_view(bool writable, Device* dev, const char* open_message = "failed to open %s") {
  OpenFault fault;
  const int err = open_device(kMediaDevice, writable, true, dev, &fault);
  switch (fault) {
    case OpenFault::kNone:
      return err == 0;
    case OpenFault::kOpen:
      _partition_log(open_message, kMediaDevice);
      return false;
    case OpenFault::kBlockCount:
      _partition_log("ioctl DKIOCGETBLOCKCOUNT failed");
      return false;
    case OpenFault::kStat:
      _partition_log("failed to stat %s", kMediaDevice);
      return false;
    case OpenFault::kNotRaw:
      _partition_log("%s is not a suitable device (try /dev/rdisk*)", kMediaDevice);
      return false;
    case OpenFault::kBlockSize:
      _partition_log("ioctl DKIOCGETBLOCKSIZE failed");
      return false;
  }
  return false;
}

uint32_t header_crc(const uint8_t* block1, uint32_t header_size) {
  std::vector<uint8_t> h(block1, block1 + header_size);
  memset(h.data() + offsetof(VomoGPTHeader, HeaderCRC32), 0, 4);
  return orv::media::Crc32(h.data(), h.size());
}

// Why the header in block 1 (and the array in block 2) cannot be used, or NULL.
const char* header_fault(const uint8_t* block1, const uint8_t* block2, uint32_t bs) {
  VomoGPTHeader h;
  memcpy(&h, block1, kHeaderCopy);
  if (h.Signature != kGptSignature) return "bad signature";
  if (h.HeaderSize < kHeaderCopy || h.HeaderSize > bs) return "bad header size";
  if (h.SizeOfPartitionEntry != kEntrySize) return "bad entry size";
  if (header_crc(block1, h.HeaderSize) != h.HeaderCRC32) return "bad header checksum";
  if (static_cast<uint64_t>(h.NumberOfPartitionEntries) * kEntrySize > bs)
    return "entry array beyond its block";
  if (orv::media::Crc32(block2, size_t{h.NumberOfPartitionEntries} * kEntrySize) !=
      h.PartitionEntryArrayCRC32)
    return "bad entry array checksum";
  if (h.FirstUsableLBA > h.LastUsableLBA) return "bad usable range";
  for (uint32_t i = 0; i < examined_entries(h); i++) {
    VomoGPTEntry e;
    memcpy(&e, block2 + size_t{i} * kEntrySize, sizeof e);
    if (e.StartingLBA < h.FirstUsableLBA || e.EndingLBA > h.LastUsableLBA ||
        e.StartingLBA > e.EndingLBA)
      return "entry outside the usable blocks";
  }
  return nullptr;
}

}  // namespace

uint32_t examined_entries(const VomoGPTHeader& header) {
  return std::min(header.NumberOfPartitionEntries, kViewEntries);
}

bool read_view(View* view) {
  Device dev;
  if (!open_view(false, &dev)) return false;
  const uint32_t bs = dev.block_size;
  if (bs < kMinBlockSize || bs > kMaxBlockSize) {
    _partition_log("block size %u of %s not supported", bs, kMediaDevice);
    return false;
  }
  const uint64_t count = dev.block_count;
  if (count < 3) {
    _partition_log("Failed to read MBR from %s", kMediaDevice);
    return false;
  }
  std::vector<uint8_t> buf(size_t{bs} * 2);
  if (read_blocks(dev, 0, 1, buf.data()) != 0) {
    _partition_log("Failed to read MBR from %s", kMediaDevice);
    return false;
  }
  uint32_t signature = 0;
  memcpy(&signature, buf.data() + kSignatureOffset, 4);
  if (signature != vomo_media_signature) {
    _partition_log("%s not managed by Vomo", kMediaDevice);
    return false;
  }
  if (read_blocks(dev, 1, 2, buf.data()) != 0) {
    _partition_log("Failed to read GPT header and table from %s", kMediaDevice);
    return false;
  }
  if (const char* why = header_fault(buf.data(), buf.data() + bs, bs)) {
    _partition_log("GPT header and table of %s refused: %s", kMediaDevice, why);
    return false;
  }
  view->block_size = bs;
  view->block_count = count;
  memcpy(&view->header, buf.data(), kHeaderCopy);
  memcpy(view->entries, buf.data() + bs, sizeof view->entries);

  auto& s = state();
  int32_t found[PARTITION_ROWS] = {-1, -1, -1, -1};
  for (uint32_t i = 0; i < examined_entries(view->header); i++) {
    for (int row = 0; row < PARTITION_ROWS; row++) {
      uint16_t name[36] = {};
      if (!get_unicode_partition_name(row, name)) {
        _partition_log("Could not get unicode name for partition %s", s.table[row].name);
        return false;
      }
      if (memcmp(name, view->entries[i].PartitionName, sizeof name) == 0) {
        if (found[row] < 0) found[row] = static_cast<int32_t>(i);
        break;
      }
    }
  }
  for (int row = 0; row < PARTITION_ROWS; row++) s.table[row].index = found[row];
  return true;
}

bool write_view(const VomoGPTHeader& header, const VomoGPTEntry* entries, uint32_t bs) {
  Device dev;
  if (!open_view(true, &dev, "Failed to open %s to write new GPT header out to disk.\n"))
    return false;
  if (dev.block_size != bs) {
    _partition_log("Failed to open %s to write new GPT header out to disk.\n", kMediaDevice);
    return false;
  }
  VomoGPTHeader h = header;
  std::vector<uint8_t> buf(size_t{bs} * 2, 0);
  uint8_t* block1 = buf.data();
  uint8_t* block2 = buf.data() + bs;
  memcpy(block2, entries, size_t{kViewEntries} * kEntrySize);
  if (h.HeaderSize < kHeaderCopy || h.HeaderSize > bs) h.HeaderSize = kHeaderCopy;
  const uint64_t array_bytes = uint64_t{h.NumberOfPartitionEntries} * kEntrySize;
  h.PartitionEntryArrayCRC32 =
      orv::media::Crc32(block2, static_cast<size_t>(std::min<uint64_t>(array_bytes, bs)));
  h.HeaderCRC32 = 0;
  memcpy(block1, &h, kHeaderCopy);
  h.HeaderCRC32 = header_crc(block1, h.HeaderSize);
  memcpy(block1, &h, kHeaderCopy);
  if (int err = write_blocks(dev, 1, 2, buf.data())) {
    _partition_log("failed to write GPT header and table to %s. errno=%d : %s", kMediaDevice, err,
                   orv_strerror(err));
    return false;
  }
  _partition_log("Wrote GPT header back to disk");
  dev.medium.reset();
  sync();
  return true;
}

}  // namespace libpartition
