// The road of a container on image files and loop devices (through the raw device layer):
// format at the default block size and with "blocksize=16k", change objects in many
// transactions, unmount, mount read-only, mount an older checkpoint, mount again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/mount_test_util.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/rawdev/fd_dev.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/tree.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);
// Runs during static initialisation, so the raw devices are registered before a test body opens
// one. The comma expression gives the constant its value whatever the call returns.
[[maybe_unused]] const bool g_raw_devices = (fd_dev_register(), true);

// One test case. block_size is the size expected after formatting with format_opts, where null
// means the defaults. name ends up in both the image path and the test name, so it must be unique
// and hold only letters, digits and underscores.
struct Geometry {
  const char* name;
  uint64_t bytes;
  const char* format_opts;
  uint32_t block_size;
  bool loop;
};

using velk_mount_test::expect_mappings;
using velk_mount_test::Mappings;

// The first parse, with null, fills in the defaults and the second lays s over them. A null result
// means that the string was accepted.
nx_mount_options opts(const std::string& s) {
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  EXPECT_EQ(nx_mount_options_parse(s.c_str(), &o), nullptr);
  return o;
}

// Returns the output without trailing newlines and spaces. A command that can't start or exits
// non-zero gives an empty string, which SetUp takes as "no loop device".
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[256];
  while (fgets(b, sizeof b, p)) out += b;
  if (pclose(p) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Reads the image file itself, even when the container was mounted through a loop device. A failed
// ASSERT here leaves only this helper, not the calling test.
void read_at(const std::string& path, uint64_t off, void* buf, size_t len) {
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, buf, len, static_cast<off_t>(off)), static_cast<ssize_t>(len));
  close(fd);
}

class NxImageTest : public testing::TestWithParam<Geometry> {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    file_ = std::string(tmp ? tmp : "/tmp") + "/nx-image-" + std::to_string(getpid()) + "-" +
            GetParam().name + ".img";
    int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Only the length is set, so on a file system with sparse files even the 1 TiB image takes
    // little space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(GetParam().bytes)), 0);
    close(fd);
    dev_ = file_;
    if (GetParam().loop) {
      loop_ = run("losetup -f --show " + file_ + " 2>/dev/null");
      // TearDown still runs after a skip and removes the image; with loop_ empty it detaches
      // nothing.
      if (loop_.empty()) GTEST_SKIP() << "loop devices unavailable";
      dev_ = loop_;
    }
  }
  void TearDown() override {
    if (!loop_.empty()) run("losetup -d " + loop_);
    unlink(file_.c_str());
  }
  std::string file_, dev_, loop_;
};

TEST_P(NxImageTest, Road) {
  const Geometry& g = GetParam();
  nx_format_options fo;
  nx_format_options_parse(nullptr, &fo);
  if (g.format_opts) {
    ASSERT_EQ(nx_format_options_parse(g.format_opts, &fo), nullptr);
  }
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(dev_.c_str(), &fo, nullptr, &nx), 0);
  EXPECT_EQ(nx_block_size(nx), g.block_size);
  EXPECT_EQ(nx->nx_sb->nx_block_count, g.bytes / g.block_size);
  nx_unmount(nx);

  nx_mount_options rw = opts("skipsanity");
  ASSERT_EQ(nx_mount(dev_.c_str(), &rw, &nx), 0);
  std::map<uint64_t, Mappings> by_xid;
  // live holds the mappings that should exist now, while universe also keeps the deleted ones, so
  // a check can cover oids that must be gone.
  Mappings live, universe;
  std::map<uint64_t, uint64_t> version;
  for (uint64_t t = 0; t < 30; t++) {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    for (uint64_t i = 0; i < 4; i++) {
      // Four new oids per round: round 0 uses 3000 to 3003, round 1 uses 3004 to 3007, and the
      // last round ends at 3119.
      uint64_t paddr = 0, oid = 3000 + t * 4 + i;
      ASSERT_EQ(spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr), 0);
      ASSERT_EQ(omap_set(&nx->nx_obj, oid, xid, paddr, nx_block_size(nx), 0, xid), 0);
      live[oid] = universe[oid] = paddr;
      version[oid] = xid;
    }
    // Odd rounds delete the smallest live oid: 3000 in round 1, 3001 in round 3. It always comes
    // from an earlier transaction, so version supplies the xid under which it was set.
    if (t % 2) {
      uint64_t oid = live.begin()->first;
      ASSERT_EQ(omap_delete(&nx->nx_obj, oid, version[oid], live[oid], nx_block_size(nx),
                            OV_DELETED, xid),
                0);
      live.erase(oid);
    }
    // Flushing and waiting in each round is meant to give each xid a checkpoint of its own, which
    // the search for an older one below relies on.
    ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
    by_xid[xid] = live;
  }
  nx_unmount(nx);

  nx_superblock b0;
  read_at(file_, 0, &b0, sizeof b0);
  EXPECT_EQ(b0.nx_magic, NX_MAGIC);
  EXPECT_TRUE(b0.nx_flags & NX_FLAG_CLEANLY_UNMOUNTED);

  nx_mount_options ro = opts("skipsanity,ro");
  ASSERT_EQ(nx_mount(dev_.c_str(), &ro, &nx), 0);
  expect_mappings(nx, live, universe);
  nx_unmount(nx);

  // An older checkpoint, found by reading the descriptor area.
  std::map<uint64_t, uint32_t> cps;
  std::vector<uint8_t> blk(b0.nx_block_size);
  for (uint32_t i = 0; i < b0.nx_xp_desc_blocks; i++) {
    read_at(file_, (b0.nx_xp_desc_base + i) * b0.nx_block_size, blk.data(), blk.size());
    auto* s = reinterpret_cast<nx_superblock*>(blk.data());
    if (s->nx_o.o_type == NX_SUPERBLOCK_TYPE_WORD) cps[s->nx_o.o_xid] = i;
  }
  ASSERT_GE(cps.size(), 3u);
  // The map is sorted by xid, so two steps from the reverse start is the third newest: of 30, 31
  // and 32 it picks 30. The size check above keeps the step in range.
  auto older = std::next(cps.rbegin(), 2);
  ASSERT_TRUE(by_xid.count(older->first));
  nx_mount_options cp = opts("skipsanity,ro,checkpoint=" + std::to_string(older->second));
  ASSERT_EQ(nx_mount(dev_.c_str(), &cp, &nx), 0);
  EXPECT_EQ(nx->nx_sb->nx_o.o_xid, older->first);
  expect_mappings(nx, by_xid[older->first], universe);
  nx_unmount(nx);

  // The read-only mount of an older checkpoint must not have changed the image, so a plain mount
  // has to find the newest state again.
  ASSERT_EQ(nx_mount(dev_.c_str(), &rw, &nx), 0);
  expect_mappings(nx, live, universe);
  nx_unmount(nx);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, NxImageTest,
    testing::Values(Geometry{"file_64MiB", 64ull << 20, nullptr, 4096, false},
                    Geometry{"file_64MiB_16k", 64ull << 20, "blocksize=16k", 16384, false},
                    Geometry{"file_1GiB", 1ull << 30, nullptr, 4096, false},
                    Geometry{"file_1GiB_16k", 1ull << 30, "blocksize=16k", 16384, false},
                    Geometry{"file_1TiB", 1ull << 40, nullptr, 4096, false},
                    Geometry{"file_1TiB_16k", 1ull << 40, "blocksize=16k", 16384, false},
                    Geometry{"loop_64MiB", 64ull << 20, nullptr, 4096, true},
                    Geometry{"loop_64MiB_16k", 64ull << 20, "blocksize=16k", 16384, true},
                    Geometry{"loop_1GiB", 1ull << 30, nullptr, 4096, true},
                    Geometry{"loop_1GiB_16k", 1ull << 30, "blocksize=16k", 16384, true},
                    Geometry{"loop_1TiB", 1ull << 40, nullptr, 4096, true},
                    Geometry{"loop_1TiB_16k", 1ull << 40, "blocksize=16k", 16384, true}),
    [](const testing::TestParamInfo<Geometry>& i) { return std::string(i.param.name); });

// A process killed with a mounted container after a transaction that allocated and freed a
// block and created and deleted a tree leaves an image that mounts again and passes the check.
TEST(NxImageTestKilled, ProcessLeavesAMountableImage) {
  const char* tmp = getenv("TMPDIR");
  const std::string file =
      std::string(tmp ? tmp : "/tmp") + "/nx-image-kill-" + std::to_string(getpid()) + ".img";
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
  close(fd);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(file.c_str(), nullptr, nullptr, &nx), 0);
  nx_unmount(nx);
  // The first pass kills the child right after tx_leave, the second after tx_finish has waited.
  // Both use the same image, so the second starts from what the first left.
  for (int wait_durable = 0; wait_durable < 2; wait_durable++) {
    pid_t pid = fork();
    if (pid == 0) {
      nx_mount_options o = opts("");
      nx_t* m = nullptr;
      // The child ends through _exit, so it runs none of the exit handlers inherited from the test
      // process. The exit code shows which step failed.
      if (nx_mount(file.c_str(), &o, &m) != 0) _exit(1);
      uint64_t xid = 0;
      if (tx_enter(m, &xid) != 0) _exit(2);
      uint64_t paddr = 0;
      int err = spaceman_alloc(&m->nx_obj, 0, 1, xid, &paddr, nullptr);
      if (!err) err = spaceman_free(&m->nx_obj, paddr, 1, xid);
      btree_node_t* t = nullptr;
      if (!err)
        err = tree_create(nx_tree_store(m), nullptr, OBJ_PHYSICAL | OBJ_TYPE_BTREE, 0, BTF_PHYSICAL,
                          OBJ_TYPE_OMAP, nx_block_size(m), sizeof(omap_key), sizeof(omap_val),
                          omap_key_cmp, xid, &t);
      if (!err) {
        err = tree_delete(t, xid, nullptr);
        nx_tree_release(t);
      }
      tx_leave(m, xid, 0);
      if (wait_durable) tx_finish(m, TX_FINISH_WAIT);
      // SIGKILL can't be caught, so no unmount code runs and the container stays as the
      // transaction left it.
      raise(SIGKILL);
      _exit(3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Without "skipsanity" the mount also runs nx_check, so success here covers the consistency
    // check too.
    nx_mount_options o = opts("");
    ASSERT_EQ(nx_mount(file.c_str(), &o, &nx), 0) << wait_durable;
    nx_unmount(nx);
  }
  unlink(file.c_str());
}

}  // namespace
