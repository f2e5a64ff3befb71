/*
 * Drives the option parsers with literal strings and checks both the record they leave behind and
 * the rejected option they return. A table of cases feeds the main test, which resets a record
 * through the null-string call, parses the input and compares the fields of that record kind.
 * Further tests cover name truncation, parsing twice into one record, splitting a mixed string
 * between a container and a volume parser, and the size syntax. A new keyword normally needs just
 * a new row in the table.
 */
#include "container/mount/nx_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Which record a case parses into and what it must leave there.
enum class Rec { NxFormat, VelkFormat, NxMount, VelkMount };

// The initialisers below are the values a reset record must hold, so a case names just the fields
// its input changes. A rejected option is compared as the whole rest of the string, not as one
// keyword.
struct Case {
  Rec rec;
  const char* input;
  const char* rejected;  // the option returned, nullptr when all are accepted
  // Expected fields (only those of the record's kind are compared).
  uint32_t block_size = 0;
  uint32_t omap_type = NX_OPT_TREE_PHYS_BTREE;
  uint64_t reserve = 0, quota = 0;
  uint32_t index = UINT32_MAX;
  uint16_t flags = 0, role = 0;
  const char* name = "untitled";
  // The file-system tree type is compared as a bare type code without storage bits: 2 by default
  // and 4 after "fstree=mtree", the low halves of the B-tree and M-tree words in the header.
  uint32_t fstree = 2;
  uint32_t mount_flags = 0;
  int32_t checkpoint = -1;
  uint8_t nx_flags = 0;
};

Case nxf(const char* in, const char* rej, uint32_t bs, uint32_t omap = NX_OPT_TREE_PHYS_BTREE) {
  Case c{Rec::NxFormat, in, rej};
  c.block_size = bs;
  c.omap_type = omap;
  return c;
}
Case vf(const char* in, const char* rej) { return Case{Rec::VelkFormat, in, rej}; }
Case nxm(const char* in, const char* rej, uint32_t mf, int32_t cp = -1, uint8_t fl = 0) {
  Case c{Rec::NxMount, in, rej};
  c.mount_flags = mf;
  c.checkpoint = cp;
  c.nx_flags = fl;
  return c;
}
Case vm(const char* in, const char* rej, uint32_t mf) {
  Case c{Rec::VelkMount, in, rej};
  c.mount_flags = mf;
  return c;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  // Container format options.
  v.push_back(nxf("blocksize=4k", nullptr, 4096));
  v.push_back(nxf("BLOCKSIZE=16K", nullptr, 16384));
  v.push_back(nxf("blocksize=2048", nullptr, 2048));
  v.push_back(nxf("blocksize=65536", nullptr, 65536));
  // 3000 lies between the accepted ends, 2048 and 65536, but is not a power of two. The next two
  // rows step just outside those ends: 128k is 131072, and 1024 is half the minimum.
  v.push_back(nxf("blocksize=3000", "blocksize=3000", 0));
  v.push_back(nxf("blocksize=128k", "blocksize=128k", 0));
  v.push_back(nxf("blocksize=1024", "blocksize=1024", 0));
  v.push_back(nxf("blocksize=", "blocksize=", 0));
  v.push_back(nxf("blocksize=4kk", "blocksize=4kk", 0));
  v.push_back(nxf("blocksize=k", "blocksize=k", 0));
  // Parsing stops at the bad option: the 8k before it stays applied, while "omap=mtree" behind it
  // must not reach the record, so omap_type is expected at its default.
  v.push_back(nxf("blocksize=8k,blocksize=3000,omap=mtree", "blocksize=3000,omap=mtree", 8192));
  v.push_back(nxf("omap=ephemeral", nullptr, 0, NX_OPT_TREE_EPH_BTREE));
  v.push_back(nxf("omap=mtree", nullptr, 0, NX_OPT_TREE_PHYS_MTREE));
  // When a keyword is repeated the later value replaces the earlier one.
  v.push_back(nxf("omap=mtree,omap=physical", nullptr, 0, NX_OPT_TREE_PHYS_BTREE));
  v.push_back(nxf("omap=btree", nullptr, 0, NX_OPT_TREE_PHYS_BTREE));
  v.push_back(nxf("omap=other", "omap=other", 0));
  v.push_back(nxf("volname=x", "volname=x", 0));
  // Volume format options.
  {
    // "fssize=" sets reserve and quota together, here both to 1g = 2^30, while "fsreserve=" and
    // "fsquota=" in the next case set one each.
    Case c = vf("fssize=1g,case=insensitive,role=s", nullptr);
    c.reserve = c.quota = 1073741824ull;
    c.flags = 0x4;
    c.role = 0x1;
    v.push_back(c);
  }
  {
    Case c = vf("fsreserve=2M,fsquota=3t", nullptr);
    c.reserve = 2ull << 20;
    c.quota = 3ull << 40;
    v.push_back(c);
  }
  v.push_back(vf("fssize=12q", "fssize=12q"));
  v.push_back(vf("fsquota=", "fsquota="));
  {
    Case c = vf("role=s,role=sx", "role=sx");
    c.role = 0x1;  // the rejected option leaves the role as it was
    v.push_back(c);
  }
  {
    Case c = vf("role=surv,role=0b", nullptr);
    c.role = 0x10;
    v.push_back(c);
  }
  {
    Case c = vf("fsindex=3", nullptr);
    c.index = 3;
    v.push_back(c);
  }
  v.push_back(vf("fsindex=", "fsindex="));
  v.push_back(vf("fsindex=3a", "fsindex=3a"));
  // 4294967295 is all ones, the value the record uses for "any free slot", so it cannot be given
  // as an explicit index.
  v.push_back(vf("fsindex=4294967295", "fsindex=4294967295"));
  {
    Case c = vf("volname=Data Volume,encrypted,effaceable", nullptr);
    c.name = "Data Volume";
    c.flags = 0x3;
    v.push_back(c);
  }
  {
    // "case=sensitive" must clear the 0x4 that "case=insensitive" set, so flags is expected back
    // at 0.
    Case c = vf("case=insensitive,case=sensitive,fstree=mtree,omap=ephemeral", nullptr);
    c.fstree = 4;
    c.omap_type = NX_OPT_TREE_EPH_BTREE;
    v.push_back(c);
  }
  v.push_back(vf("blocksize=4k", "blocksize=4k"));
  // Container mount options.
  v.push_back(nxm("ro", nullptr, 0x1));
  // "rw" clears the read-only bit again, and "exec" does the same for "noexec" two rows down;
  // order within the string therefore matters.
  v.push_back(nxm("ro,rw", nullptr, 0));
  v.push_back(nxm("noexec", nullptr, 0x4));
  v.push_back(nxm("noexec,exec", nullptr, 0));
  v.push_back(nxm("nodev,nosuid,union,quarantine", nullptr, 0x10 | 0x8 | 0x20 | 0x400));
  v.push_back(nxm("noatime,noperm,automounted,defwrite,protect,nobrowse", nullptr,
                  0x10000000 | 0x200000 | 0x400000 | 0x2000000 | 0x80 | 0x100000));
  // The quota keywords and "auto" are accepted, with or without a value, but add no bit: only the
  // read-only flag from "RDONLY" remains.
  v.push_back(nxm("RDONLY,userquota=x,groupquota,auto", nullptr, 0x1));
  v.push_back(nxm("skipsanity", nullptr, 0, -1, NX_MOUNT_SKIP_SANITY));
  v.push_back(
      nxm("skipsanity,demomode,ro", nullptr, 0x1, -1, NX_MOUNT_SKIP_SANITY | NX_MOUNT_DEMO));
  v.push_back(nxm("checkpoint=5", nullptr, 0, 5));
  v.push_back(nxm("checkpoint=abc", "checkpoint=abc", 0));
  v.push_back(nxm("checkpoint", "checkpoint", 0));
  // Unlike the format case above, the option behind the rejected one is still expected to take
  // effect: the result points at "bogus", yet the skip-sanity flag is set.
  v.push_back(nxm("ro,bogus,skipsanity", "bogus,skipsanity", 0x1, -1, NX_MOUNT_SKIP_SANITY));
  // "update" belongs to the volume mount parser alone; the row after next accepts it there as
  // 0x10000, giving 0x10001 together with "ro".
  v.push_back(nxm("update", "update", 0));
  // Volume mount options.
  v.push_back(vm("ro,update", nullptr, 0x10001));
  v.push_back(vm("ro,rw,noexec", nullptr, 0x4));
  v.push_back(vm("skipsanity", "skipsanity", 0));
  return v;
}

TEST(OptionsTest, EveryKeywordAsSpecified) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.input);
    const char* r = nullptr;
    switch (c.rec) {
      case Rec::NxFormat: {
        nx_format_options o;
        // The 0x77 fill makes a field that the null-string reset forgets show up as a mismatch,
        // where a zeroed record could hide it.
        memset(&o, 0x77, sizeof(o));
        EXPECT_EQ(nx_format_options_parse(nullptr, &o), nullptr);
        r = nx_format_options_parse(c.input, &o);
        EXPECT_EQ(o.block_size, c.block_size);
        EXPECT_EQ(o.omap_type, c.omap_type);
        break;
      }
      case Rec::VelkFormat: {
        velk_format_options o;
        memset(&o, 0x77, sizeof(o));
        velk_format_options_parse(nullptr, &o);
        r = velk_format_options_parse(c.input, &o);
        EXPECT_EQ(o.reserve, c.reserve);
        EXPECT_EQ(o.quota, c.quota);
        EXPECT_EQ(o.index, c.index);
        EXPECT_EQ(o.flags, c.flags);
        EXPECT_EQ(o.role, c.role);
        EXPECT_STREQ(o.name, c.name);
        EXPECT_EQ(o.fstree_type, c.fstree);
        EXPECT_EQ(o.omap_type, c.omap_type);
        // No case changes these two types, so they are compared with the fixed default instead of
        // a field of the case.
        EXPECT_EQ(o.extentref_type, NX_OPT_TREE_PHYS_BTREE);
        EXPECT_EQ(o.snapmeta_type, NX_OPT_TREE_PHYS_BTREE);
        break;
      }
      case Rec::NxMount: {
        // Starts from values that differ from the defaults, for the same reason as the memset in
        // the format cases.
        nx_mount_options o{0xffff, 9, 0xff};
        nx_mount_options_parse(nullptr, &o);
        r = nx_mount_options_parse(c.input, &o);
        EXPECT_EQ(o.mount_flags, c.mount_flags);
        EXPECT_EQ(o.checkpoint_index, c.checkpoint);
        EXPECT_EQ(o.flags, c.nx_flags);
        break;
      }
      case Rec::VelkMount: {
        velk_mount_options o{0xffff, 3};
        velk_mount_options_parse(nullptr, &o);
        r = velk_mount_options_parse(c.input, &o);
        EXPECT_EQ(o.mount_flags, c.mount_flags);
        EXPECT_EQ(o.flags2, 0u);
        break;
      }
    }
    if (c.rejected == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      // ASSERT stops here on null, since the string comparisons below would read through the
      // pointer.
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, c.rejected);
      // A pointer into the caller's string.
      EXPECT_GE(r, c.input);
      // Strictly below the terminator: a rejected option is never the empty tail of the input.
      // This also tells it apart from the separate "" that the mount parsers return on internal
      // failure.
      EXPECT_LT(r, c.input + strlen(c.input));
    }
  }
}

TEST(OptionsTest, VolumeNameIsTruncatedTo255Bytes) {
  // The name field has 256 bytes, so 300 characters are cut to 255 plus the terminator. The cut is
  // silent: the option still counts as accepted.
  std::string s = "volname=" + std::string(300, 'n');
  velk_format_options o;
  velk_format_options_parse(nullptr, &o);
  EXPECT_EQ(velk_format_options_parse(s.c_str(), &o), nullptr);
  EXPECT_EQ(strlen(o.name), 255u);
}

// Only the null-string call resets. The second parse must keep the 8192 set by the first, which
// lets callers build a record from several strings.
TEST(OptionsTest, FormatParserDoesNotResetTheRecord) {
  nx_format_options o;
  nx_format_options_parse(nullptr, &o);
  nx_format_options_parse("blocksize=8k", &o);
  nx_format_options_parse("omap=mtree", &o);
  EXPECT_EQ(o.block_size, 8192u);
  EXPECT_EQ(o.omap_type, NX_OPT_TREE_PHYS_MTREE);
}

TEST(OptionsTest, SplitterHandsEachOptionToTheParserThatTakesIt) {
  struct SplitCase {
    const char* input;
    const char* rejected;
    uint32_t block_size;
    const char* name;
  } table[] = {
      {"blocksize=4k,volname=x,junk", "junk", 4096, "x"},
      {"volname=x,blocksize=4k", nullptr, 4096, "x"},
      {"", nullptr, 0, "untitled"},
      {"junk,blocksize=4k", "junk,blocksize=4k", 0, "untitled"},
      {"omap=mtree,fssize=1k,blocksize=8k,role=b", nullptr, 8192, "untitled"},
      {"volname=a,volname=b,blocksize=16k,x", "x", 16384, "b"},
  };
  // Both records are reset for each row because the parsers add to what is there. In the row that
  // starts with "junk", the block size must stay 0: the splitter stops at the first option neither
  // parser takes and does not go on to "blocksize=4k".
  for (const auto& t : table) {
    SCOPED_TRACE(t.input);
    nx_format_options n;
    velk_format_options v;
    nx_format_options_parse(nullptr, &n);
    velk_format_options_parse(nullptr, &v);
    const char* r = nx_or_velk_options_parse(t.input, nx_format_options_parse_any, &n,
                                             velk_format_options_parse_any, &v);
    if (t.rejected) {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, t.rejected);
    } else {
      EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(n.block_size, t.block_size);
    EXPECT_STREQ(v.name, t.name);
  }
  // Mount strings split the same way.
  nx_mount_options nm;
  velk_mount_options vmo;
  nx_mount_options_parse(nullptr, &nm);
  velk_mount_options_parse(nullptr, &vmo);
  // "skipsanity" is refused by the volume parser and "update" by the container parser, so success
  // needs both. The volume record must also receive "ro", hence 0x10001.
  EXPECT_EQ(nx_or_velk_options_parse("skipsanity,update,ro", nx_mount_options_parse_any, &nm,
                                     velk_mount_options_parse_any, &vmo),
            nullptr);
  EXPECT_EQ(nm.flags, NX_MOUNT_SKIP_SANITY);
  EXPECT_EQ(vmo.mount_flags, 0x10001u);
}

TEST(OptionsTest, SizeSyntax) {
  // The suffix is a single letter after at least one digit, so "K" and "1KB" fail. 16777216T is
  // 2^24 * 2^40 = 2^64, one past the largest 64-bit value, and must be refused rather than wrap to
  // 0.
  struct {
    const char* s;
    bool ok;
    uint64_t v;
  } t[] = {{"0", true, 0},
           {"7", true, 7},
           {"1K", true, 1024},
           {"1t", true, 1ull << 40},
           {"", false, 0},
           {"K", false, 0},
           {"1KB", false, 0},
           {"1 K", false, 0},
           {"-1", false, 0},
           {"16777216T", false, 0},
           {"99999999999999999999", false, 0}};
  for (const auto& c : t) {
    // The output is compared only on success; what a failed parse leaves in it is not tested.
    uint64_t v = 12345;
    EXPECT_EQ(nx_option_size_parse(c.s, strlen(c.s), &v), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
    }
  }
}

}  // namespace
