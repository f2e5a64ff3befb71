// The view of a Vomo medium on a fixture medium (tests/support/vomofixture.py): the table as
// a GUID table reader sees it, partitions read through their chunks, table writes that grow,
// shrink, delete and create partitions with kept chunks unmoved and unchanged, refused
// tables, a power cut at every write of a commit (of the process, and of a disk whose write
// cache loses what was not flushed), and the nodes' registry properties.
#include "devices/vomodrv/vomo_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/base/testing/temp_root.h"
#include "platform/media/device_node.h"
#include "platform/media/vomo/vomo.h"
#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"
#include "platform/system/mount_stat.h"
#include "platform/system/mount_table.h"

namespace {

using orv::media::MediumRef;
namespace vv = orv::devices::vomo_view;
namespace yk = orv::yk;

constexpr uint32_t B = 4096;

std::string sha(const std::vector<uint8_t>& v) {
  uint8_t d[32];
  SHA256(v.data(), v.size(), d);
  char t[65];
  for (int i = 0; i < 32; i++) snprintf(t + 2 * i, 3, "%02x", d[i]);
  return t;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
uint32_t le32(const uint8_t* p) { return uint32_t(le64(p) & 0xFFFFFFFFu); }
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t crc(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

// Sets both CRCs of a table copy (blocks 1 and 2).
void seal(std::vector<uint8_t>& t) {
  uint8_t* h = t.data();
  put32(h + 88, crc(t.data() + B, size_t(le32(h + 80)) * 128));
  put32(h + 16, 0);
  put32(h + 16, crc(h, 92));
}

class VomoView : public orv::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    mkdir(host("/dev").c_str(), 0755);
    const std::string cmd = "/usr/bin/python3 " ORVANE_SOURCE_DIR_PATH
                            "/tests/support/vomofixture.py " +
                            host("/dev/disk0") + " --size 256 --sizes 32,128,8,16 >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  MediumRef open(const std::string& node, bool writable = false) {
    orv::media::OpenOptions o;
    o.writable = writable;
    MediumRef m;
    EXPECT_EQ(orv::media::OpenDeviceNode(node, o, &m), ORV_OK) << node;
    return m;
  }

  std::vector<uint8_t> read(const MediumRef& m, uint64_t off, uint64_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(orv::media::XwMediaReadSectors(*m, off / 512, n / 512, v.data()), ORV_OK);
    return v;
  }

  std::vector<uint8_t> table() { return read(open("/dev/rdisk0s1"), B, 2 * B); }

  vv::State state() {
    MediumRef d = open("/dev/disk0");
    vv::State s;
    EXPECT_EQ(vv::ReadState(*d, B, "", &s), ORV_OK);
    return s;
  }

  // Bytes of every partition, by unique GUID text.
  std::map<std::string, std::vector<uint8_t>> contents() {
    std::map<std::string, std::vector<uint8_t>> out;
    vv::State s = state();
    for (uint32_t i = 0; i < s.header.partition_count; i++) {
      MediumRef p = open("/dev/disk0s1s" + std::to_string(i + 1));
      out[std::string(reinterpret_cast<const char*>(s.header.partitions[i].identity), 16)] =
          read(p, 0, p->sector_count() * 512);
    }
    return out;
  }

  int write_table(const std::vector<uint8_t>& t) {
    MediumRef v = open("/dev/rdisk0s1", true);
    return orv::media::XwMediaWriteSectors(*v, B / 512, 2 * B / 512, t.data());
  }

  std::vector<uint8_t> disk_bytes() {
    MediumRef d = open("/dev/disk0");
    return read(d, 0, d->sector_count() * 512);
  }
};

TEST_F(VomoView, TableIsAGuidTableOfThePartitionsInOrder) {
  MediumRef v = open("/dev/rdisk0s1");
  std::vector<uint8_t> b = read(v, 0, 3 * B);
  EXPECT_EQ(le32(b.data() + 440), vomo_media_signature);
  EXPECT_EQ(b[446 + 4], 0xEE);
  EXPECT_EQ((b[510] << 8) | b[511], 0x55AA);
  const uint8_t* h = b.data() + B;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 8), "EFI PART");
  std::vector<uint8_t> hc(h, h + 92);
  put32(hc.data() + 16, 0);
  EXPECT_EQ(crc(hc.data(), 92), le32(h + 16));
  EXPECT_EQ(le32(h + 80), 4u);
  EXPECT_EQ(le32(h + 84), 128u);
  EXPECT_EQ(crc(b.data() + 2 * B, 4 * 128), le32(h + 88));
  EXPECT_EQ(le64(h + 40), 6u);
  vv::State s = state();
  const char* names[] = {"System", "Data", "Baseband Data", "Update"};
  for (int i = 0; i < 4; i++) {
    const uint8_t* e = b.data() + 2 * B + 128 * i;
    EXPECT_EQ(le64(e + 32), s.header.partitions[i].begin / B);
    EXPECT_EQ(le64(e + 40), s.header.partitions[i].end / B - 1);
    std::string name;
    for (int k = 0; k < 36 && e[56 + 2 * k]; k++) name += char(e[56 + 2 * k]);
    EXPECT_EQ(name, names[i]);
  }
  // The backup header at the view's end.
  std::vector<uint8_t> last = read(v, (s.view_blocks - 1) * B, B);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data()), 8), "EFI PART");
  EXPECT_EQ(le64(last.data() + 24), s.view_blocks - 1);
  // Writes outside the partitions and the table are refused.
  std::vector<uint8_t> z(B, 0);
  MediumRef w = open("/dev/rdisk0s1", true);
  EXPECT_EQ(orv::media::XwMediaWriteSectors(*w, 0, B / 512, z.data()), ORV_EPERM);
  EXPECT_EQ(orv::media::XwMediaWriteSectors(*w, B / 512, B / 512, z.data()), ORV_EPERM);
}

TEST_F(VomoView, PartitionsReadThroughTheirChunksAsTheFixtureWroteThem) {
  // The fixture's own reading of the chunk map is the oracle.
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" ORVANE_SOURCE_DIR_PATH
      "/tests/support'); import vomofixture as v, hashlib; "
      "print(' '.join(hashlib.sha256(v.partition_bytes('" +
      host("/dev/disk0") + "', i)).hexdigest() for i in range(4)))\" > " + host("/want.txt");
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string got;
  for (int i = 1; i <= 4; i++) {
    MediumRef p = open("/dev/disk0s1s" + std::to_string(i));
    got += (i > 1 ? " " : "") + sha(read(p, 0, p->sector_count() * 512));
  }
  EXPECT_EQ(got + "\n", TempRootTest::read("/want.txt"));
  // The HFS Plus volume header of System is 1024 bytes in.
  MediumRef sys = open("/dev/disk0s1s1");
  std::vector<uint8_t> hdr = read(sys, 1024, 512);
  EXPECT_EQ(hdr[0], 'H');
  EXPECT_EQ(hdr[1], '+');
  // A write through a partition node lands in its chunk and reads back.
  MediumRef up = open("/dev/disk0s1s4", true);
  std::vector<uint8_t> pat(8192, 0x5A);
  ASSERT_EQ(orv::media::XwMediaWriteSectors(*up, 2048, 16, pat.data()), ORV_OK);
  EXPECT_EQ(read(open("/dev/disk0s1s4"), 2048 * 512, 8192), pat);
}

TEST_F(VomoView, TableWritesChangeTheMapKeepingChunksInPlace) {
  struct Row {
    const char* what;
    int index;      // entry changed
    int64_t delta;  // blocks added to its length (0 with remove/create)
    bool remove, create;
  } rows[] = {
      {"grow System by 64 MiB", 0, (64 << 20) / B, false, false},
      {"shrink Data by 100 MiB", 1, -(100ll << 20) / B, false, false},
      {"delete Update", 3, 0, true, false},
      {"create a 16 MiB entry", 4, (16 << 20) / B, false, true},
  };
  // Order of the rows: shrink first, so that the grow and create find room.
  const int order[] = {1, 0, 2, 3};
  for (int oi : order) {
    const Row& r = rows[oi];
    SCOPED_TRACE(r.what);
    vv::State before = state();
    auto old_contents = contents();
    std::vector<uint8_t> t = table();
    uint8_t* ents = t.data() + B;
    uint32_t n = le32(t.data() + 80);
    if (r.remove) {
      memmove(ents + 128 * r.index, ents + 128 * (r.index + 1), 128 * (n - r.index - 1));
      memset(ents + 128 * (n - 1), 0, 128);
      put32(t.data() + 80, n - 1);
    } else if (r.create) {
      uint8_t* e = ents + 128 * n;
      memcpy(e, ents, 16);  // the type of the first entry
      for (int k = 0; k < 16; k++) e[16 + k] = uint8_t(0xA0 + k);
      uint64_t last = le64(ents + 128 * (n - 1) + 40);
      put64(e + 32, last + 1);
      put64(e + 40, last + uint64_t(r.delta));
      const char* nm = "Update";
      for (int k = 0; nm[k]; k++) e[56 + 2 * k] = uint8_t(nm[k]);
      put32(t.data() + 80, n + 1);
    } else {
      // Change the entry and slide the later entries as the partition library does.
      uint8_t* e = ents + 128 * r.index;
      put64(e + 40, le64(e + 40) + uint64_t(r.delta));
      for (uint32_t j = uint32_t(r.index) + 1; j < n; j++) {
        uint8_t* f = ents + 128 * j;
        put64(f + 32, le64(f + 32) + uint64_t(r.delta));
        put64(f + 40, le64(f + 40) + uint64_t(r.delta));
      }
    }
    seal(t);
    ASSERT_EQ(write_table(t), ORV_OK);
    vv::State after = state();
    VomoHeader h = after.header;
    ASSERT_EQ(vomoValidateHeader(&h), 0);
    ASSERT_EQ(vomoCheckHeader(&after.props, &after.header), 0);
    // The view shows exactly what was written.
    EXPECT_EQ(table(), t);
    // Kept chunks: the same physical chunk holds the same logical chunk of the same GUID.
    for (uint32_t e = 1; e < 1024; e++) {
      const uint16_t ov = before.header.chunk_map[e], nv = after.header.chunk_map[e];
      if (ov >= 0xF000 || nv >= 0xF000) continue;
      EXPECT_EQ(ov & 0x3FF, nv & 0x3FF) << e;
      EXPECT_EQ(memcmp(before.header.partitions[ov >> 12].identity,
                       after.header.partitions[nv >> 12].identity, 16),
                0)
          << e;
    }
    // Kept bytes unchanged (SHA-256 of each kept partition's kept range), new bytes zero.
    auto new_contents = contents();
    for (auto& [id, bytes] : new_contents) {
      auto it = old_contents.find(id);
      if (it == old_contents.end()) {
        EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0));
        continue;
      }
      const size_t keep = std::min(bytes.size(), it->second.size());
      EXPECT_EQ(sha(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(keep))),
                sha(std::vector<uint8_t>(it->second.begin(), it->second.begin() + long(keep))));
      if (bytes.size() > keep) {
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(keep), bytes.end()),
                  std::vector<uint8_t>(bytes.size() - keep, 0));
      }
    }
    if (r.remove) {
      EXPECT_EQ(new_contents.size(), old_contents.size() - 1);
    }
  }
}

TEST_F(VomoView, MaximisingFillsExactlyTheFreeRoomAndMoreIsRefused) {
  std::vector<uint8_t> t = table();
  uint8_t* ents = t.data() + B;
  vv::State s = state();
  // Update (the last entry) to the end of the usable room.
  put64(ents + 3 * 128 + 40, s.last_usable);
  seal(t);
  ASSERT_EQ(write_table(t), ORV_OK);
  EXPECT_EQ(state().header.partitions[3].end, (s.last_usable + 1) * B);
  put64(ents + 3 * 128 + 40, s.last_usable + 1);
  seal(t);
  EXPECT_EQ(write_table(t), ORV_EINVAL);
}

TEST_F(VomoView, BadTablesAreRefusedAndChangeNothing) {
  const std::vector<uint8_t> good = table();
  const std::string before = sha(disk_bytes());
  struct Row {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    bool reseal;
  } rows[] = {
      {"header CRC", [](std::vector<uint8_t>& t) { t[16] ^= 1; }, false},
      {"entry CRC", [](std::vector<uint8_t>& t) { t[B + 60] ^= 1; }, false},
      {"signature", [](std::vector<uint8_t>& t) { t[0] = 'X'; }, true},
      {"header size", [](std::vector<uint8_t>& t) { put32(t.data() + 12, 93); }, true},
      {"entry size 127", [](std::vector<uint8_t>& t) { put32(t.data() + 84, 127); }, true},
      {"nine entries", [](std::vector<uint8_t>& t) { put32(t.data() + 80, 9); }, true},
      {"usable range",
       [](std::vector<uint8_t>& t) { put64(t.data() + 48, le64(t.data() + 48) + 1); }, true},
      {"overlap",
       [](std::vector<uint8_t>& t) { put64(t.data() + B + 128 + 32, le64(t.data() + B + 40)); },
       true},
      {"duplicate GUID",
       [](std::vector<uint8_t>& t) { memcpy(t.data() + B + 128 + 16, t.data() + B + 16, 16); },
       true},
      {"zero GUID", [](std::vector<uint8_t>& t) { memset(t.data() + B + 16, 0, 16); }, true},
      {"past the room",
       [](std::vector<uint8_t>& t) { put64(t.data() + B + 3 * 128 + 40, le64(t.data() + 48) + 1); },
       true},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> t = good;
    r.damage(t);
    if (r.reseal) seal(t);
    EXPECT_NE(write_table(t), ORV_OK) << r.what;
    EXPECT_EQ(table(), good) << r.what;
  }
  EXPECT_EQ(sha(disk_bytes()), before);
}

// A header in which Update carries the identity of Data, or of System, is no Vomo medium to
// any reader: the table write that would shrink Update to 8 MiB and a write through Update's
// node are refused, and the disk keeps every byte.
TEST_F(VomoView, PartitionsSharingAnIdentityAreRefusedBeforeAnyWrite) {
  std::vector<uint8_t> shrink = table();
  const uint64_t update_first = le64(shrink.data() + B + 3 * 128 + 32);
  put64(shrink.data() + B + 3 * 128 + 40, update_first + (8 << 20) / B - 1);
  seal(shrink);
  const VomoHeader good = state().header;
  const std::string image = host("/dev/disk0");
  const uint64_t backup = uint64_t(state().props.chunk_size) - B;
  for (uint32_t from : {1u, 0u}) {
    VomoHeader h = good;
    memcpy(h.partitions[3].identity, h.partitions[from].identity, 16);
    vomoSetHeaderCRC(&h);
    {
      const int fd = ::open(image.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), ssize_t(sizeof h));
      ASSERT_EQ(pwrite(fd, &h, sizeof h, off_t(backup)), ssize_t(sizeof h));
      close(fd);
    }
    const std::string before = sha(disk_bytes());
    MediumRef d = open("/dev/disk0");
    vv::State s;
    EXPECT_EQ(vv::ReadState(*d, B, "", &s), ORV_EFTYPE) << from;
    EXPECT_NE(vv::CommitTable(*d, B, "", shrink.data()), ORV_OK) << from;
    orv::media::OpenOptions rw;
    rw.writable = true;
    MediumRef node;
    if (orv::media::OpenDeviceNode("/dev/rdisk0s1", rw, &node) == ORV_OK) {
      EXPECT_NE(orv::media::XwMediaWriteSectors(*node, B / 512, 2 * B / 512, shrink.data()), ORV_OK)
          << from;
    }
    node.reset();
    if (orv::media::OpenDeviceNode("/dev/disk0s1s4", rw, &node) == ORV_OK) {
      std::vector<uint8_t> blk(B, 0x5A);
      EXPECT_NE(orv::media::XwMediaWriteSectors(*node, 0, B / 512, blk.data()), ORV_OK) << from;
    }
    node.reset();
    d.reset();
    EXPECT_EQ(sha(disk_bytes()), before) << from;
  }
}

TEST_F(VomoView, PowerCutAtEveryWriteLeavesTheOldMapOrTheNew) {
  // Grow Update by 1 MiB (four chunks): zeroed chunks, the backup header, the main header.
  std::vector<uint8_t> t = table();
  put64(t.data() + B + 3 * 128 + 40, le64(t.data() + B + 3 * 128 + 40) + (1 << 20) / B);
  seal(t);
  const VomoHeader old_h = state().header;
  const auto old_contents = contents();
  const std::string image = host("/dev/disk0");
  const std::string pristine = host("/pristine.img");
  ASSERT_EQ(system(("cp --sparse=always " + image + " " + pristine).c_str()), 0);
  int outcomes[2] = {0, 0};
  for (uint64_t cut = 1; cut < 64; cut++) {
    ASSERT_EQ(system(("cp --sparse=always " + pristine + " " + image).c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's own writes, counted from its first.
      uint64_t base = 0;
      vv::SetMediumWriteHook([cut, &base](uint64_t n) {
        if (!base) base = n - 1;
        if (n - base == cut) kill(getpid(), SIGKILL);
      });
      _exit(write_table(t) == ORV_OK ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    const bool killed = WIFSIGNALED(st);
    vv::State s = state();
    const bool is_old = !memcmp(&s.header, &old_h, sizeof old_h);
    const bool is_new = s.header.partitions[3].end == old_h.partitions[3].end + (1 << 20);
    EXPECT_TRUE(is_old || is_new) << cut;
    outcomes[is_new ? 1 : 0]++;
    // Every kept byte as it was.
    auto now = contents();
    for (auto& [id, bytes] : old_contents)
      EXPECT_EQ(sha(std::vector<uint8_t>(now[id].begin(), now[id].begin() + long(bytes.size()))),
                sha(bytes))
          << cut;
    if (!killed) {
      EXPECT_TRUE(is_new);
      break;
    }
  }
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

// A disk with a write cache: writes wait in the cache until a flush makes them durable, and
// a power cut keeps of the waiting writes only what a pattern picks (none, all, some, or
// torn ones), in any order. Reads see the cache, as a real disk's do.
class CachedDisk {
 public:
  // Durable sectors: `base` (not owned) under the sectors written over it.
  struct Store {
    const std::vector<uint8_t>* base = nullptr;
    std::map<uint64_t, std::vector<uint8_t>> over;
    void put(uint64_t sector, const uint8_t* p) { over[sector].assign(p, p + 512); }
    const uint8_t* get(uint64_t sector) const {
      auto it = over.find(sector);
      return it != over.end() ? it->second.data() : base->data() + sector * 512;
    }
  };
  struct Write {
    uint64_t sector;
    std::vector<uint8_t> data;
  };

  explicit CachedDisk(const std::vector<uint8_t>* base) { durable_.base = base; }

  MediumRef medium() {
    orv::media::MediumOps ops;
    ops.sector_count = durable_.base->size() / 512;
    ops.read = [this](uint64_t sector, uint64_t count, void* buf) {
      auto* out = static_cast<uint8_t*>(buf);
      for (uint64_t i = 0; i < count; i++) {
        const uint8_t* src = durable_.get(sector + i);
        for (const Write& w : cache_)
          if (sector + i >= w.sector && sector + i < w.sector + w.data.size() / 512)
            src = w.data.data() + (sector + i - w.sector) * 512;
        memcpy(out + i * 512, src, 512);
      }
      return int(ORV_OK);
    };
    ops.write = [this](uint64_t sector, uint64_t count, const void* buf) {
      if (cut_) return int(ORV_EIO);
      const auto* in = static_cast<const uint8_t*>(buf);
      cache_.push_back({sector, std::vector<uint8_t>(in, in + count * 512)});
      return int(ORV_OK);
    };
    ops.flush = [this] {
      if (cut_) return int(ORV_EIO);
      for (const Write& w : cache_)
        for (uint64_t i = 0; i < w.data.size() / 512; i++)
          durable_.put(w.sector + i, w.data.data() + i * 512);
      cache_.clear();
      return int(ORV_OK);
    };
    MediumRef m;
    EXPECT_EQ(orv::media::XwMediaCreate(std::move(ops), &m), ORV_OK);
    return m;
  }

  // From now on every write and flush fails; nothing more reaches the disk.
  void cut() { cut_ = true; }
  bool was_cut() const { return cut_; }
  size_t waiting() const { return cache_.size(); }

  // What the disk holds after the cut when of each waiting write (index i of n) the sectors
  // that `keep(i, n, sector_in_write, sectors_of_write)` picks landed.
  template <typename Keep>
  Store after_cut(Keep keep) const {
    Store s = durable_;
    for (size_t i = 0; i < cache_.size(); i++) {
      const Write& w = cache_[i];
      const uint64_t n = w.data.size() / 512;
      for (uint64_t k = 0; k < n; k++)
        if (keep(i, cache_.size(), k, n)) s.put(w.sector + k, w.data.data() + k * 512);
    }
    return s;
  }

 private:
  Store durable_;
  std::vector<Write> cache_;
  bool cut_ = false;
};

// A read-only medium over a store.
MediumRef store_medium(const CachedDisk::Store& s) {
  orv::media::MediumOps ops;
  ops.sector_count = s.base->size() / 512;
  ops.read = [&s](uint64_t sector, uint64_t count, void* buf) {
    for (uint64_t i = 0; i < count; i++)
      memcpy(static_cast<uint8_t*>(buf) + i * 512, s.get(sector + i), 512);
    return int(ORV_OK);
  };
  MediumRef m;
  EXPECT_EQ(orv::media::XwMediaCreate(std::move(ops), &m), ORV_OK);
  return m;
}

// A commit makes its map durable before it reports success, and a power cut while it writes
// (counted through the medium's write seam) leaves a disk whose header is the old map or the
// new one whatever part of the unsynced writes landed: never neither, never a new map naming
// chunks whose old bytes show through, never a kept byte changed.
TEST_F(VomoView, PowerCutOfTheWriteCacheLeavesTheOldMapOrTheNew) {
  // Grow Update by 1 MiB (four fresh chunks, which the free chunks' old bytes must not fill).
  std::vector<uint8_t> t = table();
  put64(t.data() + B + 3 * 128 + 40, le64(t.data() + B + 3 * 128 + 40) + (1 << 20) / B);
  seal(t);
  const vv::State old_s = state();
  const VomoHeader& old_h = old_s.header;
  const uint64_t cs = old_s.props.chunk_size;
  std::vector<uint8_t> base = disk_bytes();
  for (uint32_t e = 1; e < old_s.props.chunk_count && e < VOMO_MAX_CHUNKS; e++)
    if (old_h.chunk_map[e] == VOMO_CHUNK_FREE)
      memset(base.data() + e * cs, 0xEE, size_t(cs));  // an old volume's leftovers
  // The whole commit, then a cut that keeps nothing of the cache: the new map is there.
  VomoHeader new_h{};
  {
    CachedDisk d(&base);
    MediumRef m = d.medium();
    ASSERT_EQ(vv::CommitTable(*m, B, "", t.data()), ORV_OK);
    const size_t left = d.waiting();
    d.cut();
    CachedDisk::Store s = d.after_cut([](size_t, size_t, uint64_t, uint64_t) { return false; });
    vv::State got;
    ASSERT_EQ(vv::ReadState(*store_medium(s), B, "", &got), ORV_OK);
    new_h = got.header;
    ASSERT_EQ(new_h.partitions[3].end, old_h.partitions[3].end + (1 << 20))
        << "a commit reported done with " << left << " writes still in the cache";
  }
  struct Pattern {
    const char* what;
    bool (*keep)(size_t i, size_t n, uint64_t k, uint64_t sectors);
  } patterns[] = {
      {"none landed", [](size_t, size_t, uint64_t, uint64_t) { return false; }},
      {"all landed", [](size_t, size_t, uint64_t, uint64_t) { return true; }},
      {"only the last", [](size_t i, size_t n, uint64_t, uint64_t) { return i + 1 == n; }},
      {"all but the last", [](size_t i, size_t n, uint64_t, uint64_t) { return i + 1 < n; }},
      {"each torn, first half",
       [](size_t, size_t, uint64_t k, uint64_t sectors) { return k < sectors / 2; }},
      {"each torn, second half",
       [](size_t, size_t, uint64_t k, uint64_t sectors) { return k >= sectors / 2; }},
  };
  int outcomes[2] = {0, 0};
  for (uint64_t cut = 1;; cut++) {
    ASSERT_LT(cut, 64u) << "the commit never ended";
    CachedDisk d(&base);
    MediumRef m = d.medium();
    uint64_t first = 0;
    vv::SetMediumWriteHook([&](uint64_t n) {
      if (!first) first = n;
      if (n - first + 1 == cut) d.cut();
    });
    const int rc = vv::CommitTable(*m, B, "", t.data());
    vv::SetMediumWriteHook(nullptr);
    if (!d.was_cut()) {
      EXPECT_EQ(rc, ORV_OK);
      break;
    }
    EXPECT_NE(rc, ORV_OK) << cut;
    for (const Pattern& p : patterns) {
      const CachedDisk::Store s = d.after_cut(p.keep);
      MediumRef after = store_medium(s);
      vv::State got;
      ASSERT_EQ(vv::ReadState(*after, B, "", &got), ORV_OK)
          << "no valid header after the cut at write " << cut << ", " << p.what;
      const bool is_old = !memcmp(&got.header, &old_h, sizeof old_h);
      const bool is_new = !memcmp(&got.header, &new_h, sizeof new_h);
      EXPECT_TRUE(is_old || is_new) << cut << ", " << p.what;
      outcomes[is_new ? 1 : 0]++;
      // Kept bytes: nothing landed outside chunk 0 and the chunks the old map left free.
      for (const auto& [sector, bytes] : s.over) {
        const uint64_t chunk = sector * 512 / cs;
        if (chunk != 0 && !memcmp(bytes.data(), base.data() + sector * 512, 512)) continue;
        EXPECT_TRUE(chunk == 0 || old_h.chunk_map[chunk] == VOMO_CHUNK_FREE)
            << "sector " << sector << " of a kept chunk written, cut at write " << cut << ", "
            << p.what;
      }
      // The grown room of a new map reads as zeros, not as what its chunks held before.
      if (is_new) {
        MediumRef up;
        ASSERT_EQ(vv::OpenPartition(after, B, "", 3, &up), ORV_OK);
        const uint64_t from = old_h.partitions[3].end - old_h.partitions[3].begin;
        std::vector<uint8_t> room(1 << 20, 1);
        ASSERT_EQ(orv::media::XwMediaReadSectors(*up, from / 512, room.size() / 512, room.data()),
                  ORV_OK);
        EXPECT_EQ(std::count(room.begin(), room.end(), 0), long(room.size()))
            << "old bytes in the grown room after the cut at write " << cut << ", " << p.what;
      }
    }
  }
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

TEST_F(VomoView, TheEnvironmentsWriteLimitKillsAfterThatManyWrites) {
  // Five one-block writes to Update; the limit of three lets exactly three land.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("ORVANE_VOMO_KILL_AFTER_WRITE", "3", 1);
    MediumRef up = open("/dev/disk0s1s4", true);
    std::vector<uint8_t> blk(B, 0x77);
    for (int i = 0; i < 5; i++)
      orv::media::XwMediaWriteSectors(*up, uint64_t(i) * 64 * (B / 512), B / 512, blk.data());
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  MediumRef up = open("/dev/disk0s1s4");
  for (int i = 0; i < 5; i++) {
    std::vector<uint8_t> got = read(up, uint64_t(i) * 64 * B, B);
    EXPECT_EQ(got == std::vector<uint8_t>(B, 0x77), i < 3) << i;
  }
}

TEST_F(VomoView, NodesHaveTheirMediaProperties) {
  yk::Ref<YkDictionaryRef> p;
  ASSERT_EQ(orv::media::CopyMediaProperties("disk0s1", &p), ORV_OK);
  EXPECT_EQ(yk::utf8(yk::get_string(p.get(), "Content Hint")), "Vomo_Media");
  ASSERT_EQ(orv::media::CopyMediaProperties("disk0s1s3", &p), ORV_OK);
  EXPECT_EQ(yk::utf8(yk::get_string(p.get(), "Partition Name")), "Baseband Data");
  EXPECT_EQ(yk::utf8(yk::get_string(p.get(), "Content Hint")),
            "48465300-0000-11AA-AA11-00306543ECAC");
  EXPECT_EQ(yk::utf8(yk::get_string(p.get(), "UUID")).size(), 36u);
  EXPECT_EQ(orv::media::CopyMediaProperties("disk0s1s5", &p), ORV_ENOENT);
  EXPECT_EQ(orv::media::CopyMediaProperties("disk0s2", &p), ORV_ENOENT);
}

// A commit in another process holds the lock's exclusive flock while it writes the table;
// opening a node reads the table, so it waits for the commit instead of reading it half
// written.
TEST_F(VomoView, OpeningANodeWaitsForACommitInProgress) {
  const std::string lock = vv::LockPathForDisk(0);
  ASSERT_FALSE(lock.empty());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::atomic<bool> released{false}, opened_early{false};
  std::thread opener([&] {
    MediumRef m = open("/dev/rdisk0s1");
    opened_early = !released.load();
  });
  usleep(300 * 1000);
  released = true;
  flock(fd, LOCK_UN);
  close(fd);
  opener.join();
  EXPECT_FALSE(opened_early.load()) << "the table was read while a commit held the lock";
}

TEST_F(VomoView, RawNodesPassTheCharacterDeviceTestAndTellTheirBlocks) {
  // The view as a file entry (as a driver's node file would be) and an ordinary image.
  ASSERT_EQ(system(("truncate -s 1M " + host("/dev/rdisk0s1")).c_str()), 0);
  ASSERT_EQ(system(("truncate -s 1M " + host("/dev/disk5")).c_str()), 0);
  struct Row {
    const char* node;
    bool chr;
    uint32_t bs;
  } rows[] = {{"/dev/rdisk0s1", true, 4096}, {"/dev/disk5", false, 512}};
  for (const Row& r : rows) {
    const int fd = orv_open(r.node, O_RDONLY);
    ASSERT_GE(fd, 0) << r.node;
    EXPECT_EQ(orv::media::XwNodeIsCharacterDevice(r.node, fd), r.chr) << r.node;
    uint32_t bs = 0;
    uint64_t n = 0;
    EXPECT_EQ(orv::media::XwNodeGeometry(r.node, fd, &bs, &n), ORV_OK);
    EXPECT_EQ(bs, r.bs) << r.node;
    EXPECT_EQ(n, (1u << 20) / r.bs) << r.node;
    close(fd);
  }
  const int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_TRUE(orv::media::XwNodeIsCharacterDevice("/dev/null", fd));
  close(fd);
}

TEST_F(VomoView, AMountedPartitionGrowsWithItsEntryAndShrinksBeforeIt) {
  // Update mounted by the stand-ins: its status and resize come from the volume in it.
  orv::system::MountEntry e;
  e.device = "/dev/disk0s1s4";
  e.path = "/mnt2";
  e.type = "hfs";
  ASSERT_EQ(orv::system::AddMount(e), ORV_OK);
  orv::system::FsStat st;
  ASSERT_EQ(orv::system::StatFs("/mnt2", &st), ORV_OK);
  EXPECT_EQ(st.blocks, (16u << 20) / B);
  const uint64_t used = st.blocks - st.free_blocks;
  // Grow the entry by 8 MiB, then the file system to fill it.
  std::vector<uint8_t> t = table();
  put64(t.data() + B + 3 * 128 + 40, le64(t.data() + B + 3 * 128 + 40) + (8 << 20) / B);
  seal(t);
  ASSERT_EQ(write_table(t), ORV_OK);
  uint64_t size = 24ull << 20;
  ASSERT_EQ(orv::system::FsControl("/mnt2", orv::system::kHFSResizeVolume, &size), ORV_OK);
  ASSERT_EQ(orv::system::StatFs("/mnt2", &st), ORV_OK);
  EXPECT_EQ(st.blocks, (24u << 20) / B);
  EXPECT_EQ(st.blocks - st.free_blocks, used);
  // Shrink the file system to 12 MiB first, then the entry.
  size = 12ull << 20;
  ASSERT_EQ(orv::system::FsControl("/mnt2", orv::system::kHFSResizeVolume, &size), ORV_OK);
  t = table();
  put64(t.data() + B + 3 * 128 + 40, le64(t.data() + B + 3 * 128 + 32) + (12 << 20) / B - 1);
  seal(t);
  ASSERT_EQ(write_table(t), ORV_OK);
  ASSERT_EQ(orv::system::StatFs("/mnt2", &st), ORV_OK);
  EXPECT_EQ(st.blocks, (12u << 20) / B);
  EXPECT_EQ(st.blocks - st.free_blocks, used);
  // A shrink below what the volume holds is refused.
  size = 256ull << 10;
  ASSERT_GT(used, size / B);
  EXPECT_EQ(orv::system::FsControl("/mnt2", orv::system::kHFSResizeVolume, &size), ORV_ENOSPC);
}

TEST_F(VomoView, RegistryShowsTheMediumBelowTheDriverAndItsPartitions) {
  write("/registry.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>entries</key><array/>"
        "</dict></plist>");
  rg_service_t drv = RgServiceGetMatchingService(kRgMasterPortDefault, RgServiceMatching("Vomo"));
  ASSERT_NE(drv, Rg_OBJECT_NULL);
  rg_iterator_t it = Rg_OBJECT_NULL;
  ASSERT_EQ(RgRegistryEntryCreateIterator(drv, kRgServicePlane, kRgRegistryIterateRecursively, &it),
            kRgReturnSuccess);
  std::vector<std::string> seen;
  while (rg_object_t o = RgIteratorNext(it)) {
    rg_name_t name = "";
    RgRegistryEntryGetName(o, name);
    if (RgObjectConformsTo(o, "RgMedia")) {
      auto bsd =
          yk::adopt(RgRegistryEntryCreateYkProperty(o, yk::str("BSD Name").get(), nullptr, 0));
      auto hint =
          yk::adopt(RgRegistryEntryCreateYkProperty(o, yk::str("Content Hint").get(), nullptr, 0));
      seen.push_back(std::string(name) + "=" + yk::utf8(bsd.get()) + ":" +
                     yk::utf8(hint.get()).substr(0, 10));
    } else if (RgObjectConformsTo(o, "RgGUIDPartitionScheme")) {
      seen.push_back("scheme");
    }
    RgObjectRelease(o);
  }
  RgObjectRelease(it);
  RgObjectRelease(drv);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Vomo=disk0s1:Vomo_Media", "scheme", "System=disk0s1s1:48465300-0",
                      "Data=disk0s1s2:48465300-0", "Baseband Data=disk0s1s3:48465300-0",
                      "Update=disk0s1s4:48465300-0"}));
}

}  // namespace
