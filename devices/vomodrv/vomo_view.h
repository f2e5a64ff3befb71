// The view of a Vomo medium: the GUID partition table through which the system sees the
// partitions of a disk that the Vomo volume manager holds, and each partition through its
// chunks.
//
// A Vomo medium is a whole disk (no partition map of its own) that starts with a valid Vomo
// header (platform/media/vomo/vomo.h: the header at byte 0, its backup at the end of chunk
// 0, the chunk map placing each partition's chunks anywhere on the disk). Its view, in
// blocks of the medium's block size B (4096 for an image file, the sector size of a host
// block device when it is larger), is laid out as:
//   block 0      a protective MBR (one 0xEE entry over the rest of the view, 0x55AA), with
//                the Vomo media signature (vomo_media_signature) at byte 440
//   block 1      the GUID table header: MyLBA 1, AlternateLBA the view's last block,
//                FirstUsableLBA = (16384 + 2B) / B, LastUsableLBA = the end of the usable
//                room (the Vomo geometry's usable size after the first usable block) less
//                one, PartitionEntryLBA 2, one entry per partition (at most eight) of 128
//                bytes, disk GUID the header's media identity, both CRCs set
//   block 2      the entries, in the header's partition order (its logical order): type and
//                unique GUID (the header's type and identity in the table's mixed-endian
//                order), first block begin / B, last block end / B - 1, attributes, name
//   partitions   view bytes [begin, end) of partition i are its bytes through the chunks
//   last blocks  a backup entry array (block count - 2) and backup header (block count - 1)
//   elsewhere    zeros; writes there are refused (ORV_EPERM)
// so that a standard GUID table reader (sfdisk --json on a loop device of B-byte sectors)
// reads the partitions as the Vomo library sees them.
//
// Writing the table: one write of blocks 1 and 2 (exactly 2B bytes at offset B) replaces the
// partition map. The written header must be a valid table of this view (signature, header
// size 92, header CRC, entries of 128 bytes at block 2, at most eight, entry CRC, the same
// usable range) and its entries in ascending order without overlap inside the usable range,
// each with a non-zero type and a unique, non-zero GUID; anything else is refused with
// ORV_EINVAL and changes nothing. Entries are matched to the header's partitions by unique
// GUID. Chunk policy: a kept partition keeps every chunk it still covers in place (kept
// chunks never move); chunks past a shrunk partition's new end, and all chunks of a
// partition whose GUID is gone, become free; a grown or new partition takes the free chunks
// it lacks, lowest physical chunk first, which are zeroed before the map names them (no
// bytes of another partition show through); too few free chunks is ORV_ENOSPC. The new
// header (checksum set, passing vomoCheckHeader) is then made durable in an order that a
// power cut cannot mix: zeroed chunks, flush; the backup header (end of chunk 0), flush; the
// main header (byte 0), flush. A reader takes the main header when its checksum holds, else
// the backup (vomoAcquireHeader's order), so after a cut at any write it finds the old map
// or the new one. Writes to a partition's bytes go to its chunks; each read or write finds
// the current header afresh, so a change shows at once to every open view and partition.
//
// Commits and the readers' header look-ups take an flock on the disk's lock file
// (LockPathForDisk: exclusive for a commit, shared otherwise), so that views in several
// processes agree; the lock is the view's own, apart from the flock a program that writes
// the medium itself takes on the disk node (the converter's), so neither waits on the other.
//
// Results are ORV_E* codes: ORV_EFTYPE when the disk holds no valid Vomo header.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "platform/media/medium.h"
#include "platform/media/vomo/vomo.h"

namespace orv::devices::vomo_view {

using media::Medium;
using media::MediumRef;

// The geometry and current header of a Vomo medium.
struct State {
  uint32_t block_size = 0;
  VomoMediaProperties props{};
  VomoHeader header{};
  uint64_t first_usable = 0, last_usable = 0, view_blocks = 0;
};

// Reads the header of `disk` (main, else backup) and checks it against the disk's geometry,
// holding the shared lock of `lock_path` (nothing when empty) so that a commit in another
// process is never read half written.
int ReadState(Medium& disk, uint32_t block_size, const std::string& lock_path, State* out);

// The host path of the view's lock file for disk N: "/vomo-view-diskN.lock" of the device
// directory (made on first use), or "" outside a device directory (no locking).
std::string LockPathForDisk(int disk);

// The view medium over `disk`; `lock_path` is its lock file (LockPathForDisk), or empty.
int OpenView(const MediumRef& disk, uint32_t block_size, const std::string& lock_path,
             MediumRef* out);

// Partition `index` (0-based, header order) of `disk` as a medium of its current length
// (fixed at open: a partition that shrinks later answers ORV_ENXIO past its new end).
int OpenPartition(const MediumRef& disk, uint32_t block_size, const std::string& lock_path,
                  unsigned index, MediumRef* out);

// The blocks of the view's table (blocks 0, 1 and 2, each block_size bytes) for a state.
void BuildTable(const State& s, uint8_t* blocks3);

// Replaces the partition map from a written copy of blocks 1 and 2 (2 * block_size bytes).
int CommitTable(Medium& disk, uint32_t block_size, const std::string& lock_path,
                const uint8_t* blocks12);

// The power-cut seam of tests: `hook` is called right after every write this process makes
// to a Vomo medium through the view or a partition node (partition data and the table commit
// alike), with the write's running number in the process (1, 2, ...); a test kills the
// process from there. Without a hook, ORVANE_VOMO_KILL_AFTER_WRITE=N in the environment (with
// ORVANE_ROOT set) kills the process with SIGKILL right after its N-th such write, for
// programs a test cannot install a hook in.
void SetMediumWriteHook(std::function<void(uint64_t n)> hook);

}  // namespace orv::devices::vomo_view
