/*
 * Tests the simulated kernel through its public calls, using the built-in rootfs and a small
 * in-memory file system whose operations count or record what the kernel asks of them. setup()
 * registers that file system as "testfs" once per process, and mount_memfs() passes a new memfs to
 * the mount operation through g_next_fs and returns it, so that a test can look at its counters.
 * Kernel state lives as long as the process and is not reset between tests, so the tests that
 * touch it use directory names of their own. The last test drives the hash table directly, without
 * the kernel.
 */
#include "container-tools/make/sim/sim_vfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container-tools/make/sim/sim_hash.h"

namespace {

// A small file system for the tests: a flat root directory (vnode 1) of regular files kept in
// memory, counting the kernel's calls into it.
struct memfile {
  // Kept inside the node because write_vnode and rstat receive only the node pointer and still
  // have to tell which vnode it is.
  uint64_t vnid;
  std::string data;
};

// The operations hold lock while they touch the maps, next, written_back and the hold fields; the
// atomic counters change without it. File contents are read and written without the lock.
struct memfs {
  uint64_t nsid = 0;
  std::mutex lock;
  std::map<std::string, uint64_t> names;
  // The addresses of these elements are handed to the kernel as nodes, so the container must keep
  // them stable when others are added, as std::map does.
  std::map<uint64_t, memfile> files;
  // Number 1 is the root, so created files get 2, 3 and so on.
  uint64_t next = 2;
  // Counts read_vnode calls, that is cache misses, not reads of file data.
  std::atomic<int> reads{0};
  std::vector<uint64_t> written_back;
  std::atomic<int> mounts{0}, unmounts{0}, renames{0}, links{0};
  // When set, read_vnode of this vnid waits until released.
  uint64_t hold_vnid = 0;
  bool held = false;
  bool release_hold = false;
  std::condition_variable cv;
};

memfs* g_next_fs = nullptr;  // the object the next mount uses
// Shared by all testfs mounts: it carries nothing but the number 1, and whatever differs between
// mounts comes from ns.
memfile g_root_node{1, {}};

// Answers the node for a number the cache does not hold. The call is counted before any waiting,
// so a held read already shows in reads.
int m_read_vnode(void* ns, uint64_t vnid, char, void** node) {
  auto* fs = static_cast<memfs*>(ns);
  fs->reads++;
  std::unique_lock<std::mutex> lk(fs->lock);
  if (vnid == fs->hold_vnid) {
    fs->held = true;
    fs->cv.notify_all();
    // Waiting gives up the lock, which lets the test see held and set release_hold. The predicate
    // covers wake-ups without cause and a release that came first.
    fs->cv.wait(lk, [&] { return fs->release_hold; });
  }
  if (vnid == 1) {
    *node = &g_root_node;
    return 0;
  }
  auto it = fs->files.find(vnid);
  if (it == fs->files.end()) {
    // Any other number reads as an empty file, so that the cache can be filled.
    it = fs->files.emplace(vnid, memfile{vnid, {}}).first;
  }
  *node = &it->second;
  return 0;
}

// The data is already in memory, so only the number is noted, in call order. It has to answer 0,
// because a failed write-back ends the process.
int m_write_vnode(void* ns, void* node, char) {
  auto* fs = static_cast<memfs*>(ns);
  std::lock_guard<std::mutex> g(fs->lock);
  fs->written_back.push_back(static_cast<memfile*>(node)->vnid);
  return 0;
}

// Resolves a name in the flat root: "." and ".." both give vnode 1, and a dir that is not the root
// gives 20. There are no symbolic links here, so the link argument stays untouched.
int m_walk(void* ns, void* dir, const char* name, char**, uint64_t* vnid) {
  auto* fs = static_cast<memfs*>(ns);
  if (static_cast<memfile*>(dir)->vnid != 1) return 20;
  uint64_t id = 1;
  if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
    std::lock_guard<std::mutex> g(fs->lock);
    auto it = fs->names.find(name);
    if (it == fs->names.end()) return 2;
    id = it->second;
  }
  void* n;
  // The lock is already released here: get_vnode may call m_read_vnode, which takes the same
  // non-recursive mutex and would deadlock. The reference taken belongs to the caller of walk.
  int err = get_vnode(fs->nsid, id, &n);
  if (!err) *vnid = id;
  return err;
}

// Makes an empty file and enters it in the vnode cache with its node. A name that exists gives 17
// whatever the open mode, which DescriptorRules relies on.
int m_create(void* ns, void*, const char* name, int, int, uint64_t* vnid, void** cookie) {
  auto* fs = static_cast<memfs*>(ns);
  memfile* f;
  {
    std::lock_guard<std::mutex> g(fs->lock);
    if (fs->names.count(name)) return 17;
    uint64_t id = fs->next++;
    fs->names[name] = id;
    // f stays valid after the lock is dropped, since later insertions do not move map elements.
    f = &fs->files.emplace(id, memfile{id, {}}).first->second;
  }
  *cookie = nullptr;
  *vnid = f->vnid;
  return new_vnode(fs->nsid, f->vnid, f);
}

int m_open(void*, void*, int, void** cookie) {
  *cookie = nullptr;
  return 0;
}
// Open makes no cookie, so there is nothing to release; the slots are filled because an absent one
// makes the calls that need it fail with 22.
int m_close(void*, void*, void*) { return 0; }
int m_free_cookie(void*, void*, void*) { return 0; }

int m_read(void*, void* node, void*, int64_t pos, void* buf, size_t* len) {
  auto* f = static_cast<memfile*>(node);
  size_t p = static_cast<size_t>(pos);
  // The position is compared first because size() - p would wrap around past the end. With "abc",
  // position 1 and room for 16, n is min(16, 2) = 2; at position 3 or beyond it is 0, which is
  // success with no bytes.
  size_t n = p >= f->data.size() ? 0 : std::min(*len, f->data.size() - p);
  memcpy(buf, f->data.data() + p, n);
  *len = n;
  return 0;
}

int m_write(void*, void* node, void*, int64_t pos, const void* buf, size_t* len) {
  auto* f = static_cast<memfile*>(node);
  size_t p = static_cast<size_t>(pos);
  // A write past the end grows the file and fills the gap with zero bytes: size 3, position 5 and
  // length 2 give size 7 with bytes 3 and 4 zero. *len is left alone, so the full count is
  // reported.
  if (f->data.size() < p + *len) f->data.resize(p + *len);
  memcpy(f->data.data() + p, buf, *len);
  return 0;
}

int m_rstat(void*, void* node, sim_stat* st) {
  auto* f = static_cast<memfile*>(node);
  st->st_ino = f->vnid;
  st->st_mode = f->vnid == 1 ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st->st_size = static_cast<int64_t>(f->data.size());
  return 0;
}

// Only counts the call and leaves names as they are, so the old name still resolves after a
// successful rename.
int m_rename(void* ns, void*, const char*, void*, const char*) {
  static_cast<memfs*>(ns)->renames++;
  return 0;
}

int m_link(void* ns, void*, const char*, void*) {
  static_cast<memfs*>(ns)->links++;
  return 0;
}

int m_mount(uint64_t nsid, const char*, uint32_t, void*, size_t, void** data, uint64_t* root) {
  // Set g_next_fs before every mount of testfs: it may still point to a local object of an earlier
  // test.
  memfs* fs = g_next_fs;
  // m_walk and m_create need this number for their get_vnode and new_vnode calls.
  fs->nsid = nsid;
  fs->mounts++;
  *data = fs;
  *root = 1;
  // Enters the root in the cache directly, so mounting does not need a read_vnode call for it.
  return new_vnode(nsid, 1, &g_root_node);
}

// Frees nothing: the memfs belongs to the test, which may look at its counters after the unmount.
int m_unmount(void* ns) {
  static_cast<memfs*>(ns)->unmounts++;
  return 0;
}

void setup() {
  static bool done = false;
  // A second registration of the same name would be refused with ORV_EEXIST.
  if (done) return;
  done = true;
  sim_init();
  // A local table is enough because registration copies it. The slots left null, such as mkdir and
  // opendir, are operations testfs does not offer.
  sim_vnode_ops o{};
  o.read_vnode = m_read_vnode;
  o.write_vnode = m_write_vnode;
  o.walk = m_walk;
  o.create = m_create;
  o.open = m_open;
  o.close = m_close;
  o.free_cookie = m_free_cookie;
  o.read = m_read;
  o.write = m_write;
  o.rstat = m_rstat;
  o.rename = m_rename;
  o.link = m_link;
  o.mount = m_mount;
  o.unmount = m_unmount;
  ASSERT_EQ(sim_register_fs("testfs", &o, true), 0);
}

// Mounts a fresh memfs on a new rootfs directory.
memfs* mount_memfs(const std::string& dir, const char* device = nullptr) {
  setup();
  // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. The
  // directory must not exist yet: a second mkdir of the same path gives 17.
  EXPECT_EQ(sys_mkdir(true, -1, dir.c_str(), 0755), 0);
  // On the heap because most mounts stay in place after their test, and the kernel keeps passing
  // this pointer to the operations. It may be deleted only after a successful unmount.
  auto* fs = new memfs;
  g_next_fs = fs;
  void* data = sys_mount(true, "testfs", -1, dir.c_str(), device, 0, nullptr, 0);
  EXPECT_EQ(data, fs) << sim_errno();
  return fs;
}

// The list of unused vnodes keeps 2320 entries. The loop leaves 1000 to 3319 on it, oldest first;
// using 1000 again moves it to the newest end, so 1001 is the oldest when 3320 becomes the 2321st.
TEST(SimVfsCache, TheUnusedVnodePastTheLimitEvictsTheOldestWrittenBackFirst) {
  memfs* fs = mount_memfs("/evict");
  constexpr uint64_t kFirst = 1000, kKept = 2320;
  void* node;
  // Once 2320 vnodes of this mount became unused, the list holds only them.
  for (uint64_t i = 0; i < kKept; i++) {
    ASSERT_EQ(get_vnode(fs->nsid, kFirst + i, &node), 0);
    ASSERT_EQ(put_vnode(fs->nsid, kFirst + i), 0);
  }
  EXPECT_TRUE(fs->written_back.empty());
  int reads = fs->reads;
  ASSERT_EQ(get_vnode(fs->nsid, kFirst, &node), 0);  // still cached: no read
  EXPECT_EQ(fs->reads, reads);
  ASSERT_EQ(put_vnode(fs->nsid, kFirst), 0);  // now the newest unused one
  ASSERT_EQ(get_vnode(fs->nsid, kFirst + kKept, &node), 0);
  ASSERT_EQ(put_vnode(fs->nsid, kFirst + kKept), 0);  // the 2321st
  ASSERT_EQ(fs->written_back.size(), 1u);
  EXPECT_EQ(fs->written_back[0], kFirst + 1);
  ASSERT_EQ(get_vnode(fs->nsid, kFirst + 1, &node), 0);  // read in again
  // Two reads since the baseline: one for 3320, which was new, and one for 1001, which had been
  // evicted.
  EXPECT_EQ(fs->reads, reads + 2);
  ASSERT_EQ(put_vnode(fs->nsid, kFirst + 1), 0);
}

TEST(SimVfsCache, ReferenceErrorsAndRemovalMarks) {
  memfs* fs = mount_memfs("/marks");
  void* node;
  EXPECT_EQ(put_vnode(fs->nsid, 77777), 2);
  EXPECT_EQ(remove_vnode(fs->nsid, 77777), 2);
  EXPECT_EQ(get_vnode(987654321, 5, &node), 2);  // no such mount
  ASSERT_EQ(get_vnode(fs->nsid, 50, &node), 0);
  EXPECT_EQ(is_vnode_removed(fs->nsid, 50), 0);
  EXPECT_EQ(remove_vnode(fs->nsid, 50), 0);
  EXPECT_EQ(is_vnode_removed(fs->nsid, 50), 1);
  // Taken back before the last reference goes, so that the put below leaves vnode 50 in the cache
  // as an ordinary unused one.
  EXPECT_EQ(unremove_vnode(fs->nsid, 50), 0);
  EXPECT_EQ(is_vnode_removed(fs->nsid, 50), 0);
  ASSERT_EQ(put_vnode(fs->nsid, 50), 0);
  EXPECT_EQ(remove_vnode(fs->nsid, 50), 2);  // cached but unreferenced
}

TEST(SimVfsCache, AVnodeBeingReadIsWaitedForAndReadOnce) {
  memfs* fs = mount_memfs("/busy");
  // Set before any thread starts, so it needs no lock.
  fs->hold_vnid = 60;
  void* a = nullptr;
  void* b = nullptr;
  std::thread first([&] { EXPECT_EQ(get_vnode(fs->nsid, 60, &a), 0); });
  {
    std::unique_lock<std::mutex> lk(fs->lock);
    // Once held is set, the first thread is inside read_vnode, so the second cannot be the one
    // that starts the read.
    fs->cv.wait(lk, [&] { return fs->held; });
  }
  // This thread may reach get_vnode before or after the release; one read and the same node are
  // expected either way.
  std::thread second([&] { EXPECT_EQ(get_vnode(fs->nsid, 60, &b), 0); });
  {
    std::lock_guard<std::mutex> g(fs->lock);
    fs->release_hold = true;
  }
  fs->cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(fs->reads, 1);
  EXPECT_EQ(a, b);
  // One put for each of the two successful gets.
  EXPECT_EQ(put_vnode(fs->nsid, 60), 0);
  EXPECT_EQ(put_vnode(fs->nsid, 60), 0);
}

TEST(SimVfsCacheDeath, DroppingAnUnreferencedVnodeIsFatal) {
  setup();
  // The statement runs in a child process, so neither its mount nor its end touches the kernel of
  // this one. The first put takes the count from 1 to 0 and the second would take it below zero.
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the kernel's fatal messages go to standard output
        memfs* fs = mount_memfs("/fatal");
        void* node;
        get_vnode(fs->nsid, 70, &node);
        put_vnode(fs->nsid, 70);
        put_vnode(fs->nsid, 70);
      },
      "sim_vfs:2386: BAD vnode rcnt");
}

TEST(SimVfsMount, TheSameDeviceTwiceIsRefusedNamingTheFirstType) {
  char tmpl[] = "/tmp/simvfs-dev-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  mount_memfs("/dev1", tmpl);
  ASSERT_EQ(sys_mkdir(true, -1, "/dev2", 0755), 0);
  memfs other;
  // Were the mount operation called in spite of the refusal, other.mounts would show it. The check
  // for a device in use has to come before that call.
  g_next_fs = &other;
  testing::internal::CaptureStdout();
  EXPECT_EQ(sys_mount(true, "testfs", -1, "/dev2", tmpl, 0, nullptr, 0), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim_errno(), 19);
  EXPECT_NE(out.find(std::string("KERNEL: trying to mount ") + tmpl +
                     " twice (already mounted as testfs)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(other.mounts, 0);
  unlink(tmpl);
}

TEST(SimVfsMount, RefusalsTable) {
  setup();
  ASSERT_EQ(sys_mkdir(true, -1, "/refuse", 0755), 0);
  ASSERT_EQ(sys_symlink(true, "/refuse", -1, "/refuse-link"), 0);
  struct Row {
    const char* fs;
    const char* path;
    int err;
  } rows[] = {
      {"nosuchfs", "/refuse", 19},
      {"testfs", "/refuse/missing", 2},
      {"rootfs", "/refuse", 0},  // a second rootfs mounts, and unmounts through a link
  };
  for (const Row& r : rows) {
    // A local object will do: the testfs rows are refused, and rootfs does not use g_next_fs.
    memfs fs;
    g_next_fs = &fs;
    void* d = sys_mount(true, r.fs, -1, r.path, nullptr, 0, nullptr, 0);
    if (r.err == 0) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(sys_unmount(true, -1, "/refuse-link"), 0);  // through the link
      continue;
    }
    EXPECT_EQ(d, nullptr) << r.fs << " " << r.path;
    EXPECT_EQ(sim_errno(), r.err) << r.fs << " " << r.path;
  }
}

TEST(SimVfsMount, MountingOnTheRootRunsTheFileSystemThenRefuses16) {
  setup();
  memfs fs;
  g_next_fs = &fs;
  EXPECT_EQ(sys_mount(true, "testfs", -1, "/", nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(sim_errno(), 16);
  // Unlike the refusal of a device in use, this one comes after the mount operation has run, so
  // the kernel has to undo it with the unmount operation.
  EXPECT_EQ(fs.mounts, 1);
  EXPECT_EQ(fs.unmounts, 1);
  EXPECT_EQ(sys_unmount(true, -1, "/"), 16);
}

TEST(SimVfsMount, UnmountWhileADescriptorIsOpenIs16AndChangesNothing) {
  memfs* fs = mount_memfs("/held");
  int fd = sys_open(true, -1, "/held/f", SIM_O_CREAT | SIM_O_RDWR, 0644, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_write(true, fd, "abc", 3), 3);
  EXPECT_EQ(sys_unmount(true, -1, "/held"), 16);
  EXPECT_EQ(sys_unmount(true, -1, "/held/f"), 22);  // not the root of a mount
  EXPECT_EQ(fs->unmounts, 0);
  // The write left the position at 3, so the read needs to go back to the start.
  EXPECT_EQ(sys_lseek(true, fd, 0, 0), 0);
  char buf[4] = {};
  // Asks for 4 bytes and gets the 3 there are; buf was zeroed, so its last byte still ends the
  // string.
  EXPECT_EQ(sys_read(true, fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(sys_close(true, fd), 0);
  EXPECT_EQ(sys_unmount(true, -1, "/held"), 0);
  EXPECT_EQ(fs->unmounts, 1);
  delete fs;
  // The directory is rootfs's again.
  sim_stat st;
  EXPECT_EQ(sys_rstat(true, -1, "/held/f", &st, true), 2);
  EXPECT_EQ(sys_rmdir(true, -1, "/held"), 0);
}

TEST(SimVfsMount, DotDotFromAMountRootLeavesTheMount) {
  memfs* fs = mount_memfs("/updown");
  sim_stat st, top;
  ASSERT_EQ(sys_rstat(true, -1, "/updown", &st, true), 0);
  EXPECT_EQ(st.st_ino, 1u);  // the mount's root, not the covered directory
  // m_walk answers ".." in the root with the root itself, so only the kernel can lead the path out
  // of the mount. Without that, the number would be 1 from testfs.
  ASSERT_EQ(sys_rstat(true, -1, "/updown/..", &st, true), 0);
  ASSERT_EQ(sys_rstat(true, -1, "/", &top, true), 0);
  EXPECT_EQ(st.st_ino, top.st_ino);
  // Inode numbers are unique only within one file system, so the device has to match too.
  EXPECT_EQ(st.st_dev, top.st_dev);
  (void)fs;
}

TEST(SimVfsCalls, DescriptorRules) {
  mount_memfs("/fds");
  int w = sys_open(true, -1, "/fds/w", SIM_O_CREAT | SIM_O_WRONLY, 0644, false);
  ASSERT_GE(w, 0);
  char buf[16];
  EXPECT_EQ(sys_read(true, w, buf, 4), -9);
  EXPECT_EQ(sys_write(true, w, "0123456789", 10), 10);
  // The file has 10 bytes, and 10 - 4 = 6. The next seek would land at 6 - 100 = -94 and is
  // refused with a positive 22, not -22.
  EXPECT_EQ(sys_lseek(true, w, -4, 2), 6);  // from the size rstat reports
  EXPECT_EQ(sys_lseek(true, w, -100, 1), 22);
  EXPECT_EQ(sys_lseek(true, w, 0, 1), 0);  // reset to 0 by the refused seek
  EXPECT_EQ(sys_lseek(true, w, 0, 7), 22);
  EXPECT_EQ(sys_close(true, w), 0);
  EXPECT_EQ(sys_close(true, w), 9);
  int r = sys_open(true, -1, "/fds/w", SIM_O_RDONLY, 0, false);
  ASSERT_GE(r, 0);
  EXPECT_EQ(sys_write(true, r, "x", 1), -9);
  EXPECT_EQ(sys_closedir(true, r), 9);  // wrong kind
  EXPECT_EQ(sys_read(true, r, buf, sizeof buf), 10);
  EXPECT_EQ(sys_close(true, r), 0);
  EXPECT_EQ(sys_open(true, -1, "/fds/w", SIM_O_CREAT | SIM_O_RDWR, 0644, false), -17);
  EXPECT_EQ(sim_errno(), 17);
  // The current I/O context has no descriptor table until one is installed.
  EXPECT_EQ(sys_open(false, -1, "/fds/w", SIM_O_RDONLY, 0, false), -9);
}

TEST(SimVfsCalls, RenameAndLinkAcrossMountsAre18WithoutTheFileSystem) {
  memfs* a = mount_memfs("/xa");
  memfs* b = mount_memfs("/xb");
  int fd = sys_open(true, -1, "/xa/f", SIM_O_CREAT | SIM_O_RDWR, 0644, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_close(true, fd), 0);
  EXPECT_EQ(sys_rename(true, -1, "/xa/f", -1, "/xb/f"), -18);
  EXPECT_EQ(sys_link(true, -1, "/xa/f", -1, "/xb/g"), -18);
  // The kernel compares the mounts itself, so neither file system hears of the two refused calls.
  EXPECT_EQ(a->renames + b->renames + a->links + b->links, 0);
  EXPECT_EQ(sys_rename(true, -1, "/xa/f", -1, "/xa/g"), 0);
  EXPECT_EQ(a->renames, 1);
}

TEST(SimVfsPaths, LengthsAndComponents) {
  setup();
  ASSERT_EQ(sys_mkdir(true, -1, "/plen", 0755), 0);
  // Builds a path of exactly len bytes that still names /plen, by adding "/." pairs to its 5 bytes
  // and one "/" if a byte is left over. For 1023 that is 509 pairs; for 1024 it is 509 pairs and
  // the slash.
  auto path_of = [](size_t len) {
    std::string p = "/plen";
    while (p.size() + 2 <= len) p += "/.";
    if (p.size() < len) p += "/";
    return p;
  };
  // The rows stand on both sides of each limit: a path of 1023 bytes passes and 1024 gives 63; a
  // name of 255 bytes is looked up and simply not found, while 256 gives 63.
  struct Row {
    std::string path;
    int err;
  } rows[] = {
      {path_of(1023), 0},
      {path_of(1024), 63},
      {"/plen/" + std::string(255, 'n'), 2},  // long enough to be looked up
      {"/plen/" + std::string(256, 'n'), 63},
      {"", 2},
      {"/plen/", 0},  // walked as /plen/.
  };
  for (const Row& r : rows) {
    sim_stat st;
    EXPECT_EQ(sys_rstat(true, -1, r.path.c_str(), &st, true), r.err) << r.path.size();
  }
  EXPECT_EQ(path_of(1023).size(), 1023u);
  EXPECT_EQ(path_of(1024).size(), 1024u);
}

TEST(SimVfsPaths, SixteenLinksResolveTheSeventeenthIs62) {
  setup();
  ASSERT_EQ(sys_mkdir(true, -1, "/chain", 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, "/chain/end", 0755), 0);
  // l0 -> l1 -> ... -> l16 -> end: from l1 there are 16 targets, from l0 17.
  for (int i = 0; i <= 16; i++) {
    // Relative targets, resolved from /chain, the directory that holds the link.
    std::string target = i == 16 ? "end" : "l" + std::to_string(i + 1);
    std::string link = "/chain/l" + std::to_string(i);
    ASSERT_EQ(sys_symlink(true, target.c_str(), -1, link.c_str()), 0);
  }
  sim_stat st, end;
  ASSERT_EQ(sys_rstat(true, -1, "/chain/end", &end, true), 0);
  ASSERT_EQ(sys_rstat(true, -1, "/chain/l1", &st, true), 0);
  EXPECT_EQ(st.st_ino, end.st_ino);
  EXPECT_EQ(sys_rstat(true, -1, "/chain/l0", &st, true), 62);
  ASSERT_EQ(sys_rstat(true, -1, "/chain/l0", &st, false), 0);  // the link itself
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
  char buf[8];
  EXPECT_EQ(sys_readlink(true, -1, "/chain/l0", buf, sizeof buf), 2);
  // Built from the returned length, so the test does not depend on a NUL after the target.
  EXPECT_EQ(std::string(buf, 2), "l1");
  // A link inside a path: an absolute target restarts at the root.
  ASSERT_EQ(sys_symlink(true, "/chain", -1, "/chain-abs"), 0);
  ASSERT_EQ(sys_rstat(true, -1, "/chain-abs/end", &st, true), 0);
  EXPECT_EQ(st.st_ino, end.st_ino);
}

TEST(SimVfsRootfs, RenameAndRemoveRules) {
  setup();
  ASSERT_EQ(sys_mkdir(true, -1, "/rn", 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, "/rn/a", 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, "/rn/a/b", 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, "/rn/c", 0755), 0);
  // The rows run in order on one tree: the fifth moves c into a, and the sixth and the checks
  // below need it there.
  struct Row {
    const char* from;
    const char* to;
    int err;
  } rows[] = {
      {"/rn/a", "/rn/a/b/a", -22},  // into its own subdirectory
      {"/rn/a", "/rn/a/x", -22},   {"/rn/missing", "/rn/y", -2}, {"/rn/a", "/rn/..", -1},
      {"/rn/c", "/rn/a/c", 0},    // into a subdirectory of its old directory
      {"/rn/a/c", "/rn/a/c", 0},  // onto itself: nothing happens
  };
  for (const Row& r : rows) EXPECT_EQ(sys_rename(true, -1, r.from, -1, r.to), r.err) << r.to;
  sim_stat st;
  EXPECT_EQ(sys_rstat(true, -1, "/rn/a/c", &st, true), 0);
  // a still holds b and c. Here and in the next call the error is negative, while mkdir and rstat
  // give theirs as positive numbers.
  EXPECT_EQ(sys_rmdir(true, -1, "/rn/a"), -66);
  EXPECT_EQ(sys_unlink(true, -1, "/rn/a/b"), -21);
  EXPECT_EQ(sys_mkdir(true, -1, "/rn/a/b", 0755), 17);
  EXPECT_EQ(sys_mkdir(true, -1, "/rn/a/..", 0755), 17);
  ASSERT_EQ(sys_symlink(true, "x", -1, "/rn/s"), 0);
  EXPECT_EQ(sys_rmdir(true, -1, "/rn/s"), -20);
  EXPECT_EQ(sys_unlink(true, -1, "/rn/s"), 0);
  EXPECT_EQ(sys_rstat(true, -1, "/rn/s", &st, false), 2);
  // Replacing an empty directory by rename.
  EXPECT_EQ(sys_rename(true, -1, "/rn/a/c", -1, "/rn/a/b"), 0);
  // b is now the former c, so a has one entry left, and removing it lets a be removed too.
  EXPECT_EQ(sys_rmdir(true, -1, "/rn/a/b"), 0);
  EXPECT_EQ(sys_rmdir(true, -1, "/rn/a"), 0);
}

TEST(SimVfsRootfs, ReaddirListsInByteOrderOneEntryPerCallWithASmallBuffer) {
  setup();
  ASSERT_EQ(sys_mkdir(true, -1, "/order", 0755), 0);
  for (const char* n : {"b", "a", "C", "ab"}) {
    ASSERT_EQ(sys_mkdir(true, -1, (std::string("/order/") + n).c_str(), 0755), 0);
  }
  int fd = sys_opendir(true, -1, "/order");
  ASSERT_GE(fd, 0);
  std::vector<std::string> names;
  sim_dirent e;
  // Six entries and the final 0 take seven calls; the bound stops the test should the end never be
  // reported.
  for (int i = 0; i < 10; i++) {
    int n = sys_readdir(true, fd, &e, sizeof e, 8);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ASSERT_EQ(n, 1);
    names.push_back(e.d_name);
  }
  // Byte order puts "C" (0x43) before "a" (0x61), and "a" before the longer "ab".
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "C", "a", "ab", "b"}));
  EXPECT_EQ(sys_rewinddir(true, fd), 0);
  std::vector<char> big(8 * sizeof(sim_dirent));
  int n = sys_readdir(true, fd, reinterpret_cast<sim_dirent*>(big.data()), big.size(), 100);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(sys_closedir(true, fd), 0);
  EXPECT_EQ(sys_closedir(true, fd), 9);
}

TEST(SimVfsRootfs, ReaddirShowsTheRootOfAMountOnACoveredDirectory) {
  setup();
  ASSERT_EQ(sys_mkdir(true, -1, "/cov", 0755), 0);
  mount_memfs("/cov/m");
  int fd = sys_opendir(true, -1, "/cov");
  ASSERT_GE(fd, 0);
  std::vector<char> big(4 * sizeof(sim_dirent));
  int n = sys_readdir(true, fd, reinterpret_cast<sim_dirent*>(big.data()), big.size(), 10);
  ASSERT_EQ(n, 3);
  auto* p = big.data();
  // Entries must be stepped over by d_reclen, not sizeof. The two steps pass "." and ".." and
  // arrive at the third entry.
  auto* e = reinterpret_cast<sim_dirent*>(p + reinterpret_cast<sim_dirent*>(p)->d_reclen);
  e = reinterpret_cast<sim_dirent*>(reinterpret_cast<char*>(e) + e->d_reclen);
  EXPECT_STREQ(e->d_name, "m");
  EXPECT_EQ(e->d_ino, 1u);  // the mount's root
  EXPECT_EQ(sys_closedir(true, fd), 0);
}

TEST(SimVfsHash, ManyEntriesWarnAndInsertingGoesOn) {
  sim_hash* h = sim_hash_create();
  ASSERT_NE(h, nullptr);
  // The table stores pointers, so only the addresses matter: 2000 for the fill and one for the
  // insertion that warns.
  static int values[2001];
  for (uint64_t i = 0; i < 2000; i++) ASSERT_EQ(sim_hash_insert(h, i, 7, &values[i]), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sim_hash_insert(h, 5000, 7, &values[2000]), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "there are a lot of vnodes! (hashtable size 2000) \n");
  void* v = nullptr;
  EXPECT_EQ(sim_hash_lookup(h, 5000, 7, &v), 0);
  EXPECT_EQ(v, &values[2000]);
  // Both numbers form the key, so the same first number with another second one is not found.
  EXPECT_EQ(sim_hash_lookup(h, 5000, 8, &v), 2);
  testing::internal::CaptureStdout();
  // The output is captured only to keep a possible repeat of the warning out of the test log.
  EXPECT_EQ(sim_hash_insert(h, 512, 7, &values[0]), 17);  // same bucket as 0, existing key
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim_hash_remove(h, 512, 7), 0);
  EXPECT_EQ(sim_hash_remove(h, 512, 7), 2);
  // Taking 512 out of the shared bucket must leave entry 0 reachable with its own value.
  EXPECT_EQ(sim_hash_lookup(h, 0, 7, &v), 0);
  EXPECT_EQ(v, &values[0]);
  sim_hash_destroy(h);
}

}  // namespace
