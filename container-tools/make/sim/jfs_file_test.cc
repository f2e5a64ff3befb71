/*
 * Drives the "fs" type through the simulated kernel's system calls and compares results, error
 * numbers and contents with fixed expectations. Each test gets a new memory disk, formatted with
 * one volume and mounted under a directory named after the test; helpers turn relative names into
 * paths there and read or write whole files. Many tests unmount and reopen the container halfway,
 * so that later checks read what reached the disk rather than cached state. A second fixture adds
 * helpers for absolute paths, because snapshot mounts sit beside the live mount and not inside it.
 * Setup goes disk, container, volume, kernel mount, and teardown runs it backwards.
 */
#include "container-tools/make/sim/jfs_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container-tools/make/sim/sim_vfs.h"
#include "container/core/nx.h"
#include "container/mount/nx_mount.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/file_ops.h"
#include "container/volume/fs_records.h"
#include "container/volume/inode.h"
#include "container/volume/snapshot.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

// Block size given to the disk. Tests also use it to turn a block number into a byte offset and to
// work out how many blocks a file should occupy.
constexpr uint32_t kBs = 4096;
// 64 MiB in 4096-byte blocks is 16384. The space test relies on the disk being this small: its 40
// MiB file takes 10240 blocks, so two copies do not fit and the second round passes only if the
// first one's blocks came back.
constexpr uint64_t kBlocks = 64ull * 1024 * 1024 / kBs;

// A formatted memory disk with one volume, mounted in the simulated kernel at /<test name>.
class JfsFileTest : public ::testing::Test {
 protected:
  // Builds the stack from the bottom up. A failed assertion leaves the method early; the test body
  // is then skipped but TearDown still runs, which is why the handles start as null and are tested
  // there.
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dev_ = "/dev/velk-jfs-" + name_;
    disk_ = MemDisk::Create(kBlocks, kBs);
    velk_testdev::RegisterDevice(dev_.c_str(), disk_);
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    velk_t* made = nullptr;
    ASSERT_EQ(velk_newfs(nx_, nullptr, &made), 0);
    // velk_mount opens the volume by this number, here and in Remount, so it is taken before the
    // reference from velk_newfs is released.
    vol_ = made->velk_obj.o_oid;
    obj_release(&made->velk_obj);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
    sim_init();
    // The type outlives the mount of an earlier test in the same process, so 17 is as good as 0
    // here.
    int r = jfs_file_register();
    ASSERT_TRUE(r == 0 || r == 17) << r;
    mnt_ = "/" + name_;
    // The mount point lies in the simulated root and teardown leaves it there, hence one directory
    // per test name.
    ASSERT_EQ(sys_mkdir(true, -1, mnt_.c_str(), 0755), 0);
    Mount();
  }
  // Undoes SetUp in reverse: the kernel mount uses v_, and v_ lives in nx_, so neither may be
  // closed before what stands on it. The unmount must give 0; a descriptor or snapshot mount left
  // over by a test shows up here as 16.
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(sys_unmount(true, -1, mnt_.c_str()), 0);
    }
    if (v_) velk_unmount(v_);
    if (nx_) nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
  }
  // Mounts the open volume v_ at mnt_. The argument record leaves snapshot null, which selects the
  // live volume. mounted_ becomes true only after success, so TearDown does not unmount something
  // that was not mounted.
  void Mount() {
    jfs_mount_args a{v_};
    ASSERT_NE(sys_mount(true, "fs", -1, mnt_.c_str(), nullptr, 0, &a, sizeof a), nullptr)
        << sim_errno();
    mounted_ = true;
  }
  // Unmounts everything and mounts the container and the volume again.
  void Remount() {
    // A test has to close its descriptors and unmount its snapshot mounts before it calls Remount;
    // otherwise this gives 16 and the remaining steps are skipped.
    ASSERT_EQ(sys_unmount(true, -1, mnt_.c_str()), 0);
    // Cleared at once, so that TearDown does not repeat the unmount if a later step here fails.
    mounted_ = false;
    velk_unmount(v_);
    nx_unmount(nx_);
    v_ = nullptr;
    nx_mount_options mo;
    nx_mount_options_parse(nullptr, &mo);
    ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
    // vol_ still names the volume, because the disk kept its contents while the old handles went
    // away.
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
    Mount();
  }
  // An empty rel gives the mount path with a trailing slash, which is how List("") reaches the
  // root.
  std::string P(const std::string& rel) const { return mnt_ + "/" + rel; }
  // Creates a new file and fills it with one write call. SIM_O_CREAT on an existing name gives
  // -17, so the name must be free: a test that changes a file later opens it itself, and one that
  // writes it anew removes it first.
  void WriteFile(const std::string& rel, const std::string& data) {
    int fd = sys_open(true, -1, P(rel).c_str(), SIM_O_CREAT | SIM_O_RDWR, 0644, false);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(sys_write(true, fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(sys_close(true, fd), 0);
  }
  // Returns the whole contents, or a text such as "<error 2>" when the open fails, so that a
  // missing file cannot be taken for an empty one.
  std::string ReadFile(const std::string& rel) {
    int fd = sys_open(true, -1, P(rel).c_str(), SIM_O_RDONLY, 0, false);
    if (fd < 0) return "<error " + std::to_string(-fd) + ">";
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = sys_read(true, fd, buf, sizeof buf);
      // End of file and a read error both end the loop; after an error the text is short and the
      // caller's comparison fails.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(sys_close(true, fd), 0);
    return out;
  }
  // Reads a directory to its end and returns the names in the order given, "." and ".." among
  // them. Repeats are kept, so the size of the result can serve as an entry count.
  std::vector<std::string> List(const std::string& rel) {
    std::vector<std::string> names;
    int fd = sys_opendir(true, -1, P(rel).c_str());
    EXPECT_GE(fd, 0);
    // The small buffer makes a long directory take several calls, so the position the descriptor
    // keeps between calls is exercised too.
    std::vector<char> buf(4 * sizeof(sim_dirent));
    for (;;) {
      int n = sys_readdir(true, fd, reinterpret_cast<sim_dirent*>(buf.data()), buf.size(), 64);
      if (n <= 0) break;
      char* p = buf.data();
      for (int i = 0; i < n; i++) {
        auto* e = reinterpret_cast<sim_dirent*>(p);
        names.push_back(e->d_name);
        // Records vary in length: the next one starts d_reclen bytes on, not sizeof(sim_dirent).
        p += e->d_reclen;
      }
    }
    EXPECT_EQ(sys_closedir(true, fd), 0);
    return names;
  }
  // Makes n bytes that depend only on the seed, through a linear congruential step modulo 2^32.
  // The same seed gives the same bytes again, and a longer result starts with the shorter one, so
  // a test can rebuild its expected data.
  static std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      // Seed 5 gives x = 1222621274 and so a first byte of 72, 'H'.
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  std::string name_, dev_, mnt_;
  // Held by the fixture so that a test can alter the stored bytes directly, underneath the volume.
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  // Object number of the volume; unlike v_ it stays valid across a Remount.
  uint64_t vol_ = 0;
  bool mounted_ = false;
};

// Uses two remounts: the first shows that a tree with a directory, a large file, a symbolic link
// and a second hard link comes back, the second that the removals last as well.
TEST_F(JfsFileTest, FilesDirectoriesAndLinksSurviveARemount) {
  sim_stat st;
  ASSERT_EQ(sys_rstat(true, -1, mnt_.c_str(), &st, true), 0);
  EXPECT_EQ(st.st_ino, 2u);
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
  // 75 whole blocks and 17 bytes, so the last block is only partly used.
  const std::string big = Pattern(300 * 1024 + 17, 7);
  ASSERT_EQ(sys_mkdir(true, -1, P("d").c_str(), 0750), 0);
  WriteFile("d/big", big);
  WriteFile("small", "hello");
  // The target is relative and is resolved from the directory that holds the link, here the root.
  ASSERT_EQ(sys_symlink(true, "d/big", -1, P("ln").c_str()), 0);
  ASSERT_EQ(sys_link(true, -1, P("small").c_str(), -1, P("d/hard").c_str()), 0);
  Remount();
  EXPECT_TRUE(ReadFile("d/big") == big);
  EXPECT_TRUE(ReadFile("ln") == big);  // through the link
  EXPECT_EQ(ReadFile("d/hard"), "hello");
  char target[64];
  // The result is the target's length, 5. The buffer was not cleared, so the bytes are compared by
  // that length and not as a terminated string.
  ASSERT_EQ(sys_readlink(true, -1, P("ln").c_str(), target, sizeof target), 5);
  EXPECT_EQ(std::string(target, 5), "d/big");
  ASSERT_EQ(sys_rstat(true, -1, P("small").c_str(), &st, true), 0);
  EXPECT_EQ(st.st_nlink, 2);
  EXPECT_EQ(st.st_size, 5);
  sim_stat hard;
  ASSERT_EQ(sys_rstat(true, -1, P("d/hard").c_str(), &hard, true), 0);
  EXPECT_EQ(hard.st_ino, st.st_ino);
  std::set<std::string> names;
  for (auto& n : List("")) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "d", "small", "ln"}));
  // ".." of the mount's root leaves the volume.
  sim_stat up, top;
  ASSERT_EQ(sys_rstat(true, -1, P("..").c_str(), &up, true), 0);
  ASSERT_EQ(sys_rstat(true, -1, "/", &top, true), 0);
  EXPECT_EQ(up.st_ino, top.st_ino);
  // Removing one of two names must leave the data to the other: "small" is read again after the
  // next remount. Both files leave the directory before its rmdir.
  EXPECT_EQ(sys_unlink(true, -1, P("d/hard").c_str()), 0);
  EXPECT_EQ(sys_unlink(true, -1, P("d/big").c_str()), 0);
  EXPECT_EQ(sys_rmdir(true, -1, P("d").c_str()), 0);
  Remount();
  EXPECT_EQ(ReadFile("small"), "hello");
  EXPECT_EQ(sys_rstat(true, -1, P("d").c_str(), &st, true), 2);
}

// Calls that must fail, with the error each gives. The sign belongs to the call: sys_mkdir and
// sys_rstat return a positive error number, while sys_unlink, sys_rmdir, sys_link, sys_symlink,
// sys_readlink and sys_open return a negative one.
TEST_F(JfsFileTest, RefusalsTable) {
  ASSERT_EQ(sys_mkdir(true, -1, P("dir").c_str(), 0755), 0);
  WriteFile("file", "x");
  char buf[8];
  sim_stat st;
  // The calls run while the array is built, in row order, and got holds the result. Since each is
  // refused, the tree stays as it was and no row depends on another.
  struct Row {
    const char* what;
    int got;
    int want;
  } rows[] = {
      {"unlink a directory", sys_unlink(true, -1, P("dir").c_str()), -21},
      {"rmdir a file", sys_rmdir(true, -1, P("file").c_str()), -20},
      {"unlink missing", sys_unlink(true, -1, P("none").c_str()), -2},
      {"mkdir existing", sys_mkdir(true, -1, P("dir").c_str(), 0755), 17},
      {"link a directory", sys_link(true, -1, P("dir").c_str(), -1, P("d2").c_str()), -21},
      {"link over a name", sys_link(true, -1, P("file").c_str(), -1, P("dir").c_str()), -17},
      {"link a 255-byte name",
       sys_link(true, -1, P("file").c_str(), -1, P(std::string(255, 'n')).c_str()), -63},
      {"symlink target too long",
       sys_symlink(true, std::string(3803, 't').c_str(), -1, P("s").c_str()), -63},
      {"readlink a file", static_cast<int>(sys_readlink(true, -1, P("file").c_str(), buf, 8)), -22},
      {"walk through a file", sys_rstat(true, -1, P("file/x").c_str(), &st, true), 20},
      {"create over a file",
       sys_open(true, -1, P("file").c_str(), SIM_O_CREAT | SIM_O_RDWR, 0644, false), -17},
      {"open a directory as a file", sys_open(true, -1, P("dir").c_str(), SIM_O_RDONLY, 0, false),
       -21},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// Runs one list of renames, first the refused ones and then moves that build on each other, and
// checks the final tree after a remount.
TEST_F(JfsFileTest, RenameTable) {
  ASSERT_EQ(sys_mkdir(true, -1, P("a").c_str(), 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, P("a/b").c_str(), 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, P("full").c_str(), 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, P("empty").c_str(), 0755), 0);
  WriteFile("full/x", "x");
  WriteFile("f", "file f");
  WriteFile("g", "file g");
  WriteFile("linked", "two names");
  ASSERT_EQ(sys_link(true, -1, P("linked").c_str(), -1, P("linked2").c_str()), 0);
  // The table holds names only; the calls are made in the loop below, so the order of the rows
  // matters. Once "linked" has become a/l3, moving "a" over "empty" carries both b and l3 along,
  // and the last two rows take b from there through the root into "full".
  struct Row {
    const char* from;
    const char* to;
    int err;
  } rows[] = {
      {"a", "a/b/a", -22},                      // into its own subdirectory
      {"a", "a/a", -22},      {"f", "a", -21},  // a file over a directory
      {"a", "f", -20},                          // a directory over a file
      {"a", "full", -66},                       // over a non-empty directory
      {"missing", "z", -2},   {"f", "..", -22},
      {"linked", "a/l3", 0},   // a name of a file with two: moves with its sibling record
      {"a/l3", "linked2", 0},  // over another name of the same file: nothing changes
      {"g", "f", 0},           // replaces f
      {"a", "empty", 0},       // replaces the empty directory
      {"empty/b", "b", 0},     // out of a subdirectory
      {"b", "full/b", 0},      // into a subdirectory of its old directory
  };
  for (const Row& r : rows)
    EXPECT_EQ(sys_rename(true, -1, P(r.from).c_str(), -1, P(r.to).c_str()), r.err)
        << r.from << " -> " << r.to;
  Remount();
  EXPECT_EQ(ReadFile("f"), "file g");
  sim_stat st;
  EXPECT_EQ(sys_rstat(true, -1, P("g").c_str(), &st, true), 2);
  EXPECT_EQ(sys_rstat(true, -1, P("a").c_str(), &st, true), 2);
  EXPECT_EQ(sys_rstat(true, -1, P("full/b").c_str(), &st, true), 0);
  std::set<std::string> names;
  for (auto& n : List("")) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "empty", "f", "full", "linked2"}));
  // The moved link went with the directory that replaced "empty" and still names the file.
  sim_stat l3{}, l2{};
  ASSERT_EQ(sys_rstat(true, -1, P("empty/l3").c_str(), &l3, true), 0);
  ASSERT_EQ(sys_rstat(true, -1, P("linked2").c_str(), &l2, true), 0);
  EXPECT_EQ(l3.st_ino, l2.st_ino);
  // A rename neither adds nor removes a link, so the count is still the 2 that sys_link made.
  EXPECT_EQ(l3.st_nlink, 2);
  EXPECT_EQ(ReadFile("empty/l3"), "two names");
  std::set<std::string> full;
  for (auto& n : List("full")) full.insert(n);
  EXPECT_EQ(full, (std::set<std::string>{".", "..", "b", "x"}));
}

// Clones a file and a whole directory, writes to the file's clone and then checks that neither the
// source nor the directory's clone saw the write.
TEST_F(JfsFileTest, ClonesShareUntilWritten) {
  const std::string data = Pattern(100 * 1024, 5);
  ASSERT_EQ(sys_mkdir(true, -1, P("tree").c_str(), 0755), 0);
  ASSERT_EQ(sys_mkdir(true, -1, P("tree/sub").c_str(), 0755), 0);
  WriteFile("tree/sub/f", data);
  ASSERT_EQ(sys_clone(true, -1, P("tree/sub/f").c_str(), P("copy").c_str()), 0);
  ASSERT_EQ(sys_clone(true, -1, P("tree").c_str(), P("tree2").c_str()), 0);
  int fd = sys_open(true, -1, P("copy").c_str(), SIM_O_RDWR, 0, false);
  ASSERT_GE(fd, 0);
  // Overwrites 7 bytes in the first of 25 blocks. The rest of that block and the other 24 must
  // still read as the source's data, which the last check compares.
  ASSERT_EQ(sys_write(true, fd, "CHANGED", 7), 7);
  ASSERT_EQ(sys_close(true, fd), 0);
  // The name "copy" exists, so the second row gives -17; a clone does not replace its target as a
  // rename does.
  struct Row {
    const char* from;
    const char* to;
    int err;
  } rows[] = {
      {"tree", "tree/sub/t", -22},  // a directory into its own hierarchy
      {"tree/sub/f", "copy", -17},
      {"missing", "m", -2},
  };
  for (const Row& r : rows)
    EXPECT_EQ(sys_clone(true, -1, P(r.from).c_str(), P(r.to).c_str()), r.err) << r.to;
  Remount();
  EXPECT_TRUE(ReadFile("tree/sub/f") == data);
  EXPECT_TRUE(ReadFile("tree2/sub/f") == data);
  EXPECT_TRUE(ReadFile("copy") == "CHANGED" + data.substr(7));
}

// Covers extended attributes through one descriptor, then size changes by path, then the owner and
// time fields.
TEST_F(JfsFileTest, AttributesAndSizes) {
  WriteFile("f", Pattern(20000, 3));
  int fd = sys_open(true, -1, P("f").c_str(), SIM_O_RDWR, 0, false);
  ASSERT_GE(fd, 0);
  // The result is the number of value bytes stored, so an empty value succeeds with 0.
  EXPECT_EQ(sys_writexattr(true, fd, "user.a", "one", 3), 3);
  EXPECT_EQ(sys_writexattr(true, fd, "user.a", "two", 3), -17);  // creation only
  EXPECT_EQ(sys_writexattr(true, fd, "user.b", "", 0), 0);
  char val[16] = {};
  EXPECT_EQ(sys_readxattr(true, fd, "user.a", val, sizeof val), 3);
  EXPECT_STREQ(val, "one");
  EXPECT_EQ(sys_readxattr(true, fd, "user.a", nullptr, 0), 3);  // only the size
  EXPECT_EQ(sys_readxattr(true, fd, "user.none", val, sizeof val), -2);
  char names[64];
  // Names come one after another, each with its terminator: 7 bytes for user.a and 7 for user.b
  // make 14. A 10-byte buffer cannot take both and gives -28, not a shortened list.
  ASSERT_EQ(sys_listxattr(true, fd, names, sizeof names), 14);
  EXPECT_EQ(std::string(names, 14), std::string("user.a\0user.b\0", 14));
  EXPECT_EQ(sys_listxattr(true, fd, names, 10), -28);
  EXPECT_EQ(sys_removexattr(true, fd, "user.a"), 0);
  EXPECT_EQ(sys_readxattr(true, fd, "user.a", val, sizeof val), -2);
  // Whence 2 counts from the end, so offset 0 gives the file's size.
  EXPECT_EQ(sys_lseek(true, fd, 0, 2), 20000);
  EXPECT_EQ(sys_close(true, fd), 0);
  sim_stat st{};
  struct Row {
    // Grows from 20000, cuts inside the second block (5000 = 4096 + 904), empties the file, then
    // grows it from nothing. The last step shows that bytes cut off earlier do not come back: all
    // 4096 must read as zero.
    int64_t size;
  } sizes[] = {{30000}, {5000}, {0}, {4096}};
  std::string expect = Pattern(20000, 3);
  for (const Row& r : sizes) {
    st.st_size = r.size;
    ASSERT_EQ(sys_wstat(true, -1, P("f").c_str(), &st, SIM_WSTAT_SIZE, true), 0) << r.size;
    // resize follows the rule expected of the file: it cuts the tail or appends zero bytes. Each
    // size starts from the previous result, not from the first pattern.
    expect.resize(static_cast<size_t>(r.size), '\0');
    EXPECT_TRUE(ReadFile("f") == expect) << r.size;
  }
  st.st_uid = 501;
  st.st_gid = 20;
  st.st_mtime_sec = 1000;
  st.st_mtime_nsec = 5;
  ASSERT_EQ(sys_wstat(true, -1, P("f").c_str(), &st,
                      SIM_WSTAT_UID | SIM_WSTAT_GID | SIM_WSTAT_MTIME, true),
            0);
  Remount();
  sim_stat got;
  ASSERT_EQ(sys_rstat(true, -1, P("f").c_str(), &got, true), 0);
  EXPECT_EQ(got.st_uid, 501u);
  EXPECT_EQ(got.st_gid, 20u);
  EXPECT_EQ(got.st_mtime_sec, 1000);
  EXPECT_EQ(got.st_mtime_nsec, 5);
  EXPECT_EQ(got.st_size, 4096);
  ASSERT_EQ(sys_mkdir(true, -1, P("d").c_str(), 0755), 0);
  // A directory's size cannot be set, which gives 21 even though the call itself is well formed.
  st.st_size = 1;
  EXPECT_EQ(sys_wstat(true, -1, P("d").c_str(), &st, SIM_WSTAT_SIZE, true), 21);
}

// Takes a snapshot through create, list, revert and delete on the root's descriptor, after showing
// that a subdirectory's descriptor refuses the create.
TEST_F(JfsFileTest, SnapshotsOnlyOnTheRoot) {
  ASSERT_EQ(sys_mkdir(true, -1, P("sub").c_str(), 0755), 0);
  int sub = sys_opendir(true, -1, P("sub").c_str());
  ASSERT_GE(sub, 0);
  char name[] = "s1";
  EXPECT_EQ(sys_ioctl(true, sub, JFS_IOC_SNAPSHOT_CREATE, name, sizeof name), 22);
  EXPECT_EQ(sys_ioctl(true, sub, 0x1234, nullptr, 0), 0);  // other requests do nothing
  EXPECT_EQ(sys_closedir(true, sub), 0);
  int root = sys_opendir(true, -1, mnt_.c_str());
  ASSERT_GE(root, 0);
  // The requests report through the log on stderr, so it is captured and searched. The transaction
  // numbers in it are not fixed, hence the checks match only the text around them.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sys_ioctl(true, root, JFS_IOC_SNAPSHOT_CREATE, name, sizeof name), 0);
  EXPECT_EQ(sys_ioctl(true, root, JFS_IOC_SNAPSHOT_LIST, nullptr, 0), 0);
  EXPECT_EQ(sys_ioctl(true, root, JFS_IOC_SNAPSHOT_REVERT, name, sizeof name), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("On next mount, volume will REVERT to snap s1 w/snap xid "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Took snapshot at xid "), std::string::npos) << out;
  EXPECT_NE(out.find("]\ts1\n"), std::string::npos) << out;
  // Looks at the superblock field directly, since a recorded revert changes nothing in the mounted
  // tree.
  EXPECT_NE(v_->sb->velk_revert_to_xid, 0u);
  EXPECT_EQ(sys_ioctl(true, root, JFS_IOC_SNAPSHOT_DELETE, name, sizeof name), 0);
  EXPECT_EQ(v_->sb->velk_revert_to_xid, 0u);  // deleting the target drops the revert
  // A fresh capture, so that lines of the first listing cannot match.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sys_ioctl(true, root, JFS_IOC_SNAPSHOT_LIST, nullptr, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("s1"), std::string::npos);
  EXPECT_EQ(sys_ioctl(true, root, JFS_IOC_SNAPSHOT_DELETE, name, sizeof name), 2);
  EXPECT_EQ(sys_closedir(true, root), 0);
}

// Snapshot mounts: the old tree under "/NAME" while the live tree moves on.
class JfsSnapshotMountTest : public JfsFileTest {
 protected:
  // Sends one control request to a directory given by absolute path. Returns the ioctl's result,
  // or the opendir's error number turned positive, so that both read alike in a table.
  int Request(const std::string& dir, int cmd, const char* name) {
    int fd = sys_opendir(true, -1, dir.c_str());
    EXPECT_GE(fd, 0) << dir;
    if (fd < 0) return -fd;
    // A writable copy of the name; size() + 1 passes its terminator along.
    std::string arg = name;
    int r = sys_ioctl(true, fd, cmd, arg.data(), arg.size() + 1);
    EXPECT_EQ(sys_closedir(true, fd), 0);
    return r;
  }
  int Live(int cmd, const char* name) { return Request(mnt_, cmd, name); }
  // Does what ReadFile does for an absolute path: snapshot mounts lie outside mnt_, where P() does
  // not lead.
  std::string ReadAt(const std::string& path) {
    int fd = sys_open(true, -1, path.c_str(), SIM_O_RDONLY, 0, false);
    if (fd < 0) return "<error " + std::to_string(-fd) + ">";
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = sys_read(true, fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(sys_close(true, fd), 0);
    return out;
  }
  // Like List for an absolute path, but gives a set, because the order of the entries is not part
  // of what is checked.
  std::set<std::string> Names(const std::string& path) {
    std::set<std::string> names;
    int fd = sys_opendir(true, -1, path.c_str());
    EXPECT_GE(fd, 0) << path;
    std::vector<char> buf(4 * sizeof(sim_dirent));
    for (int n; (n = sys_readdir(true, fd, reinterpret_cast<sim_dirent*>(buf.data()), buf.size(),
                                 64)) > 0;) {
      char* p = buf.data();
      for (int i = 0; i < n; i++, p += reinterpret_cast<sim_dirent*>(p)->d_reclen)
        names.insert(reinterpret_cast<sim_dirent*>(p)->d_name);
    }
    EXPECT_EQ(sys_closedir(true, fd), 0);
    return names;
  }
};

// Compares three states. "old" holds d/f, keep and ln; "mid" has the changed d/f and "added" but
// no keep; "latest" exists in the live tree alone. Each is read through its own mount, then
// changes and unsuitable requests are refused, and at the end the mounts are taken down and made
// again.
TEST_F(JfsSnapshotMountTest, OldTreeReadOnlyWhileTheVolumeMovesOn) {
  const std::string data = Pattern(70 * 1024 + 3, 11);
  ASSERT_EQ(sys_mkdir(true, -1, P("d").c_str(), 0750), 0);
  WriteFile("d/f", data);
  WriteFile("keep", "kept");
  ASSERT_EQ(sys_symlink(true, "d/f", -1, P("ln").c_str()), 0);
  int fd = sys_open(true, -1, P("d/f").c_str(), SIM_O_RDWR, 0, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_writexattr(true, fd, "user.a", "one", 3), 3);
  ASSERT_EQ(sys_close(true, fd), 0);
  // This capture stays open until the check after the table, which looks for the snapshot message
  // in it.
  testing::internal::CaptureStderr();
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_CREATE, "old"), 0);
  // The live tree moves on: a write over the old bytes, a removal, a new file.
  fd = sys_open(true, -1, P("d/f").c_str(), SIM_O_RDWR, 0, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_write(true, fd, "NEW", 3), 3);
  ASSERT_EQ(sys_close(true, fd), 0);
  ASSERT_EQ(sys_unlink(true, -1, P("keep").c_str()), 0);
  WriteFile("added", "later");
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_CREATE, "mid"), 0);
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_CREATE, name_.c_str()), 0);  // named like the live mount
  WriteFile("latest", "last");

  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_MOUNT, "old"), 0);
  EXPECT_TRUE(ReadAt("/old/d/f") == data);
  EXPECT_TRUE(ReadAt("/old/ln") == data);
  EXPECT_EQ(ReadAt("/old/keep"), "kept");
  EXPECT_EQ(Names("/old"), (std::set<std::string>{".", "..", "d", "keep", "ln"}));
  sim_stat st, live_root;
  ASSERT_EQ(sys_rstat(true, -1, "/old", &st, true), 0);
  ASSERT_EQ(sys_rstat(true, -1, mnt_.c_str(), &live_root, true), 0);
  EXPECT_EQ(st.st_ino, 2u);
  // Both roots are object 2, so the device number is what tells a snapshot's file from the live
  // one.
  EXPECT_NE(st.st_dev, live_root.st_dev);
  EXPECT_EQ(sys_rstat(true, -1, "/old/added", &st, true), 2);
  fd = sys_open(true, -1, "/old/d/f", SIM_O_RDONLY, 0, false);
  ASSERT_GE(fd, 0);
  char val[8] = {};
  EXPECT_EQ(sys_readxattr(true, fd, "user.a", val, sizeof val), 3);
  EXPECT_STREQ(val, "one");
  EXPECT_EQ(sys_close(true, fd), 0);
  // The live tree as it is now.
  EXPECT_TRUE(ReadFile("d/f") == "NEW" + data.substr(3));
  EXPECT_EQ(ReadFile("latest"), "last");
  EXPECT_EQ(sys_rstat(true, -1, P("keep").c_str(), &st, true), 2);

  // A snapshot mount reaches the other snapshots through the volume it points back to.
  ASSERT_EQ(Request("/old", JFS_IOC_SNAPSHOT_MOUNT, "mid"), 0);
  EXPECT_EQ(ReadAt("/mid/added"), "later");
  EXPECT_TRUE(ReadAt("/mid/d/f") == "NEW" + data.substr(3));
  EXPECT_EQ(Names("/mid"), (std::set<std::string>{".", "..", "d", "added", "ln"}));
  EXPECT_TRUE(ReadAt("/old/d/f") == data);  // each mount reads its own snapshot

  sim_stat wst{};
  wst.st_uid = 7;
  // Built while "old" and "mid" are mounted; the rows for the second mount, the delete and the
  // live unmount depend on that. sys_wstat, sys_ioctl and sys_unmount report positive error
  // numbers, like sys_mkdir.
  struct Row {
    const char* what;
    int got;
    int want;
  } rows[] = {
      {"mkdir", sys_mkdir(true, -1, "/old/new", 0755), 30},
      {"create", sys_open(true, -1, "/old/new", SIM_O_CREAT | SIM_O_RDWR, 0644, false), -30},
      {"open for writing", sys_open(true, -1, "/old/keep", SIM_O_WRONLY, 0, false), -30},
      {"unlink", sys_unlink(true, -1, "/old/keep"), -30},
      {"rmdir", sys_rmdir(true, -1, "/old/d"), -30},
      {"rename", sys_rename(true, -1, "/old/keep", -1, "/old/k2"), -30},
      {"symlink", sys_symlink(true, "keep", -1, "/old/s"), -30},
      {"link", sys_link(true, -1, "/old/keep", -1, "/old/k3"), -30},
      {"clone", sys_clone(true, -1, "/old/keep", "/old/k4"), -30},
      {"wstat", sys_wstat(true, -1, "/old/keep", &wst, SIM_WSTAT_UID, true), 30},
      {"snapshot on a snapshot", Request("/old", JFS_IOC_SNAPSHOT_CREATE, "x"), 22},
      {"revert on a snapshot", Request("/old", JFS_IOC_SNAPSHOT_REVERT, "old"), 30},
      {"unknown name", Live(JFS_IOC_SNAPSHOT_MOUNT, "nope"), 2},
      {"name with a slash", Live(JFS_IOC_SNAPSHOT_MOUNT, "a/b"), 22},
      {"name ..", Live(JFS_IOC_SNAPSHOT_MOUNT, ".."), 22},
      {"mounted twice", Live(JFS_IOC_SNAPSHOT_MOUNT, "old"), 16},
      {"its directory is another mount", Live(JFS_IOC_SNAPSHOT_MOUNT, name_.c_str()), 16},
      {"delete a mounted snapshot", Live(JFS_IOC_SNAPSHOT_DELETE, "old"), 16},
      {"unmount the volume under its snapshot mounts", sys_unmount(true, -1, mnt_.c_str()), 16},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Took snapshot at xid"), std::string::npos);
  // The refused unlink and rename must have left the file in place.
  EXPECT_EQ(ReadAt("/old/keep"), "kept");

  // Unmounting: the snapshot mounts go first; the directory stays, mode 0500, and is used again.
  ASSERT_EQ(sys_unmount(true, -1, "/mid"), 0);
  EXPECT_EQ(sys_unmount(true, -1, mnt_.c_str()), 16);  // "old" is still on it
  ASSERT_EQ(sys_unmount(true, -1, "/old"), 0);
  ASSERT_EQ(sys_rstat(true, -1, "/old", &st, true), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(Names("/old"), (std::set<std::string>{".", ".."}));
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_MOUNT, "old"), 0);
  EXPECT_EQ(ReadAt("/old/keep"), "kept");
  ASSERT_EQ(sys_unmount(true, -1, "/old"), 0);
  EXPECT_EQ(Live(JFS_IOC_SNAPSHOT_DELETE, "old"), 0);
  // Once the snapshot is deleted its name is unknown, so 2 comes back although the directory /old
  // still exists.
  EXPECT_EQ(Live(JFS_IOC_SNAPSHOT_MOUNT, "old"), 2);
  // The directories belong to the simulated root and outlast the unmount, so the test removes them
  // itself. The later mount of "mid" makes its directory anew.
  EXPECT_EQ(sys_rmdir(true, -1, "/old"), 0);
  EXPECT_EQ(sys_rmdir(true, -1, "/mid"), 0);
  // After a remount of the volume the remaining snapshot still mounts.
  Remount();
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_MOUNT, "mid"), 0);
  EXPECT_EQ(ReadAt("/mid/added"), "later");
  // "latest" was written after "mid" was taken, so it must be absent here.
  EXPECT_EQ(sys_rstat(true, -1, "/mid/latest", &st, true), 2);
  ASSERT_EQ(sys_unmount(true, -1, "/mid"), 0);
  EXPECT_EQ(sys_rmdir(true, -1, "/mid"), 0);
}

// A snapshot whose old volume superblock cannot be read is not mounted, and nothing is left
// behind: the directory goes again and the live volume unmounts.
TEST_F(JfsSnapshotMountTest, UnreadableOldSuperblockIsRefused) {
  WriteFile("f", "x");
  testing::internal::CaptureStderr();
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_CREATE, "gone"), 0);
  jobj_snap_metadata* sm = nullptr;
  // The length 4 counts the name without its terminator. The block number is copied out of the
  // record before the record is freed.
  ASSERT_EQ(fs_lookup_snapshot_metadata_by_name(v_, "gone", 4, &sm), 0);
  const uint64_t sblock = sm->sblock_oid;
  jobj_free(sm);
  testing::internal::GetCapturedStderr();
  Remount();  // nothing of it stays cached
  // Changes one bit at byte 100 of the old superblock, on the disk itself: for block 1000 that
  // would be byte 4096100. This is enough for the mount to be refused with 92.
  disk_->FlipBit(sblock * kBs + 100, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Live(JFS_IOC_SNAPSHOT_MOUNT, "gone"), 92);
  const std::string log = testing::internal::GetCapturedStderr();
  // The log must name the block, which ties the refusal to the superblock damaged above and not to
  // some other failure.
  EXPECT_NE(log.find("could not locate old super block w/sblock_oid " + std::to_string(sblock)),
            std::string::npos)
      << log;
  sim_stat st;
  EXPECT_EQ(sys_rstat(true, -1, "/gone", &st, true), 2);
}

// A snapshot mount and the live volume used from two threads at once: each read sees its own
// tree and every live write lands.
TEST_F(JfsSnapshotMountTest, SnapshotAndLiveVolumeUsedAtOnce) {
  // Written before the snapshot and left alone afterwards, so the reader can expect these very
  // bytes in every round.
  const std::string old_data = Pattern(40 * 1024, 21);
  WriteFile("f", old_data);
  testing::internal::CaptureStderr();
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_CREATE, "par"), 0);
  ASSERT_EQ(Live(JFS_IOC_SNAPSHOT_MOUNT, "par"), 0);
  testing::internal::GetCapturedStderr();
  constexpr int kRounds = 60;
  // Atomic because the reader counts in its own thread while this one writes; the totals are
  // checked after the join.
  std::atomic<int> bad_old{0}, bad_live{0};
  std::thread reader([&] {
    for (int i = 0; i < kRounds; i++) {
      if (ReadAt("/par/f") != old_data) bad_old++;
      sim_stat st;
      // The writer adds n0 to the live tree in its first round, yet the snapshot has to keep
      // answering 2.
      if (sys_rstat(true, -1, "/par/n0", &st, true) != 2) bad_old++;
    }
  });
  for (int i = 0; i < kRounds; i++) {
    const std::string name = "n" + std::to_string(i);
    // Size and seed both change with i, so data from another round's file would not compare equal.
    const std::string data = Pattern(5000 + i, static_cast<uint32_t>(i));
    WriteFile(name, data);
    if (ReadFile(name) != data) bad_live++;
  }
  reader.join();
  EXPECT_EQ(bad_old.load(), 0);
  EXPECT_EQ(bad_live.load(), 0);
  // The snapshot mount has to go before Remount, whose unmount of the volume would otherwise give
  // 16.
  ASSERT_EQ(sys_unmount(true, -1, "/par"), 0);
  EXPECT_EQ(sys_rmdir(true, -1, "/par"), 0);
  Remount();
  // The last file, n59, must come back with its 5059 bytes.
  EXPECT_TRUE(ReadFile("n" + std::to_string(kRounds - 1)) ==
              Pattern(5000 + kRounds - 1, kRounds - 1));
}

// The table shows when a directory keeps statistics; the one that does is then filled and its
// totals are read.
TEST_F(JfsFileTest, DirectoryStatisticsFollowTheHierarchy) {
  ASSERT_EQ(sys_mkdir(true, -1, P("busy").c_str(), 0755), 0);
  WriteFile("busy/x", "x");
  ASSERT_EQ(sys_mkdir(true, -1, P("kept").c_str(), 0755), 0);
  WriteFile("plain", "p");
  // Room for the entry count and the bytes, 16 bytes in all; the row that offers only 8 gets 28.
  uint64_t out[2] = {};
  struct Row {
    const char* dir;
    int cmd;
    size_t len;
    int err;
  } rows[] = {
      {"plain", JFS_IOC_DIR_STATS_KEEP, 0, 22},  // not a directory
      {"busy", JFS_IOC_DIR_STATS_KEEP, 0, 0},    // has children: left as it is
      {"busy", JFS_IOC_DIR_STATS_READ, 16, 22},  // so it keeps none
      {"kept", JFS_IOC_DIR_STATS_KEEP, 0, 0},   {"kept", JFS_IOC_DIR_STATS_READ, 8, 28},
  };
  for (const Row& r : rows) {
    // A row may name a file or a directory. sys_open refuses a directory with -21, and sys_opendir
    // is tried then; the close below tries its two forms in the same order.
    int fd = sys_open(true, -1, P(r.dir).c_str(), SIM_O_RDONLY, 0, false);
    if (fd < 0) fd = sys_opendir(true, -1, P(r.dir).c_str());
    ASSERT_GE(fd, 0) << r.dir;
    EXPECT_EQ(sys_ioctl(true, fd, r.cmd, out, r.len), r.err) << r.dir << " " << r.cmd;
    if (sys_close(true, fd) != 0) sys_closedir(true, fd);
  }
  // KEEP was accepted while "kept" was still empty, so what is added from here on is counted, in
  // the subdirectory as well.
  ASSERT_EQ(sys_mkdir(true, -1, P("kept/sub").c_str(), 0755), 0);
  WriteFile("kept/sub/data", std::string(10000, 'd'));
  WriteFile("kept/top", "t");
  int fd = sys_opendir(true, -1, P("kept").c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_ioctl(true, fd, JFS_IOC_DIR_STATS_READ, out, sizeof out), 0);
  EXPECT_EQ(out[0], 3u);           // sub, sub/data and top
  // A lower bound, because space is given out by the block: 10000 bytes need three blocks (12288),
  // and the single byte in "top" needs a whole one.
  EXPECT_GE(out[1], 10000u + 1u);  // their allocated bytes
  EXPECT_EQ(sys_closedir(true, fd), 0);
}

TEST_F(JfsFileTest, AnOpenFileOutlivesItsLastName) {
  WriteFile("gone", "still here");
  int fd = sys_open(true, -1, P("gone").c_str(), SIM_O_RDONLY, 0, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_unlink(true, -1, P("gone").c_str()), 0);
  sim_stat st;
  EXPECT_EQ(sys_rstat(true, -1, P("gone").c_str(), &st, true), 2);
  // Zeroed and larger than the 10 bytes read, so the text is terminated for the comparison.
  char buf[16] = {};
  EXPECT_EQ(sys_read(true, fd, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "still here");
  // A file without a name still counts as in use while a descriptor is open; after the close
  // below, Remount can unmount.
  EXPECT_EQ(sys_unmount(true, -1, mnt_.c_str()), 16);  // still open
  EXPECT_EQ(sys_close(true, fd), 0);
  Remount();
  EXPECT_EQ(sys_rstat(true, -1, P("gone").c_str(), &st, true), 2);
}

// The space of a removed file comes back while the volume stays mounted: at once when nothing
// holds the file, at the last close of an open one; a sync makes it free for the next write.
TEST_F(JfsFileTest, RemovedFilesSpaceComesBackWhileMounted) {
  // Free blocks as the volume counts them at the moment of the call; "before" is taken while the
  // volume holds no files yet.
  auto avail = [&] { return velk_volume_testing::VolumeFreeBlocks(v_); };
  const uint64_t before = avail();
  const std::string big = Pattern(40u << 20, 7);
  for (int round = 0; round < 2; round++) {
    WriteFile("big", big);
    // 40 MiB is 10240 blocks. With the margin of 64, at least 10177 blocks must have been taken.
    EXPECT_LT(avail(), before - (40u << 20) / kBs + 64);
    ASSERT_EQ(sys_unlink(true, -1, P("big").c_str()), 0);
    // The sync comes before the reading, because blocks freed by the unlink count as free only
    // after it.
    ASSERT_EQ(velk_sync(v_), 0);
    // At most 63 blocks may be missing, and the bound is the same in both rounds, so a loss that
    // adds up would show.
    EXPECT_GT(avail() + 64, before) << "round " << round;
  }
  WriteFile("held", big);
  int fd = sys_open(true, -1, P("held").c_str(), SIM_O_RDONLY, 0, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_unlink(true, -1, P("held").c_str()), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  EXPECT_LT(avail(), before - (40u << 20) / kBs + 64) << "an open file keeps its blocks";
  char buf[4096];
  // Blocks wrongly released by the sync above could be reused; the first one must still hold the
  // file's data.
  ASSERT_EQ(sys_read(true, fd, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), big.substr(0, sizeof buf));
  ASSERT_EQ(sys_close(true, fd), 0);
  ASSERT_EQ(velk_sync(v_), 0);
  EXPECT_GT(avail() + 64, before);
  Remount();
  EXPECT_GT(avail() + 64, before);
}

TEST_F(JfsFileTest, ReadOnlyVolumeRefusesChanges) {
  WriteFile("f", "data");
  // Set directly on the open volume, so that the file written above is there to be refused and
  // read.
  v_->readonly = 1;
  EXPECT_EQ(sys_mkdir(true, -1, P("d").c_str(), 0755), 30);
  EXPECT_EQ(sys_open(true, -1, P("g").c_str(), SIM_O_CREAT | SIM_O_RDWR, 0644, false), -30);
  EXPECT_EQ(sys_open(true, -1, P("f").c_str(), SIM_O_RDWR, 0, false), -30);
  EXPECT_EQ(sys_unlink(true, -1, P("f").c_str()), -30);
  EXPECT_EQ(ReadFile("f"), "data");
  // Put back before TearDown unmounts the volume.
  v_->readonly = 0;
}

TEST_F(JfsFileTest, MoreFilesThanTheCacheKeepsStayReachable) {
  // Past the number of unused vnodes the cache keeps, the oldest are written back and read
  // in again on demand; past the number of vnodes there are, released ones are reused.
  constexpr int kFiles = 9500;
  // Each file contains its own number, so a vnode mixed up with another would show as wrong
  // contents.
  for (int i = 0; i < kFiles; i++) WriteFile("f" + std::to_string(i), std::to_string(i));
  // A step of 97 reads 98 files spread over the whole range, starting with the oldest.
  for (int i = 0; i < kFiles; i += 97)
    EXPECT_EQ(ReadFile("f" + std::to_string(i)), std::to_string(i));
  // 9500 files with "." and ".." make 9502; List puts them together from many small buffers.
  EXPECT_EQ(List("").size(), static_cast<size_t>(kFiles + 2));
}

TEST_F(JfsFileTest, ModesHolesLinkSizesAndEntryTypes) {
  WriteFile("f", "data");
  sim_stat st{};
  st.st_mode = S_IFDIR | 0600;  // only the permission bits are taken
  ASSERT_EQ(sys_wstat(true, -1, P("f").c_str(), &st, SIM_WSTAT_MODE, false), 0);
  sim_stat got{};
  ASSERT_EQ(sys_rstat(true, -1, P("f").c_str(), &got, false), 0);
  EXPECT_EQ(got.st_mode, S_IFREG | 0600);
  // Whole zero blocks written past the end stay holes; they read back as zeros.
  std::string sparse(3 * kBs, '\0');
  // 12292 bytes: three blocks of zeros and a fourth holding 4 bytes of data.
  sparse += "tail";
  WriteFile("sparse", sparse);
  ASSERT_EQ(sys_rstat(true, -1, P("sparse").c_str(), &got, false), 0);
  EXPECT_EQ(got.st_size, static_cast<int64_t>(sparse.size()));
  // st_blocks counts units of 512 bytes, so the one stored block appears as 8.
  EXPECT_EQ(got.st_blocks * 512, kBs);
  EXPECT_TRUE(ReadFile("sparse") == sparse);
  ASSERT_EQ(sys_symlink(true, "some/target", -1, P("link").c_str()), 0);
  ASSERT_EQ(sys_rstat(true, -1, P("link").c_str(), &got, false), 0);
  // The length of "some/target". That path does not exist, so the result can only describe the
  // link itself.
  EXPECT_EQ(got.st_size, 11);
  ASSERT_EQ(sys_mkdir(true, -1, P("d").c_str(), 0755), 0);
  int fd = sys_opendir(true, -1, mnt_.c_str());
  ASSERT_GE(fd, 0);
  std::vector<char> buf(8 * sizeof(sim_dirent));
  std::set<std::pair<std::string, int>> types;
  for (int n; (n = sys_readdir(true, fd, reinterpret_cast<sim_dirent*>(buf.data()), buf.size(),
                               64)) > 0;) {
    char* p = buf.data();
    for (int i = 0; i < n; i++, p += reinterpret_cast<sim_dirent*>(p)->d_reclen)
      types.insert(
          {reinterpret_cast<sim_dirent*>(p)->d_name, reinterpret_cast<sim_dirent*>(p)->d_type});
  }
  EXPECT_EQ(sys_closedir(true, fd), 0);
  // The numbers are the platform's d_type values: 4 for a directory, 8 for a regular file, 10 for
  // a symbolic link.
  const std::set<std::pair<std::string, int>> want = {{".", 4},      {"..", 4},    {"f", 8},
                                                      {"sparse", 8}, {"link", 10}, {"d", 4}};
  EXPECT_EQ(types, want);
}

// Opens vnodes by number instead of by name and checks what such a descriptor can and cannot do.
TEST_F(JfsFileTest, DescriptorsByVnodeNumber) {
  ASSERT_EQ(sys_mkdir(true, -1, P("dir").c_str(), 0755), 0);
  WriteFile("dir/f", "by number");
  sim_stat d{}, f{};
  ASSERT_EQ(sys_rstat(true, -1, P("dir").c_str(), &d, false), 0);
  ASSERT_EQ(sys_rstat(true, -1, P("dir/f").c_str(), &f, false), 0);
  // The path picks the volume and the number picks the object in it. Further down, a descriptor
  // without a path serves the same purpose.
  const int dfd = sys_open_vnode(true, -1, mnt_.c_str(), d.st_ino);
  ASSERT_GE(dfd, 0);
  // A moved directory is still reached by its number; names resolve relative to it.
  ASSERT_EQ(sys_rename(true, -1, P("dir").c_str(), -1, P("moved").c_str()), 0);
  sim_stat got{};
  ASSERT_EQ(sys_rstat(true, dfd, "f", &got, false), 0);
  EXPECT_EQ(got.st_ino, f.st_ino);
  ASSERT_EQ(sys_rstat(true, dfd, nullptr, &got, false), 0);  // no path: the vnode itself
  EXPECT_EQ(got.st_ino, d.st_ino);
  // The number's own descriptor reads nothing; a file opened through it does.
  const int ffd = sys_open_vnode(true, dfd, nullptr, f.st_ino);
  ASSERT_GE(ffd, 0);
  char buf[16] = {};
  EXPECT_EQ(sys_read(true, ffd, buf, sizeof buf), -9);
  const int rfd = sys_open(true, ffd, nullptr, SIM_O_RDONLY, 0, false);
  ASSERT_GE(rfd, 0);
  EXPECT_EQ(sys_read(true, rfd, buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "by number");
  // Extended attributes work on the same descriptor that refuses reads.
  EXPECT_EQ(sys_writexattr(true, ffd, "user.x", "1", 1), 1);
  EXPECT_EQ(sys_readxattr(true, ffd, "user.x", nullptr, 0), 1);
  EXPECT_EQ(sys_closedir(true, ffd), 9);  // not a directory descriptor
  // Held references keep the mount busy until the descriptors are closed.
  EXPECT_EQ(sys_unmount(true, -1, mnt_.c_str()), 16);
  // rfd, ffd and dfd each have to be closed before the unmount inside Remount can succeed.
  EXPECT_EQ(sys_close(true, rfd), 0);
  EXPECT_EQ(sys_close(true, ffd), 0);
  // The first close released the number, so a second one finds no descriptor and gives 9.
  EXPECT_EQ(sys_close(true, ffd), 9);
  EXPECT_EQ(sys_close(true, dfd), 0);
  // A number with no object: the volume's reader refuses it, and nothing stays referenced.
  EXPECT_EQ(sys_open_vnode(true, -1, mnt_.c_str(), 999999), -22);
  EXPECT_EQ(sys_open_vnode(true, -1, P("nothing").c_str(), 2), -2);
  // Its unmount would give 16 if one of the refused opens had left a vnode referenced.
  Remount();
  EXPECT_EQ(ReadFile("moved/f"), "by number");
}

}  // namespace
