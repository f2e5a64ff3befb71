// HFS Plus volumes on a medium: making, checking, resizing offline, and the tidemark.
//
// Everything works on a plain (not wrapped, not hidden) HFS Plus or HFSX volume at the
// start of a medium, big-endian as on disk. B-tree files (catalog, extents overflow,
// attributes) are read whole into memory, at most kMaxTreeBytes each; the allocation
// bitmap at most kMaxBitmapBytes; walks over node links are bounded by the tree's node
// count. Nothing is trusted: every block number, node index and record offset read from
// the volume is checked before use.
//
// Results are ORV_E* codes (platform/base/errors.h): ORV_OK; ORV_EFTYPE when the medium
// holds no such volume; ORV_EILSEQ for a volume whose structures contradict each other or
// the medium; ORV_ENOSPC when a shrink cannot find room below the new end for the data
// beyond it (nothing is written then); ORV_EINVAL for bad arguments; the medium's errors.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/media/hfsplus_layout.h"
#include "platform/media/medium.h"

namespace orv::hfsplus {

constexpr uint64_t kMaxTreeBytes = 64ull << 20;
constexpr uint64_t kMaxBitmapBytes = 64ull << 20;
constexpr uint32_t kMaxExtentRecords = 1u << 20;  // extents-overflow records followed

constexpr uint16_t kSigPlus = media::hfsplus_layout::kSigPlus;
constexpr uint16_t kSigX = media::hfsplus_layout::kSigX;

struct MakeOptions {
  std::string name = "untitled";  // UTF-8, at most 255 UTF-16 units
  bool journaled = true;
  bool case_sensitive = false;
  uint32_t block_size = 4096;  // a power of two, 512 .. 65536
  uint64_t sectors = 0;        // 0: the whole medium
};

// Lays out a fresh, empty volume: header and alternate header, allocation bitmap,
// extents-overflow, catalog (root folder and its thread) and attributes B-trees, and with
// `journaled` a journal info block and an empty journal.
int MakeVolume(media::Medium& m, const MakeOptions& options);

// What a check found. `problems` holds one line per fault; `repaired` is set when a
// repair rewrote the bitmap or the volume counts and the volume then checked clean.
struct CheckResult {
  std::string volume_name;
  bool journaled = false;
  std::vector<std::string> problems;
  bool repaired = false;
  uint32_t files = 0, folders = 0;
};
// Progress: called with a phase text and a percent (0 to 100).
using CheckProgress = std::function<void(const char* phase, int percent)>;

// Checks the volume. With `repair`, a bitmap or free count or file/folder count that
// disagrees with what the trees claim is rewritten; other damage is only reported.
// ORV_OK when the check ran (look at result->problems), else why it could not run.
int CheckVolume(media::Medium& m, bool repair, CheckResult* result, const CheckProgress& progress);

// The journal's committed transactions. With `write` (a repair) each one is checked
// whole (its block list's checksum, counts and sizes, every block inside the volume, the
// data checksums the list carries), and only when all pass are the blocks written to their
// places and the journal marked empty; without it nothing is written. ORV_OK also for a
// volume without a journal or with an empty one (`pending` false); ORV_EILSEQ for a
// journal that cannot be replayed (nothing written then).
struct JournalReplay {
  bool pending = false;                   // committed transactions were found
  bool replayed = false;                  // ... and written home
  uint64_t transactions = 0, blocks = 0;  // block lists, and the blocks they carry
};
int ReplayJournal(media::Medium& m, bool write, JournalReplay* out);

// Rebuilds the catalog B-tree: every file and folder record keyed again in canonical form,
// a thread record made for each from its key, all sorted under the volume's comparison
// (binary for HFSX, which names differing only by case are fine under; an HFS Plus volume
// keeps its names' order within each folder), and the tree written anew with its header
// and map nodes, the header's key compare type set (0xBC binary, 0xCF case folding). The new
// tree goes into free blocks and the header's catalog fork is switched to it, the old
// blocks freed after; a tree that no longer fits the file grows it by whole clumps there.
// Without such free blocks (or with catalog overflow extents) a tree that fits is written
// over the old one. ORV_EEXIST (nothing written) when two records' keys compare equal;
// ORV_ENOSPC (nothing written) when a larger tree finds no room; ORV_EILSEQ for a catalog
// that cannot be read whole.
struct RebuildResult {
  uint64_t records = 0;           // leaf records of the new tree, threads included
  uint32_t nodes = 0;             // nodes in use
  uint16_t depth = 0;             // levels
  bool moved = false;             // written beside the old tree
  uint32_t duplicate_parent = 0;  // with ORV_EEXIST: the folder holding the repeated key
};
int RebuildCatalog(media::Medium& m, const CheckProgress& progress, RebuildResult* out);

// Resizes the volume to `sectors` (rounded down to whole allocation blocks). Growing goes
// in place; shrinking first moves every extent that reaches past the new end (file forks,
// extents-overflow records, the B-tree files, the bitmap, the journal and its info block)
// into free space below it, each as a whole, then writes the bitmap, the header and the
// new alternate header. When room is missing the result is ORV_ENOSPC and nothing is
// written. The medium may be smaller than the volume before a shrink, as long as every
// block that is read lies inside it.
int ResizeVolume(media::Medium& m, uint64_t sectors);

// The number of 512-byte sectors in use from the volume's start (the last used block,
// leaving out the blocks of the alternate header, plus one), from the bitmap alone.
// Accepts an inverted (hidden) signature.
int VolumeTidemark(media::Medium& m, uint64_t* sectors_in_use);

// Test support: adds a regular file named `name` to the root folder with `data` as its
// data fork, stored contiguously at allocation block `at` (0: the first free run that
// holds it). The root folder's leaf must have room. *cnid receives the file's id.
int AddFile(media::Medium& m, const std::string& name, const std::vector<uint8_t>& data,
            uint32_t at, uint32_t* cnid);

}  // namespace orv::hfsplus
