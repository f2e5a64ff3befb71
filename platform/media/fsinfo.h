// File-system detection and information of a medium.
//
// XwFileSystemDetect names the file system at the start of a medium: HFS Plus (also HFSX,
// hidden and wrapped variants), FAT (12/16/32), exFAT, NTFS and Velk. XwYkCreateFSInfo
// describes it: "Filesystem" ("HFS+", "HFSX", "HFS+ Embedded", "FAT32", "FAT16", "FAT12",
// "exFAT", "NTFS", "Velk"), "Tidemark" (the last sector in use), "Volume offset" (start of a
// wrapped volume) and, when asked for, "Data Runs": the sector runs in use, in order, each
// {Type 1, Origin, Length}. FAT and HFS Plus runs come from their allocation tables (FAT
// chains and the allocation bitmap); exFAT, NTFS and Velk are described as one run over the
// whole volume. Every field read from the volume is checked against the medium before use;
// a table that claims more than the medium holds is refused with ORV_EILSEQ; a medium that
// holds none of these file systems gives kNotRecognised (-4).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/media/medium.h"
#include "platform/plist/yk_ref.h"

namespace orv::media {

constexpr int kNotRecognised = -4;

// A Velk container starts with its superblock, whose magic ("NXSB") stands at byte 32.
constexpr char kVelkContainerMagic[4] = {'N', 'X', 'S', 'B'};
constexpr size_t kVelkContainerMagicOffset = 32;

enum class FsKind { kUnknown, kHFSPlus, kHFSX, kFAT, kExFAT, kNTFS, kVelk };

struct Run {
  uint64_t origin = 0;
  uint64_t length = 0;
};

struct FsInfo {
  FsKind kind = FsKind::kUnknown;
  std::string filesystem;
  uint64_t tidemark = 0;
  uint64_t volume_offset = 0;
  uint64_t volume_size = 0;  // sectors of the volume (wrapped: the embedded volume)
  bool hidden = false;       // an HFS Plus signature stored inverted
  std::vector<Run> runs;     // filled when record_runs
};

struct FsInfoOptions {
  bool record_runs = false;
  uint64_t start_offset = 0;  // added to every run origin ("Start Offset")
};

FsKind XwFileSystemDetect(Medium& m);
int XwYkCreateFSInfo(Medium& m, const FsInfoOptions& options, FsInfo* out);
// The information as a property-list dictionary ("Data Runs" only when recorded).
yk::Ref<YkDictionaryRef> FsInfoToDictionary(const FsInfo& info, bool with_runs);

// Bound on the runs one volume may produce; a fragmented table beyond it is described by
// merging across the smallest gaps (the runs then cover free sectors too, never fewer).
constexpr size_t kMaxRuns = 1u << 20;

}  // namespace orv::media
