// The checker's own pieces on crafted input: record checks (records decoded from bytes, for
// every record kind, including the file-data and snapshot kinds), node validation, the
// used-extent set of space verification, the hex dump and the block-cache device. Checks
// print through the process-wide checker log, so every case runs in a child process with
// its own device directory; the parent reads what the child printed.
#include "container-tools/check/chk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "container-tools/check/cached_dev.h"
#include "container-tools/check/fsck_messages.h"
#include "container/rawdev/fd_dev.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);
// Initialised during static start-up, after the volume layer because definitions in one source
// file run in order. Both registrations happen before any test forks, so each child inherits them.
[[maybe_unused]] const bool g_raw_devices = (fd_dev_register(), true);

// What the parent learns about one child: its exit status, or -1 when it did not exit normally (a
// signal, for instance), and its captured text, which includes standard output despite the name
// err.
struct Result {
  int status;
  std::string err;
};

// Runs fn in a child (ORVANE_ROOT a fresh directory, standard error captured); its result
// is the exit status. A message context answers questions with `answer` (1 no, 2 yes).
Result InChild(const std::function<int()>& fn, int answer = fsckAnswerNo) {
  // mkdtemp writes the generated name into this array, so it has to be a writable buffer and not a
  // pointer to a literal.
  char t[] = "/tmp/chk_test_XXXXXX";
  std::string root = mkdtemp(t);
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/log").c_str(), 0755);
  // Buffered stdio output is copied by fork. Without this flush, text pending in the parent would
  // be printed a second time, into the child's captured output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ORVANE_ROOT", root.c_str(), 1);
    int fd = open((root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both descriptors are duplicates of one open file and share its offset, so text from standard
    // output and standard error follows on instead of overwriting each other.
    dup2(fd, 2);
    dup2(fd, 1);
    close(fd);
    // The message context is process-wide and is set up only in the child, so the answer mode
    // chosen for one case cannot carry over to the next.
    fsck_msg_ctx = msgCreate();
    msgAddMessages(fsck_msg_ctx, fsck_velk_messages);
    msgSetAnswerMode(fsck_msg_ctx, answer);
    msgSetOutputStyle(fsck_msg_ctx, fsckOutputPlain);
    int r = fn();
    // _exit skips the stdio flush and the exit handlers inherited from the test process, so
    // buffered text has to be pushed out by hand first. Only the low 8 bits of r reach the parent;
    // the codes used here, up to 92, fit.
    fflush(nullptr);
    _exit(r);
  }
  int st = 0;
  // Waiting comes before reading the file: only then is the child's output complete and its
  // directory free to be removed.
  waitpid(pid, &st, 0);
  std::ifstream f(root + "/stderr");
  std::stringstream ss;
  ss << f.rdbuf();
  system(("rm -rf '" + root + "'").c_str());
  // No case expects -1, so a child that crashes shows up as a status mismatch, with whatever it
  // printed before dying.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
}

// These helpers copy the first 2, 4 or 8 bytes of v, which are its low bytes on a little-endian
// host. memcpy allows unaligned offsets. Nothing checks the range, so the caller must size the
// vector to hold at plus the width.
void Put16(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

// Packs the record type into the top 4 bits and the object id into the low 60: Key(3, 20) stores
// 0x3000000000000014. A larger len leaves zeroed room after the header for a second field, such as
// the one at byte 8 in the 16-byte keys.
std::vector<uint8_t> Key(uint32_t type, uint64_t oid, size_t len = 8) {
  std::vector<uint8_t> k(len, 0);
  Put64(k, 0, (oid & 0x0fffffffffffffffull) | (uint64_t(type) << 60));
  return k;
}
// The name starts at byte 10 and the length at byte 8 counts the terminating NUL: "root" gives a
// 15-byte key with length 5.
std::vector<uint8_t> NameKey(uint32_t type, uint64_t oid, const std::string& name) {
  std::vector<uint8_t> k = Key(type, oid, 10 + name.size() + 1);
  Put16(k, 8, name.size() + 1);
  memcpy(&k[10], name.c_str(), name.size() + 1);
  return k;
}

// A memory device that counts raw reads, under the block-cache device.
struct MemDev {
  // Has to stay the first member: M() casts the address of this handle straight back to the MemDev
  // that holds it.
  dev_handle_t head;
  std::vector<uint8_t> data;
  uint32_t bs = 512;
  // Counts successful calls to MRead, not blocks, so one call for several blocks adds 1.
  int reads = 0;
};
MemDev* M(dev_handle_t* d) { return reinterpret_cast<MemDev*>(d); }
uint32_t MBs(dev_handle_t* d) { return M(d)->bs; }
uint64_t MCount(dev_handle_t* d) { return M(d)->data.size() / M(d)->bs; }
// A range that runs past the data returns 6 before the counter moves, so failed reads are not
// counted.
int MRead(dev_handle_t* d, uint64_t a, uint32_t n, void* buf, crypto_hash_entry*) {
  MemDev* m = M(d);
  if ((a + n) * m->bs > m->data.size()) return 6;
  m->reads++;
  memcpy(buf, &m->data[a * m->bs], size_t(n) * m->bs);
  return 0;
}
int MWrite(dev_handle_t* d, uint64_t a, uint32_t n, const void* buf, crypto_hash_entry*) {
  MemDev* m = M(d);
  if ((a + n) * m->bs > m->data.size()) return 6;
  memcpy(&m->data[a * m->bs], buf, size_t(n) * m->bs);
  return 0;
}
int MTrim(dev_handle_t*, uint64_t, uint64_t) { return 0; }
int MClose(dev_handle_t*) { return 0; }
// Only the unit of addressing changes and the bytes stay put: 64 blocks of 512 bytes become 32
// blocks of 1024.
int MSetBs(dev_handle_t* d, uint32_t s) {
  M(d)->bs = s;
  return 0;
}
// Filled by position, so the entries must follow the field order of dev_ops. The null slots are
// operations this device does not provide.
const dev_ops kMemOps = {MBs,     MCount, nullptr, MRead,  MWrite,  nullptr, MTrim,  nullptr,
                         nullptr, MClose, nullptr, MSetBs, nullptr, nullptr, nullptr};

// The surroundings a single record is checked against. dev points at the blank member of the same
// object, so a copied Ctx would still use the device of the one it was copied from; pass it by
// reference, as the rows do.
struct Ctx {
  nx_superblock nx{};
  velk_sb vsb{};
  velk_sb stats{};
  // Several rows sit right at these limits: the container has 1000 blocks, the volume owns 100
  // blocks (409600 bytes), and the volume's transaction id of 40 makes a snapshot xid of 41 too
  // high.
  Ctx() {
    nx.nx_block_size = 4096;
    nx.nx_block_count = 1000;
    nx.nx_o.o_xid = 50;
    vsb.velk_o.o_xid = 40;
    vsb.velk_fs_flags = VELK_FS_UNENCRYPTED;
    vsb.velk_fs_alloc_count = 100;
    // Starting point for the highest-id tracking: checking an inode with id 21 is expected to
    // raise this to 22.
    stats.velk_next_obj_id = 16;
    blank.head = dev_handle_t{-1, -1, nullptr, &kMemOps};
    blank.bs = 4096;
    // Only 200 blocks are backed although nx claims 1000. Reads of block 200 and above fail with
    // 6, while the file extent rows, which name block 995, are judged by nx_block_count.
    blank.data.resize(200 * 4096);
    dev = &blank.head;
  }
  MemDev blank;  // a device of zeros: every tree a record names fails to read
  dev_handle_t* dev = nullptr;
  // The value buffer is passed for writing because an accepted repair changes it in place. A null
  // v becomes a null pointer with length 0, and callers that do not care about the dirty flag get
  // a local one.
  int Check(std::vector<uint8_t>& k, std::vector<uint8_t>* v, int* dirty = nullptr) {
    int d = 0;
    return check_fs_record(dev, &nx, &vsb, k.data(), uint16_t(k.size()), v ? v->data() : nullptr,
                           v ? uint16_t(v->size()) : 0, &stats, dirty ? dirty : &d);
  }
};

// Builds a 92-byte value that passes unless the arguments or a later Put spoil it. The offsets
// rows overwrite are 8 (private_id, preset to 20), 48 (internal_flags), 56 (nchildren) and 80
// (mode).
std::vector<uint8_t> Inode(uint64_t parent, uint16_t mode, uint64_t iflags = 0) {
  std::vector<uint8_t> v(92, 0);
  Put64(v, 0, parent);
  Put64(v, 8, 20);
  Put64(v, 48, iflags);
  Put32(v, 56, 1);
  Put16(v, 80, mode);
  return v;
}
// A directory entry's value: the file id it names and its flags (the file type).
std::vector<uint8_t> Drec(uint64_t file_id, uint16_t flags) {
  std::vector<uint8_t> v(18, 0);
  Put64(v, 0, file_id);
  Put16(v, 16, flags);
  return v;
}
// An extended attribute's value with `flags` and two bytes of embedded data.
std::vector<uint8_t> Xattr(uint16_t flags) {
  std::vector<uint8_t> v(6, 0);
  Put16(v, 0, flags);
  Put16(v, 2, 2);
  return v;
}

// (what, expected result, text the output holds or "" for none)
struct Row {
  const char* what;
  std::function<int(Ctx&)> run;
  int result;
  const char* text;
};

// Each row builds one record, usually with a single defect, and gives the expected return value
// with a piece of the message. The result tells severity: 92 for an error, 0 for a sound record or
// one that only draws a warning.
TEST(RecordChecks, Table) {
  const std::vector<Row> rows = {
      {"inode obj_id 5 warns",
       [](Ctx& c) {
         auto k = Key(3, 5);
         auto v = Inode(2, 0100644);
         return c.Check(k, &v);
       },
       0, "warning: inode_key: invalid hdr.obj_id (0x5)"},
      {"inode obj_id 1 fails",
       [](Ctx& c) {
         auto k = Key(3, 1);
         auto v = Inode(2, 0100644);
         return c.Check(k, &v);
       },
       92, "error: inode_key: invalid hdr.obj_id (0x1)"},
      {"inode short value",
       [](Ctx& c) {
         auto k = Key(3, 20);
         std::vector<uint8_t> v(40);
         return c.Check(k, &v);
       },
       92, "inode_val: object (oid 0x14): invalid length (40)"},
      {"inode type 14",
       [](Ctx& c) {
         auto k = Key(3, 20);
         // The file type is the top 4 bits of the 16-bit mode: 0160000 >> 12 is 14, which is an
         // error, while 0030000 gives 3 in the next row and only warns.
         auto v = Inode(2, 0160000);
         return c.Check(k, &v);
       },
       92, "invalid type (0160000)"},
      {"inode type 3 warns",
       [](Ctx& c) {
         auto k = Key(3, 20);
         auto v = Inode(2, 0030000);
         return c.Check(k, &v);
       },
       0, "warning: inode_val: object (oid 0x14): invalid type (030000)"},
      {"regular file with flag 0x4, no",
       [](Ctx& c) {
         auto k = Key(3, 20);
         // The child answers no by default, so the offered repair is refused and the record fails.
         // InodeFlagRepairAndCounts covers the same flag with the answer yes.
         auto v = Inode(2, 0100644, 4);
         return c.Check(k, &v);
       },
       92, "Fix inode_val: internal_flags (0x4)? NO"},
      {"private_id 9 warns",
       [](Ctx& c) {
         auto k = Key(3, 20);
         auto v = Inode(2, 0100644);
         Put64(v, 8, 9);
         return c.Check(k, &v);
       },
       0, "warning: inode_val object (oid 0x14): invalid private_id (0x9)"},
      {"negative nchildren",
       [](Ctx& c) {
         auto k = Key(3, 20);
         auto v = Inode(2, 040755);
         // The field is read as a signed 32-bit number, so all ones comes out as -1.
         Put32(v, 56, 0xffffffff);
         return c.Check(k, &v);
       },
       92, "invalid nchildren (-1)"},
      {"drec root spelled Root warns",
       [](Ctx& c) {
         // Parent id 1 with file id 2 is the root directory's entry, whose name is compared
         // exactly: a difference in case alone draws the warning.
         auto k = NameKey(9, 1, "Root");
         auto v = Drec(2, 4);
         return c.Check(k, &v);
       },
       0, "mismatch for root directory"},
      {"drec root passes",
       [](Ctx& c) {
         auto k = NameKey(9, 1, "root");
         auto v = Drec(2, 4);
         return c.Check(k, &v);
       },
       0, ""},
      {"drec name without NUL",
       [](Ctx& c) {
         auto k = NameKey(9, 2, "ab");
         // Byte 12 is the NUL of "ab" (10 + 2). Overwriting it leaves a name of three letters with
         // no terminator inside its stated length of 3.
         k[12] = 'c';
         auto v = Drec(20, 8);
         return c.Check(k, &v);
       },
       92, "given name_len (3)"},
      {"drec bad UTF-8 warns",
       [](Ctx& c) {
         // The byte 0xff cannot occur in valid UTF-8.
         auto k = NameKey(9, 2, "a\xff");
         auto v = Drec(20, 8);
         return c.Check(k, &v);
       },
       0, "warning: drec_key object (oid 0x2): invalid name"},
      {"drec type 0",
       [](Ctx& c) {
         auto k = NameKey(9, 2, "x");
         auto v = Drec(20, 0);
         return c.Check(k, &v);
       },
       92, "drec_val object (oid 0x2): invalid type (0)"},
      {"record type 12 warns",
       [](Ctx& c) {
         auto k = Key(12, 20);
         return c.Check(k, nullptr);
       },
       0, "warning: obj_id: (20) has invalid type 12"},
      {"xattr symlink flags 0x6 pass",
       [](Ctx& c) {
         // Flags 0x6 are accepted with this name; the next row has the same value under another
         // name and gets a warning.
         auto k = NameKey(4, 20, "com.tavix.fs.symlink");
         auto v = Xattr(6);
         return c.Check(k, &v);
       },
       0, ""},
      {"xattr flags 0x6 other name warn",
       [](Ctx& c) {
         auto k = NameKey(4, 20, "user.x");
         auto v = Xattr(6);
         return c.Check(k, &v);
       },
       0, "given name (user.x"},
      {"xattr flags 0x3",
       [](Ctx& c) {
         auto k = NameKey(4, 20, "user.x");
         auto v = Xattr(3);
         return c.Check(k, &v);
       },
       92, "xattr_val: object (oid 0x14): invalid flags (0x3)"},
      {"stream xattr crypto id on unencrypted volume",
       [](Ctx& c) {
         auto k = NameKey(4, 20, "user.s");
         // A stream value is the 4-byte header plus 48 bytes of stream description, 52 in all.
         // Within the value the size sits at byte 12 and the crypto id at byte 28.
         std::vector<uint8_t> v(52);
         Put16(v, 0, 1);
         Put16(v, 2, 48);
         Put64(v, 4, 30);
         Put64(v, 12, 100);
         Put64(v, 28, 5);
         return c.Check(k, &v);
       },
       92, "invalid dstream.default_crypto_id (0x5), given velk_fs_flags (0x1)"},
      {"stream xattr larger than the volume",
       [](Ctx& c) {
         auto k = NameKey(4, 20, "user.s");
         std::vector<uint8_t> v(52);
         Put16(v, 0, 1);
         Put16(v, 2, 48);
         Put64(v, 4, 30);
         // One block more than the volume has allocated: 101 * 4096 = 413696, against a limit of
         // 100 * 4096 = 409600.
         Put64(v, 12, 4096 * 101);
         return c.Check(k, &v);
       },
       92, "invalid dstream.size (413696); max 100 / 409600"},
      {"sibling link sound",
       [](Ctx& c) {
         auto k = Key(5, 20, 16);
         Put64(k, 8, 30);
         // 8 bytes of parent id, 2 of name length, then the name "a" with its NUL, so the stored
         // length of 2 matches the 12-byte value exactly.
         std::vector<uint8_t> v(10 + 2);
         Put64(v, 0, 2);
         Put16(v, 8, 2);
         v[10] = 'a';
         return c.Check(k, &v);
       },
       0, ""},
      {"sibling name_len disagrees",
       [](Ctx& c) {
         auto k = Key(5, 20, 16);
         Put64(k, 8, 30);
         std::vector<uint8_t> v(10 + 2);
         Put64(v, 0, 2);
         // A name length of 5 would need 10 + 5 = 15 bytes, but the value has 12.
         Put16(v, 8, 5);
         return c.Check(k, &v);
       },
       92, "sibling_val object (oid 0x14): invalid length (12), given name_len (5)"},
      {"dstream id wrong value",
       [](Ctx& c) {
         auto k = Key(6, 20);
         std::vector<uint8_t> v(8);
         return c.Check(k, &v);
       },
       92, "Bad size for physical dstream record val len: 8"},
      {"crypto state refcnt 0",
       [](Ctx& c) {
         auto k = Key(7, 20);
         std::vector<uint8_t> v(24);
         return c.Check(k, &v);
       },
       92, "crypto_val: object (oid 0x14): invalid refcnt (0)"},
      {"file extent ends outside the container",
       [](Ctx& c) {
         auto k = Key(8, 20, 16);
         std::vector<uint8_t> v(24);
         // Ten blocks from 995 would end at block 1005 of 1000. The sound row further down uses
         // five blocks, which end exactly at 1000, so the end is exclusive.
         Put64(v, 0, 4096 * 10);
         Put64(v, 8, 995);
         return c.Check(k, &v);
       },
       92, "Bad len for physical file extent record, len 40960"},
      {"file extent unaligned length",
       [](Ctx& c) {
         auto k = Key(8, 20, 16);
         std::vector<uint8_t> v(24);
         Put64(v, 0, 100);
         Put64(v, 8, 5);
         return c.Check(k, &v);
       },
       92, "Bad len for physical file extent record, len 100"},
      {"file extent sound",
       [](Ctx& c) {
         auto k = Key(8, 20, 16);
         std::vector<uint8_t> v(24);
         Put64(v, 0, 4096 * 5);
         Put64(v, 8, 995);
         return c.Check(k, &v);
       },
       0, ""},
      {"physical extent length 0",
       [](Ctx& c) {
         auto k = Key(2, 500);
         std::vector<uint8_t> v(20);
         Put64(v, 8, 20);
         return c.Check(k, &v);
       },
       92, "Physical extent record length is 0"},
      {"dir stats gen_count 0",
       [](Ctx& c) {
         auto k = Key(10, 20);
         std::vector<uint8_t> v(32);
         return c.Check(k, &v);
       },
       92, "invalid gen_count (0)"},
      {"snap name sound",
       [](Ctx& c) {
         // Snapshot name records carry an object id with all 60 bits set; the row with id 5 shows
         // another id being refused.
         auto k = NameKey(11, 0x0fffffffffffffffull, "s1");
         std::vector<uint8_t> v(8);
         Put64(v, 0, 7);
         return c.Check(k, &v);
       },
       0, ""},
      {"snap name xid above the volume's",
       [](Ctx& c) {
         auto k = NameKey(11, 0x0fffffffffffffffull, "s1");
         std::vector<uint8_t> v(8);
         // One above the volume's transaction id of 40; the message prints 41 as 0x29.
         Put64(v, 0, 41);
         return c.Check(k, &v);
       },
       92, "snap_name_val object (oid 0xfffffffffffffff) : invalid snap_xid (0x29)"},
      {"snap name bad obj_id",
       [](Ctx& c) {
         auto k = NameKey(11, 5, "s1");
         std::vector<uint8_t> v(8);
         Put64(v, 0, 7);
         return c.Check(k, &v);
       },
       92, "snap_name_key: invalid hdr.obj_id (0x5)"},
      {"snap metadata short value only warns and reads inside it",
       [](Ctx& c) {
         auto k = Key(1, 7);
         // The name of a snapshot metadata value starts at byte 50, so 52 bytes leave room for two
         // characters. The length itself only warns; the failure comes from the zero tree id.
         std::vector<uint8_t> v(52);
         Put64(v, 0, 0);
         return c.Check(k, &v);
       },
       92, "invalid extentref_tree_oid (0x0)"},
      {"snap metadata name longer than its value: warnings, read inside the value",
       [](Ctx& c) {
         auto k = Key(1, 7);
         std::vector<uint8_t> v(52);
         Put64(v, 0, 100);
         Put64(v, 8, 101);
         Put64(v, 32, 20);
         Put32(v, 40, 0x40000002);
         // The stated length of 200 goes far past the 52-byte value. The message must show just
         // "ab", the two bytes that are present, which proves the name is cut at the value's end.
         Put16(v, 48, 200);
         v[50] = 'a';
         v[51] = 'b';
         return c.Check(k, &v);
       },
       92, "invalid name (ab), given name_len (200)"},
      {"snap metadata bad tree type",
       [](Ctx& c) {
         auto k = Key(1, 7);
         std::vector<uint8_t> v(53);
         Put64(v, 0, 100);
         Put64(v, 8, 101);
         Put64(v, 32, 20);
         Put32(v, 40, 9);
         Put16(v, 48, 3);
         return c.Check(k, &v);
       },
       92, "invalid extentref_tree_type (0x9)"},
      {"snap metadata xid above the volume's",
       [](Ctx& c) {
         // For snapshot metadata the id in the key is the snapshot's xid, so 41 is refused at the
         // key and the zeroed value does not matter.
         auto k = Key(1, 41);
         std::vector<uint8_t> v(53);
         return c.Check(k, &v);
       },
       92, "snap_metadata_key: invalid hdr.obj_id (0x29)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new Ctx in a new process for each row keeps counters and recorded snapshot names from one
    // row out of the next, so the rows can be reordered freely.
    Result r = InChild([&] {
      Ctx c;
      return row.run(c);
    });
    EXPECT_EQ(r.status, row.result) << r.err;
    // An empty text is a stricter demand, not a missing one: neither an error nor a warning may
    // have been printed.
    if (row.text[0]) {
      EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    }
  }
}

// Runs with the answer yes. The distinct return codes 1 to 7 name the step that went wrong, since
// assertions made inside the child would not reach the parent.
TEST(RecordChecks, InodeFlagRepairAndCounts) {
  Result r = InChild(
      [] {
        Ctx c;
        auto k = Key(3, 20);
        // The flags are 0x5, which is what the question prints. The repair must drop 0x4 and keep
        // 0x1, leaving the value 1.
        auto v = Inode(2, 0100644, 4 | 1);
        int dirty = 0;
        if (c.Check(k, &v, &dirty) != 0 || !dirty) return 1;
        uint64_t f;
        memcpy(&f, &v[48], 8);
        if (f != 1) return 2;                       // only 0x4 cleared
        if (c.stats.velk_num_files != 0) return 3;  // flag 0x1: not counted
        auto k2 = Key(3, 21);
        auto v2 = Inode(2, 0100644);
        if (c.Check(k2, &v2)) return 4;
        // Its purgatory entry in the private directory takes it back out of the count.
        auto dk = NameKey(9, 3, "0x15-dead");
        std::vector<uint8_t> dv(18);
        // The entry's name spells this id in hexadecimal: 0x15 is 21, the inode checked just
        // before.
        Put64(dv, 0, 21);
        Put16(dv, 16, 8);
        if (c.Check(dk, &dv)) return 5;
        if (c.stats.velk_num_files != 0) return 6;
        // The next free id is one past the highest inode id seen: 21 + 1 = 22.
        return c.stats.velk_next_obj_id == 22 ? 0 : 7;
      },
      fsckAnswerYes);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Fix inode_val: internal_flags (0x5)? YES"), std::string::npos) << r.err;
}

// Order matters here: the name record is checked first so that its name is remembered under xid 7,
// and the metadata record with the same xid is then compared with it.
TEST(RecordChecks, SnapshotNamesAreCompared) {
  Result r = InChild(
      [] {
        Ctx c;
        snapshot_set_reset();
        auto nk = NameKey(11, 0x0fffffffffffffffull, "abc");
        std::vector<uint8_t> nv(8);
        Put64(nv, 0, 7);
        if (c.Check(nk, &nv)) return 1;
        if (c.Check(nk, &nv)) return 2;  // same xid again: kept, passes
        // 50 fixed bytes plus "abd" and its NUL. The remembered name has the same length, so the
        // repair fits in place and the stored length of 4 stays right.
        std::vector<uint8_t> mv(54);
        Put64(mv, 0, 100);
        Put64(mv, 8, 101);
        Put64(mv, 32, 20);
        Put32(mv, 40, 0x40000002);
        Put16(mv, 48, 4);
        memcpy(&mv[50], "abd", 4);
        auto mk = Key(1, 7);
        int dirty = 0;
        // The name is repaired, then the snapshot's extent tree is read (a blank device: fails).
        int err = c.Check(mk, &mv, &dirty);
        snapshot_set_free();
        if (memcmp(&mv[50], "abc", 4) != 0 || !dirty) return 3;
        // Success would be wrong here, because the extent tree at block 100 is all zeros. A zero
        // result means that failure went unnoticed, hence code 4.
        return err == 0 ? 4 : 0;
      },
      fsckAnswerYes);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("name mismatch between snap_meta record (abd) and snap_name record (abc)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Fix snap_metadata_val : name? YES"), std::string::npos) << r.err;
}

// A container superblock that passes every field test: 1000 blocks, both checkpoint areas of
// 8 blocks.
nx_superblock SoundSuperblock() {
  nx_superblock nx{};
  nx.nx_o.o_oid = 1;
  nx.nx_magic = NX_MAGIC;
  nx.nx_block_size = 4096;
  nx.nx_block_count = 1000;
  nx.nx_incompatible_features = 2;
  nx.nx_uuid[0] = 1;
  nx.nx_next_oid = 1024;
  // The descriptor area covers blocks 1 to 8 and the data area blocks 9 to 16, so they sit side by
  // side without overlap.
  nx.nx_xp_desc_blocks = 8, nx.nx_xp_data_blocks = 8;
  nx.nx_xp_desc_base = 1, nx.nx_xp_data_base = 9;
  nx.nx_xp_desc_index = 0, nx.nx_xp_desc_len = 2, nx.nx_xp_data_index = 0, nx.nx_xp_data_len = 2;
  nx.nx_spaceman_oid = 1024, nx.nx_omap_oid = 20, nx.nx_reaper_oid = 1025;
  nx.nx_max_file_systems = 1;
  return nx;
}

// Each case changes a sound superblock just enough to reach one limit. With 1000 blocks and areas
// of 8, the highest valid base is 992 (0x3e0), since 992 + 8 = 1000; 993 (0x3e1) is one too far.
TEST(SuperblockChecks, Boundaries) {
  struct Case {
    const char* what;
    std::function<void(nx_superblock&)> change;
    // Passed on to check_nx_superblock: 1 for a checkpoint candidate, 0 for the copy in block 0,
    // which may leave its checkpoint lengths at zero.
    int candidate;
    int result;
    const char* text;
  } cases[] = {
      {"sound", [](nx_superblock&) {}, 1, 0, ""},
      {"reaper oid 0 passes", [](nx_superblock& n) { n.nx_reaper_oid = 0; }, 1, 0, ""},
      {"reaper oid 5 fails", [](nx_superblock& n) { n.nx_reaper_oid = 5; }, 1, 92,
       "nx_reaper_oid (5)"},
      {"data area ending at the last block passes",
       [](nx_superblock& n) { n.nx_xp_data_base = 992; }, 1, 0, ""},
      {"data area past the last block", [](nx_superblock& n) { n.nx_xp_data_base = 993; }, 1, 92,
       "nx_xp_data_base (0x3e1) is too large, larger than ( 0x3e0)"},
      {"descriptor area ending at the last block passes",
       [](nx_superblock& n) { n.nx_xp_desc_base = 992; }, 1, 0, ""},
      {"descriptor area past the last block", [](nx_superblock& n) { n.nx_xp_desc_base = 993; }, 1,
       92, "nx_xp_desc_base (0x3e1) is too large"},
      {"block 0 without checkpoint fields skips tests 19-24",
       [](nx_superblock& n) { n.nx_xp_desc_len = 0, n.nx_xp_data_len = 0; }, 0, 0, ""},
      {"a candidate does not", [](nx_superblock& n) { n.nx_xp_desc_len = 0, n.nx_xp_data_len = 0; },
       1, 92, "nx_xp_desc_len (0) is less than 2"},
      {"unknown flags only warn", [](nx_superblock& n) { n.nx_flags = 8; }, 1, 0,
       "warning: nx_flags (0x8)"},
      {"fs oid in the reserved range", [](nx_superblock& n) { n.nx_fs_oid[3] = 1000; }, 1, 92,
       "nx_fs_oid (1000) at index (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = InChild([&] {
      nx_superblock n = SoundSuperblock();
      c.change(n);
      return check_nx_superblock(&n, nullptr, c.candidate);
    });
    EXPECT_EQ(r.status, c.result) << r.err;
    if (c.text[0]) {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    } else {
      // Looser than the record table: warnings are tolerated here and only errors count.
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    }
  }
}

// Calls the validator directly in the test process, since only return codes are compared. Each
// step starts from a fresh sound node unless it builds on the change just made.
TEST(ValidatedWalk, NodeHeaderRules) {
  // A B-tree leaf root of the object map: fixed 16-byte keys and values.
  auto root = [] {
    std::vector<uint8_t> n(4096, 0);
    Put32(n, 24, 0x40000002);
    Put32(n, 28, 11);
    // Flags: 0x1 root, 0x2 leaf, 0x4 fixed-size entries. Writing 0x3 later turns the same node
    // into one with variable-size entries.
    Put16(n, 32, 0x7);
    Put16(n, 42, 64);
    // The last 40 bytes of a root node hold the tree's own description; node size, key size and
    // value size are written here and match the ones given to tree_desc_init.
    Put32(n, 4096 - 36, 4096);
    Put32(n, 4096 - 32, 16);
    Put32(n, 4096 - 28, 16);
    return n;
  };
  tree_desc d;
  tree_desc_init(&d, 1, 2, 11, 4096, 16, 16, 5, nullptr);
  auto n = root();
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 0);
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 0, BTN_LEVEL_UNKNOWN),
            92);  // a root as a child
  n = root();
  Put32(n, 24, 0x40000003);
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 92);  // type 3 as root
  n = root();
  Put16(n, 34, 1);
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 92);  // leaf at level 1
  n = root();
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, 1), 92);  // not the level expected
  n = root();
  Put16(n, 42, 4 * 3);  // a multiple of 4 but not of 8: fine for fixed-size entries
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 0);
  Put16(n, 32, 0x3);  // the same length with variable-size entries fails
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 92);
  n = root();
  Put32(n, 28, 14);
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 92);  // subtype
  n = root();
  // Header 56, table 64 and free space 4000 add up to 4120 bytes, more than the 4096-byte node.
  Put16(n, 46, 4000);
  EXPECT_EQ(validate_btree_node_header(&d, n.data(), 1, BTN_LEVEL_UNKNOWN), 92);  // free space
}

// Covers the shared set of recorded extents, where 0 means accepted and 17 means a conflict. The
// steps build on each other, so moving one changes what later ones meet.
TEST(SpaceVerify, OwnersOverlapsAndMerges) {
  Result r = InChild([] {
    space_verify_reset();
    if (space_verify_record_extent(100, 1, 500, 3, 0, 0)) return 1;
    if (space_verify_record_extent(100, 1, 500, 3, 0, 0)) return 2;  // same owner: silent
    if (space_verify_record_extent(100, 1, 501, 3, 0, 0) != 17) return 3;
    // This extent covers blocks 10 to 19 and the next two start exactly where their predecessor
    // ends (20, then 30), so different owners do not clash.
    if (space_verify_record_extent(10, 10, 1, 0, 0, 0)) return 4;
    if (space_verify_record_extent(20, 10, 2, 0, 0, 0)) return 5;  // touches: merged
    if (space_verify_record_extent(30, 5, 3, 0, 0, 0)) return 6;
    // Blocks 12 and 13 lie inside the range recorded above; only the differing last argument keeps
    // this from being a conflict.
    if (space_verify_record_extent(12, 2, 9, 8, 0, 1)) return 7;  // another tag: kept apart
    // Physical extents with different owners conflict; an all-ones owner does not.
    if (space_verify_record_extent(200, 4, 20, 2, 15, 0)) return 8;
    if (space_verify_record_extent(200, 4, 21, 2, 15, 0) != 17) return 9;
    if (space_verify_record_extent(200, 4, UINT64_MAX, 2, 15, 0)) return 10;
    // Start plus length overflows 64 bits, which is reported as 34 and not wrapped round to low
    // block numbers.
    if (space_verify_record_extent(UINT64_MAX, 2, 5, 0, 0, 0) != 34) return 11;
    // While this process-wide switch is on, calls return 0 without recording or comparing; owner
    // 777 on block 100 would otherwise conflict.
    chk_snapshot_second_pass = 1;
    if (space_verify_record_extent(100, 1, 777, 3, 0, 0)) return 12;  // recording off
    chk_snapshot_second_pass = 0;
    space_verify_free();
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Overlapping extents (check 1) : (100 1) (100 1)"), std::string::npos)
      << r.err;
}

TEST(HexDump, ZeroBlockIsShortened) {
  Result r = InChild([] {
    std::vector<uint8_t> z(4096, 0);
    hex_dump(z.data(), long(z.size()));
    return 0;
  });
  const std::string line0 =
      "0000:  0000 0000 0000 0000 0000 0000 0000 0000       |................|\n";
  // rfind with position 0 can only match at the start, so this tests that the output begins with
  // line0.
  EXPECT_EQ(r.err.rfind(line0, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(line0 + ". . .\n0ff0:  "), std::string::npos) << r.err;
  // Four newlines: the first row, the dots, the last row at 0x0ff0 (4096 - 16 = 4080) and a
  // closing empty line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
  Result s = InChild([] {
    hex_dump("AB\x01", 3);
    return 0;
  });
  // A full hex column is 39 characters. "4142 01" fills 7, so 32 spaces pad it and 7 more form the
  // gap before the text, 39 in all, the same as 2 * 14 + 7 + 4. The byte 0x01 is not printable and
  // shows as a dot.
  EXPECT_EQ(s.err, "0000:  4142 01" + std::string(2 * 14 + 7, ' ') + "    |AB.             |\n\n");
}

// A leaf root node of 4096 bytes with variable-size entries, built byte by byte: two keys
// and two values of 8 bytes; `gap` leaves 8 unused bytes between the keys.
std::vector<uint8_t> LeafRoot(bool gap, bool tombstone) {
  std::vector<uint8_t> n(4096, 0);
  Put32(n, 24, 0x40000002);
  Put16(n, 32, 0x3);  // root, leaf
  Put32(n, 36, 2);
  Put16(n, 40, 0);
  Put16(n, 42, 16);  // table: 2 entries of 8 bytes
  // Room between the 56-byte header and the 40-byte description at the end: 4000 bytes, to be
  // shared exactly by table, keys, free space and values.
  const uint32_t avail = 4096 - 56 - 40;
  const uint32_t k2 = gap ? 16 : 8, keys_end = k2 + 8;
  // The first entry as key offset, key length, value offset, value length. Value offsets count
  // backwards from the end of the value area, so the two 8-byte values have offsets 8 and 16.
  Put16(n, 56, 0), Put16(n, 58, 8), Put16(n, 60, 8), Put16(n, 62, 8);
  // A tombstone stores 0xfffe (65534) as both value offset and length, and takes no value space,
  // so only 8 value bytes remain.
  Put16(n, 64, k2), Put16(n, 66, 8), Put16(n, 68, tombstone ? 0xfffe : 16),
      Put16(n, 70, tombstone ? 0xfffe : 8);
  const uint32_t vals = tombstone ? 8 : 16;
  Put16(n, 44, keys_end);
  // For the plain node, 4000 - 16 - 16 - 16 = 3952. With a gap the keys end at 24 and this drops
  // to 3944, which leaves the 8 gap bytes unaccounted for.
  Put16(n, 46, avail - 16 - keys_end - vals);
  // 0xffff marks both free lists as empty, so the gap is not explained by a key free list either.
  Put16(n, 48, 0xffff), Put16(n, 52, 0xffff);
  return n;
}

TEST(NodeValidation, TilingTombstonesAndCounts) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool gap, tombstone;
    int result;
    const char* text;
  } cases[] = {
      {"sound", 0, false, false, 0, ""},
      {"gap between keys", 0, true, false, 92,
       "btn: invalid btn_key_free_list, btn_val_free_list, or btn_free_space"},
      {"gap in an unaligned tree", BTF_UNALIGNED, true, false, 0, ""},
      {"tombstone without no-value-ok", 0, false, true, 92, "btn: invalid value (65534, 65534)"},
      {"tombstone allowed", BTF_NO_VALUE_OK, false, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = InChild([&] {
      auto n = LeafRoot(c.gap, c.tombstone);
      // The flags and the node size are inputs; the zeroed members are totals that validate_node
      // adds to, so a fresh structure is needed for each case.
      tree_check_info ti{c.flags, 4096, 0, 0, 0, 0, 0, 0};
      int err = validate_node(n.data(), &ti);
      // 50 differs from the expected 0 and 92, so wrong totals after a successful check cannot
      // pass for either.
      if (!err && (ti.key_count != 2 || ti.node_count != 1 || ti.longest_key != 8)) return 50;
      return err;
    });
    EXPECT_EQ(r.status, c.result) << r.err;
    if (c.text[0]) {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
  }
}

// m.reads tells whether the cache answered: it stays still on a hit and goes up by one per raw
// call on a miss. The expected counts run on through the whole test, so an inserted read shifts
// all the later ones.
TEST(CachedDev, ReadsMissesOnceAndWritesThrough) {
  MemDev m;
  m.head = dev_handle_t{-1, -1, nullptr, &kMemOps};
  m.data.resize(64 * 512);
  // Fills each block with its own number, so the first byte of a block shows where it came from;
  // 64 blocks keep the values distinct in a byte.
  for (size_t i = 0; i < m.data.size(); i++) m.data[i] = uint8_t(i / 512);
  dev_handle_t* d = &m.head;
  ASSERT_EQ(cached_dev_wrap(d), 0);
  std::vector<uint8_t> buf(4 * 512);
  ASSERT_EQ(dev_read(d, 10, 2, buf.data(), nullptr), 0);
  EXPECT_EQ(m.reads, 1);
  // 10 and 11 cached: 12 and 13 come in one raw read.
  ASSERT_EQ(dev_read(d, 10, 4, buf.data(), nullptr), 0);
  EXPECT_EQ(m.reads, 2);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(buf[3 * 512], 13);
  ASSERT_EQ(dev_read(d, 10, 4, buf.data(), nullptr), 0);
  EXPECT_EQ(m.reads, 2);
  // A no-cache read after a miss leaves the cache as it was.
  ASSERT_EQ(cached_dev_read_flags(d, 30, 1, buf.data(), nullptr, CHK_NO_CACHE), 0);
  ASSERT_EQ(dev_read(d, 30, 1, buf.data(), nullptr), 0);
  EXPECT_EQ(m.reads, 4);
  // A write replaces the cached copy.
  std::vector<uint8_t> w(512, 0xab);
  // Block 11 is already cached. The read after it must return 0xab with the count still at 4, so
  // the new bytes come from the cache and not from the device.
  ASSERT_EQ(dev_write(d, 11, 1, w.data(), nullptr), 0);
  ASSERT_EQ(dev_read(d, 11, 1, buf.data(), nullptr), 0);
  EXPECT_EQ(m.reads, 4);
  EXPECT_EQ(buf[0], 0xab);
  // A new block size empties the cache.
  ASSERT_EQ(dev_set_block_size(d, 1024), 0);
  // Block 5 of 1024 bytes covers the bytes of the old blocks 10 and 11, which were cached. The
  // fifth raw read shows that entries under the old numbering are not reused.
  ASSERT_EQ(dev_read(d, 5, 1, buf.data(), nullptr), 0);
  EXPECT_EQ(m.reads, 5);
  // A read of zero blocks is refused with 22 and does not count as an empty success.
  EXPECT_EQ(dev_read(d, 0, 0, buf.data(), nullptr), 22);
  uint64_t hits = 0, misses = 0;
  cached_dev_stats(d, &hits, &misses);
  EXPECT_GT(hits, 0u);
  dev_close(d);
}

}  // namespace
