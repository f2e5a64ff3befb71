// The view of a Vomo medium. See vomo_view.h.
#include "devices/vomodrv/vomo_view.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::devices::vomo_view {

using media::kSectorSize;
using media::MediumOps;
using media::XwMediaCreate;
using media::XwMediaReadSectors;
using media::XwMediaWriteSectors;

namespace {

// Presents a Vomo medium as a disk with a GUID partition table that is made up on reading and
// translated back on writing. Table blocks are built from the Vomo header, partition bytes go
// through the header's chunk map to the disk, and gaps read as zeros. A write of exactly blocks 1
// and 2 is taken as a new table and turned into a new header. Each other transfer reads the header
// again under the shared lock, so open partitions follow a changed layout; a table commit takes
// the exclusive one. Medium writes pass through one counter that a hook can watch.
constexpr uint32_t kHeaderBytes = 92;
constexpr uint32_t kEntryBytes = 128;
constexpr uint16_t kFree = VOMO_CHUNK_FREE;

std::mutex g_hook_mu;
std::function<void(uint64_t)> g_hook;

// Holds an flock on the disk's host path for the scope (nothing without a path).
class DiskLock {
 public:
  // flock belongs to the open file, and each DiskLock opens the path anew, so two threads of one
  // process exclude each other as two processes do.
  DiskLock(const std::string& path, int how) {
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, how) != 0 && errno == EINTR) {
      }
    }
  }
  ~DiskLock() {
    if (fd_ >= 0) close(fd_);
  }
  DiskLock(const DiskLock&) = delete;
  DiskLock& operator=(const DiskLock&) = delete;

 private:
  int fd_ = -1;
};

uint32_t crc(const void* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// RFC 4122 byte order to the table's mixed-endian order, and back (the same swap).
void swap_guid(const uint8_t in[16], uint8_t out[16]) {
  // The first three fields are reversed, so 00 01 02 03 becomes 03 02 01 00. The temporary lets in
  // and out be the same array.
  const uint8_t t[16] = {in[3], in[2], in[1],  in[0],  in[5],  in[4],  in[7],  in[6],
                         in[8], in[9], in[10], in[11], in[12], in[13], in[14], in[15]};
  memcpy(out, t, 16);
}

bool zero16(const uint8_t* p) {
  for (int i = 0; i < 16; i++)
    if (p[i]) return false;
  return true;
}

int read_bytes(Medium& m, uint64_t off, size_t n, void* buf) {
  if (off % kSectorSize || n % kSectorSize) return ORV_EINVAL;
  return XwMediaReadSectors(m, off / kSectorSize, n / kSectorSize, buf);
}

int write_bytes(Medium& m, uint64_t off, size_t n, const void* buf) {
  if (off % kSectorSize || n % kSectorSize) return ORV_EINVAL;
  return XwMediaWriteSectors(m, off / kSectorSize, n / kSectorSize, buf);
}

std::atomic<uint64_t> g_writes{0};

// The write limit of ORVANE_VOMO_KILL_AFTER_WRITE, 0 for none.
uint64_t env_kill_after() {
  if (!orv_sysroot()) return 0;
  const char* v = getenv("ORVANE_VOMO_KILL_AFTER_WRITE");
  return v ? strtoull(v, nullptr, 10) : 0;
}

// A write to the medium, counted, followed by the hook (or the environment's kill).
int counted_write(Medium& m, uint64_t off, size_t n, const void* buf) {
  int rc = write_bytes(m, off, n, buf);
  if (rc != ORV_OK) return rc;
  const uint64_t k = ++g_writes;
  std::function<void(uint64_t)> hook;
  {
    // The hook is copied and then run outside the mutex, so it may itself call SetMediumWriteHook
    // without a deadlock.
    std::lock_guard<std::mutex> g(g_hook_mu);
    hook = g_hook;
  }
  if (hook) {
    hook(k);
  } else if (const uint64_t limit = env_kill_after(); limit && k == limit) {
    m.flush();
    kill(getpid(), SIGKILL);
  }
  return ORV_OK;
}

int read_state_unlocked(Medium& disk, uint32_t bs, State* s) {
  if (bs < 4096 || bs > 16384 || (bs & (bs - 1))) return ORV_EINVAL;
  const uint64_t size = disk.sector_count() * kSectorSize;
  s->block_size = bs;
  if (vomoInitMediaGeometry(&s->props, size, bs) != 0) return ORV_EFTYPE;
  const VomoMediaProperties& p = s->props;
  // A chunk smaller than a block would make chunk_size - bs wrap in the second header address.
  if (p.chunk_size < bs || p.chunk_count < 9) return ORV_EFTYPE;
  // The header is copied whole out of one block: it must never be larger than the smallest.
  static_assert(sizeof(VomoHeader) <= 4096, "a Vomo header fits one 4096-byte block");
  std::vector<uint8_t> buf(bs);
  // Both header copies lie in chunk 0, in its first and its last block. The first that reads and
  // validates wins, so a damaged block 0 falls through to the other.
  const uint64_t where[2] = {0, uint64_t(p.chunk_size) - bs};
  for (uint64_t w : where) {
    if (read_bytes(disk, w, bs, buf.data()) != ORV_OK) continue;
    VomoHeader h;
    memcpy(&h, buf.data(), sizeof h);
    if (vomoValidateHeader(&h) != 0) continue;
    if (vomoCheckHeader(&p, &h) != 0) continue;
    s->header = h;
    // With bs 4096 the usable space begins at byte 24576, block 6. A usable size of 8 MiB (2048
    // blocks) then gives last_usable 2053 and view_blocks 2056; the two blocks after the usable
    // ones are the backup entries (2054) and the backup header (2055).
    const uint64_t low = 16384 + 2ull * bs;
    s->first_usable = low / bs;
    s->last_usable = (low + p.usable_size) / bs - 1;
    s->view_blocks = s->last_usable + 3;
    return ORV_OK;
  }
  return ORV_EFTYPE;
}

// The disk byte of byte `off` of partition `part`, and how many bytes from there lie in the
// same chunk.
int locate(const State& s, uint32_t part, uint64_t off, uint64_t* disk_off, uint64_t* run) {
  uint16_t chunk = 0;
  if (vomoChunkContainingPartitionByte(&s.props, &s.header, part, off, &chunk) != 0)
    return ORV_ENXIO;
  // With chunks of 1 MiB, offset 1572864 in a partition, if mapped to chunk 7, lies at 7 * 1048576
  // + 524288 = 7864320, with 524288 bytes left in the chunk.
  const uint64_t cs = s.props.chunk_size;
  *disk_off = uint64_t(chunk) * cs + off % cs;
  *run = cs - off % cs;
  return ORV_OK;
}

// Reads or writes [off, off + n) of partition `part` through its chunks.
int partition_io(Medium& disk, const State& s, uint32_t part, uint64_t off, uint64_t n,
                 uint8_t* rbuf, const uint8_t* wbuf) {
  const VomoPartitionRecord& r = s.header.partitions[part];
  const uint64_t len = r.end - r.begin;
  // Testing off first keeps len - off from wrapping.
  if (off > len || n > len - off) return ORV_ENXIO;
  while (n) {
    uint64_t at = 0, run = 0;
    int rc = locate(s, part, off, &at, &run);
    if (rc != ORV_OK) return rc;
    const uint64_t k = std::min(run, n);
    // Callers pass one buffer and leave the other null. Each run is a write of its own, so a
    // transfer across two chunks counts twice.
    rc = rbuf ? read_bytes(disk, at, k, rbuf) : counted_write(disk, at, k, wbuf);
    if (rc != ORV_OK) return rc;
    if (rbuf) rbuf += k;
    if (wbuf) wbuf += k;
    off += k;
    n -= k;
  }
  return ORV_OK;
}

class View {
 public:
  View(MediumRef disk, uint32_t bs, std::string lock, uint64_t blocks)
      : disk_(std::move(disk)), bs_(bs), lock_(std::move(lock)), blocks_(blocks) {}

  uint64_t sectors() const { return blocks_ * (bs_ / kSectorSize); }

  int io(uint64_t sector, uint64_t count, uint8_t* rbuf, const uint8_t* wbuf) {
    uint64_t off = sector * kSectorSize, n = count * kSectorSize;
    // A table write is known by its exact place and length, both blocks in one call; block 1
    // written alone ends in ORV_EPERM below. It is passed on before the shared lock is taken,
    // because CommitTable's exclusive lock would wait for that one forever.
    if (wbuf && off == bs_ && n == 2ull * bs_) return CommitTable(*disk_, bs_, lock_, wbuf);
    State s;
    {
      DiskLock l(lock_, LOCK_SH);
      int rc = read_state_unlocked(*disk_, bs_, &s);
      if (rc != ORV_OK) return rc;
    }
    std::vector<uint8_t> table;
    while (n) {
      const uint64_t block = off / bs_;
      uint64_t k = 0;
      // The partition holding this byte, if any.
      int part = -1;
      for (uint32_t i = 0; i < s.header.partition_count && i < 8; i++) {
        const VomoPartitionRecord& r = s.header.partitions[i];
        if (off >= r.begin && off < r.end) part = int(i);
      }
      if (part >= 0) {
        const VomoPartitionRecord& r = s.header.partitions[part];
        k = std::min(n, r.end - off);
        int rc = partition_io(*disk_, s, uint32_t(part), off - r.begin, k, rbuf, wbuf);
        if (rc != ORV_OK) return rc;
      } else {
        if (wbuf) return ORV_EPERM;
        // The next partition start or the next block, whichever is first.
        uint64_t next = (block + 1) * bs_;
        for (uint32_t i = 0; i < s.header.partition_count && i < 8; i++)
          if (s.header.partitions[i].begin > off)
            next = std::min<uint64_t>(next, s.header.partitions[i].begin);
        k = std::min(n, next - off);
        if (block < 3 || block + 2 >= s.view_blocks) {
          if (table.empty()) {
            table.resize(5ull * bs_);
            build_all(s, table.data());
          }
          // Blocks 0 to 2 keep their index and the last two become 3 and 4: with view_blocks 2056,
          // block 2054 gives 3 and 2055 gives 4.
          const uint64_t tb = block < 3 ? block : 3 + (block - (s.view_blocks - 2));
          memcpy(rbuf, table.data() + tb * bs_ + off % bs_, k);
        } else {
          memset(rbuf, 0, k);
        }
      }
      if (rbuf) rbuf += k;
      if (wbuf) wbuf += k;
      off += k;
      n -= k;
    }
    return ORV_OK;
  }

 private:
  // Blocks 0, 1, 2, then the backup entries and the backup header.
  void build_all(const State& s, uint8_t* out) {
    BuildTable(s, out);
    memcpy(out + 3ull * bs_, out + 2ull * bs_, bs_);
    uint8_t* h = out + 4ull * bs_;
    memcpy(h, out + bs_, bs_);
    // The backup header swaps its own block number with the primary's and points to the entries
    // just before it. The copied checksum must be cleared before the new one is computed, because
    // the sum covers its own field as zero.
    put64(h + 24, s.view_blocks - 1);
    put64(h + 32, 1);
    put64(h + 72, s.view_blocks - 2);
    put32(h + 16, 0);
    put32(h + 16, crc(h, kHeaderBytes));
  }

  MediumRef disk_;
  uint32_t bs_;
  std::string lock_;
  uint64_t blocks_;
};

}  // namespace

std::string LockPathForDisk(int disk) {
  if (!orv_sysroot()) return "";
  return orv::path("/vomo-view-disk" + std::to_string(disk) + ".lock");
}

void SetMediumWriteHook(std::function<void(uint64_t)> hook) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  g_hook = std::move(hook);
}

int ReadState(Medium& disk, uint32_t block_size, const std::string& lock_path, State* out) {
  DiskLock l(lock_path, LOCK_SH);
  return read_state_unlocked(disk, block_size, out);
}

void BuildTable(const State& s, uint8_t* b) {
  const uint32_t bs = s.block_size;
  // Clearing all three blocks also leaves the header's checksum field zero, as the last step
  // needs.
  memset(b, 0, 3ull * bs);
  // Block 0: the protective MBR with the media signature.
  uint8_t* mbr = b;
  put32(mbr + VOMO_MEDIA_SIGNATURE_OFFSET, vomo_media_signature);
  uint8_t* pe = mbr + 446;
  pe[1] = 0, pe[2] = 2, pe[3] = 0;  // CHS of LBA 1
  pe[4] = 0xEE;
  pe[5] = 0xFF, pe[6] = 0xFF, pe[7] = 0xFF;
  put32(pe + 8, 1);
  put32(pe + 12, uint32_t(std::min<uint64_t>(s.view_blocks - 1, 0xFFFFFFFFu)));
  mbr[510] = 0x55, mbr[511] = 0xAA;
  // Block 2: the entries.
  const uint32_t n = std::min<uint32_t>(s.header.partition_count, 8);
  uint8_t* ents = b + 2ull * bs;
  for (uint32_t i = 0; i < n; i++) {
    const VomoPartitionRecord& r = s.header.partitions[i];
    uint8_t* e = ents + i * kEntryBytes;
    swap_guid(r.type, e);
    swap_guid(r.identity, e + 16);
    // Records hold bytes with an exclusive end, the table holds blocks with an inclusive one:
    // 24576 to 32768 at bs 4096 becomes blocks 6 to 7.
    put64(e + 32, r.begin / bs);
    put64(e + 40, r.end / bs - 1);
    put64(e + 48, r.attributes);
    memcpy(e + 56, r.name, sizeof r.name);
  }
  // Block 1: the header.
  uint8_t* h = b + bs;
  memcpy(h, "EFI PART", 8);
  put32(h + 8, 0x00010000);
  put32(h + 12, kHeaderBytes);
  put64(h + 24, 1);
  put64(h + 32, s.view_blocks - 1);
  put64(h + 40, s.first_usable);
  put64(h + 48, s.last_usable);
  swap_guid(s.header.media_identity, h + 56);
  put64(h + 72, 2);
  put32(h + 80, n);
  put32(h + 84, kEntryBytes);
  // The entries' checksum is part of the header, so it goes in before the header's own. It covers
  // n entries, 256 bytes for two.
  put32(h + 88, crc(ents, size_t(n) * kEntryBytes));
  put32(h + 16, crc(h, kHeaderBytes));
}

int CommitTable(Medium& disk, uint32_t bs, const std::string& lock_path, const uint8_t* b12) {
  // The exclusive lock is held from reading the old header to the last flush, so two commits
  // cannot both start from the same old header.
  DiskLock l(lock_path, LOCK_EX);
  State s;
  int rc = read_state_unlocked(disk, bs, &s);
  if (rc != ORV_OK) return rc;
  const uint8_t* h = b12;
  const uint8_t* ents = b12 + bs;
  uint8_t hcopy[kHeaderBytes];
  memcpy(hcopy, h, kHeaderBytes);
  put32(hcopy + 16, 0);
  const uint32_t n = get32(h + 80);
  // An oversized count ends the chain before n is used as a length for the entries' checksum.
  if (memcmp(h, "EFI PART", 8) != 0 || get32(h + 12) != kHeaderBytes ||
      crc(hcopy, kHeaderBytes) != get32(h + 16) || get64(h + 24) != 1 || get64(h + 72) != 2 ||
      get32(h + 84) != kEntryBytes || n > VOMO_MAX_PARTITIONS ||
      crc(ents, size_t(n) * kEntryBytes) != get32(h + 88) || get64(h + 40) != s.first_usable ||
      get64(h + 48) != s.last_usable)
    return ORV_EINVAL;
  // The new records, checked, and their old indexes by unique GUID.
  VomoHeader nh = s.header;
  int old_of[8];
  uint64_t prev_end = s.first_usable;  // in blocks: the next free block
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = ents + i * kEntryBytes;
    const uint64_t first = get64(e + 32), last = get64(e + 40);
    // Entries must ascend without overlap: after one ending at block 9 the next may start at 10 or
    // later. A zero type or GUID is refused, so the first n slots have no holes.
    if (zero16(e) || zero16(e + 16) || first > last || first < prev_end || last > s.last_usable)
      return ORV_EINVAL;
    prev_end = last + 1;
    for (uint32_t j = 0; j < i; j++)
      if (!memcmp(ents + j * kEntryBytes + 16, e + 16, 16)) return ORV_EINVAL;
    VomoPartitionRecord r{};
    swap_guid(e, r.type);
    swap_guid(e + 16, r.identity);
    r.begin = first * bs;
    r.end = (last + 1) * bs;
    r.attributes = get64(e + 48);
    memcpy(r.name, e + 56, sizeof r.name);
    // Identity, not position, ties a new entry to its old data, so reordering keeps the chunks.
    // The value -1 marks a new partition, which inherits none.
    old_of[i] = -1;
    for (uint32_t j = 0; j < s.header.partition_count && j < 8; j++)
      if (!memcmp(s.header.partitions[j].identity, r.identity, 16)) old_of[i] = int(j);
    nh.partitions[i] = r;
  }
  // Records past n came with the copy of the old header and would otherwise live on in the new
  // one.
  for (uint32_t i = n; i < 8; i++) memset(&nh.partitions[i], 0, sizeof nh.partitions[i]);
  nh.partition_count = n;
  // The chunk map: kept chunks stay where they are under their new partition number.
  const uint64_t cs = s.props.chunk_size;
  const uint32_t chunks = std::min<uint32_t>(s.props.chunk_count, VOMO_MAX_CHUNKS);
  uint64_t need[8] = {};
  // Rounds up: a partition of two and a half chunks needs three.
  for (uint32_t i = 0; i < n; i++)
    need[i] = (nh.partitions[i].end - nh.partitions[i].begin) / cs +
              ((nh.partitions[i].end - nh.partitions[i].begin) % cs != 0);
  std::vector<bool> have(8 * 1024, false);
  // Entry 0 is left as it was, since chunk 0 holds the header copies.
  for (uint32_t e = 1; e < chunks; e++) {
    const uint16_t v = s.header.chunk_map[e];
    nh.chunk_map[e] = kFree;
    if (v >= 0xF000) continue;
    for (uint32_t i = 0; i < n; i++) {
      // A map entry has the partition in its top four bits and the chunk's index in the low ten:
      // 0x2005 is chunk 5 of partition 2, and becomes 0x1005 if that partition moves to slot 1.
      // Indexes past a shrunken end match nothing, and their chunks stay free.
      if (old_of[i] == int(v >> 12) && (v & 0x3FF) < need[i]) {
        nh.chunk_map[e] = uint16_t(i << 12 | (v & 0x3FF));
        have[i * 1024 + (v & 0x3FF)] = true;
      }
    }
  }
  // Missing chunks: first those free in the old map too, lowest first, which are zeroed
  // before the new map names them; then those this change frees, which keep their bytes
  // (they may not be written before the new map is durable).
  std::vector<uint16_t> fresh;
  uint32_t next_old_free = 1, next_freed = 1;
  for (uint32_t i = 0; i < n; i++) {
    for (uint64_t k = 0; k < need[i]; k++) {
      // Ten bits of index allow 1024 chunks a partition.
      if (k > 0x3FF) return ORV_ENOSPC;
      if (have[i * 1024 + k]) continue;
      // The chunk must be free in both maps, since one free only in the new map still holds data
      // that the old header names.
      while (next_old_free < chunks &&
             (nh.chunk_map[next_old_free] != kFree || s.header.chunk_map[next_old_free] != kFree))
        next_old_free++;
      if (next_old_free < chunks) {
        nh.chunk_map[next_old_free] = uint16_t(i << 12 | k);
        fresh.push_back(uint16_t(next_old_free));
        continue;
      }
      while (next_freed < chunks && nh.chunk_map[next_freed] != kFree) next_freed++;
      if (next_freed >= chunks) return ORV_ENOSPC;
      nh.chunk_map[next_freed] = uint16_t(i << 12 | k);
    }
  }
  // The checksum is set after the last change, so that the check and the comparison below see the
  // finished header.
  vomoSetHeaderCRC(&nh);
  if (vomoCheckHeader(&s.props, &nh) != 0) return ORV_EINVAL;
  // Writing back an unchanged table ends here without a write to the disk.
  if (!memcmp(&nh, &s.header, sizeof nh)) return ORV_OK;
  std::vector<uint8_t> zero(std::min<uint64_t>(cs, 1ull << 20), 0);
  for (uint16_t c : fresh) {
    for (uint64_t o = 0; o < cs; o += zero.size()) {
      rc = counted_write(disk, uint64_t(c) * cs + o, std::min<uint64_t>(zero.size(), cs - o),
                         zero.data());
      if (rc != ORV_OK) return rc;
    }
  }
  if ((rc = disk.flush()) != ORV_OK) return rc;
  std::vector<uint8_t> block(bs, 0);
  memcpy(block.data(), &nh, sizeof nh);
  // The second copy is written and flushed before block 0. Until block 0 changes, readers still
  // take the old header from it; if its write is cut short, they find the new header in the second
  // copy.
  if ((rc = counted_write(disk, cs - bs, bs, block.data())) != ORV_OK) return rc;
  if ((rc = disk.flush()) != ORV_OK) return rc;
  if ((rc = counted_write(disk, 0, bs, block.data())) != ORV_OK) return rc;
  return disk.flush();
}

int OpenView(const MediumRef& disk, uint32_t bs, const std::string& lock_path, MediumRef* out) {
  State s;
  int rc = ReadState(*disk, bs, lock_path, &s);
  if (rc != ORV_OK) return rc;
  auto v = std::make_shared<View>(disk, bs, lock_path, s.view_blocks);
  MediumOps ops;
  ops.sector_count = v->sectors();
  ops.read = [v](uint64_t sec, uint64_t cnt, void* buf) {
    return v->io(sec, cnt, static_cast<uint8_t*>(buf), nullptr);
  };
  if (disk->writable())
    ops.write = [v](uint64_t sec, uint64_t cnt, const void* buf) {
      return v->io(sec, cnt, nullptr, static_cast<const uint8_t*>(buf));
    };
  ops.flush = [disk] { return disk->flush(); };
  return XwMediaCreate(std::move(ops), out);
}

int OpenPartition(const MediumRef& disk, uint32_t bs, const std::string& lock_path, unsigned index,
                  MediumRef* out) {
  State s;
  int rc = ReadState(*disk, bs, lock_path, &s);
  if (rc != ORV_OK) return rc;
  if (index >= s.header.partition_count || index >= 8) return ORV_ENOENT;
  const VomoPartitionRecord& r = s.header.partitions[index];
  // The partition is followed by its GUID, so that a later change of order still reaches it.
  uint8_t id[16];
  // r points into the local state, which is gone after the return, so the GUID is copied and
  // captured by value.
  memcpy(id, r.identity, 16);
  auto io = [disk, bs, lock_path, id](uint64_t sec, uint64_t cnt, uint8_t* rb, const uint8_t* wb) {
    State st;
    {
      DiskLock l(lock_path, LOCK_SH);
      int e = read_state_unlocked(*disk, bs, &st);
      if (e != ORV_OK) return e;
    }
    // A partition whose GUID has left the table answers ORV_ENXIO from then on.
    for (uint32_t i = 0; i < st.header.partition_count && i < 8; i++)
      if (!memcmp(st.header.partitions[i].identity, id, 16))
        return partition_io(*disk, st, i, sec * kSectorSize, cnt * kSectorSize, rb, wb);
    return int(ORV_ENXIO);
  };
  MediumOps ops;
  // The size is fixed at opening. If the partition shrinks later, partition_io refuses what lies
  // past the new end.
  ops.sector_count = (r.end - r.begin) / kSectorSize;
  ops.read = [io](uint64_t sec, uint64_t cnt, void* buf) {
    return io(sec, cnt, static_cast<uint8_t*>(buf), nullptr);
  };
  if (disk->writable())
    ops.write = [io](uint64_t sec, uint64_t cnt, const void* buf) {
      return io(sec, cnt, nullptr, static_cast<const uint8_t*>(buf));
    };
  ops.flush = [disk] { return disk->flush(); };
  return XwMediaCreate(std::move(ops), out);
}

}  // namespace orv::devices::vomo_view
