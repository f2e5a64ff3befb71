/*
 * Checks the shared message core through its public calls, with no real output. The fixture builds
 * a zeroed context whose two writers append to vectors, so a test formats text, then reads back
 * what reached each writer. Format rewriting needs no context and is tested on its own. The
 * remaining tests cover buffer sizes, writer choice, table merging and lookup, orderings and
 * setters.
 */
#include "container-tools/convert/msg_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A writer is a bare function pointer and the context has no field for test data, so the
// destination vectors are static. SetUp must aim them at the current fixture before anything is
// written.
struct Capture {
  static std::vector<std::string>* sink;
  static std::vector<std::string>* log_sink;
  static void Write(msg_ctx*, const char* t) { sink->push_back(t); }
  static void Log(msg_ctx*, const char* t) { log_sink->push_back(t); }
};
std::vector<std::string>* Capture::sink;
std::vector<std::string>* Capture::log_sink;

class MsgCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    Capture::sink = &out_;
    Capture::log_sink = &log_;
    // msgDestroy frees the context itself, so it has to come from the C allocator. Zeroing also
    // gives an empty table and a log pass that is off.
    ctx_ = static_cast<msg_ctx*>(calloc(1, sizeof(msg_ctx)));
    ctx_->writer = Capture::Write;
    ctx_->log_writer = Capture::Log;
  }
  void TearDown() override { msgDestroy(ctx_); }
  msg_ctx* ctx_;
  std::vector<std::string> out_, log_;
};

TEST(MsgPlistFormat, RewritesConversionsToPositionalPlaceholders) {
  // Flags, width, precision and length belong to the conversion they precede: "%-08.3lld"
  // collapses to "%1$@". A "%%" takes no number, and a '%' with no conversion letter after it is
  // copied.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"Executing %s (version %s).", "Executing %1$@ (version %2$@)."},
      {"The volume %s appears to be OK.", "The volume %1$@ appears to be OK."},
      {"%d %%", "%1$@ %%"},
      {"%-08.3lld|%#x|%p|%c", "%1$@|%2$@|%3$@|%4$@"},
      {"no conversions", "no conversions"},
      {"", ""},
      {"dangling %", "dangling %"},
      {"%", "%"},
      {"%%%%", "%%%%"},
  };
  for (const auto& r : rows) {
    char* got = msgPlistFormat(r.in);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, r.out) << r.in;
    free(got);
  }
  EXPECT_EQ(msgPlistFormat(nullptr), nullptr);
}

// Each two-byte "%d" grows to between 4 and 8 bytes as N gains digits, so 24000 bytes of input
// become 84894 of output.
TEST(MsgPlistFormat, ManyConversionsStayInsideTheBuffer) {
  std::string fmt, want;
  for (int i = 1; i <= 12000; i++) {
    fmt += "%d";
    want += "%" + std::to_string(i) + "$@";
  }
  char* got = msgPlistFormat(fmt.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), want);
  free(got);
}

TEST_F(MsgCommon, WriteUsesFixedBufferThenExactAllocation) {
  // 1023 characters plus the terminator fill the fixed buffer, and 1024 is the first length that
  // needs an allocation. Length 0 still produces one write.
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 100000u}) {
    out_.clear();
    std::string s(n, 'x');
    msgWrite(ctx_, "%s", s.c_str());
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_EQ(out_[0], s) << n;
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(MsgCommon, LogPassSelectsLogWriterAndMissingWriterIsSilent) {
  ctx_->log_pass = 1;
  msgWrite(ctx_, "a%d", 1);
  ctx_->log_pass = 0;
  msgWrite(ctx_, "b%d", 2);
  EXPECT_EQ(log_, std::vector<std::string>{"a1"});
  EXPECT_EQ(out_, std::vector<std::string>{"b2"});
  ctx_->writer = nullptr;
  msgWrite(ctx_, "c");
  EXPECT_EQ(out_.size(), 1u);
  msgWrite(nullptr, "nothing");  // no context: nothing happens
}

TEST_F(MsgCommon, TablesAreMergedSortedAndSearched) {
  static const uint32_t kOneString[] = {3};
  static const msg_entry base[] = {
      {104, "The volume %s appears to be OK.", 4, 0, 1, kOneString},
      {99, "", 1, 0, 0, nullptr},
      {101, "Checking volume.", 2, 0, 0, nullptr},
      {0, nullptr, 0, 0, 0, nullptr},
  };
  static const msg_entry more[] = {
      {301, "Container superblock is invalid.", 6, 0, 0, nullptr},
      {201, "Checking the container superblock.", 2, 0, 0, nullptr},
      {0, nullptr, 0, 0, 0, nullptr},
  };
  static const msg_entry empty[] = {{0, nullptr, 0, 0, 0, nullptr}};
  ASSERT_EQ(msgAddMessages(ctx_, base), 0);
  ASSERT_EQ(msgAddMessages(ctx_, more), 0);
  ASSERT_EQ(msgAddMessages(ctx_, empty), 0);
  EXPECT_EQ(msgAddMessages(nullptr, base), 0);
  // 3 + 2 + 0 rows: number 99 counts because only a NULL format ends a table, not an empty one.
  ASSERT_EQ(ctx_->entry_count, 5u);
  for (uint32_t i = 1; i < ctx_->entry_count; i++)
    EXPECT_LT(ctx_->entries[i - 1]->number, ctx_->entries[i]->number);
  for (uint32_t n : {99u, 101u, 104u, 201u, 301u}) {
    const msg_entry* e = msgFind(ctx_, n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->number, n);
  }
  EXPECT_EQ(msgFind(ctx_, 100), nullptr);
  // The end rows carry number 0, so finding it would mean a terminator had been stored.
  EXPECT_EQ(msgFind(ctx_, 0), nullptr);
  EXPECT_EQ(msgFind(nullptr, 99), nullptr);
}

TEST_F(MsgCommon, OrderingsAreSignedDifferences) {
  msg_entry lo{5, "", 1, 0, 0, nullptr}, hi{0xffffff00u, "", 1, 0, 0, nullptr};
  // The comparators receive pointers to array elements, which are themselves entry pointers, hence
  // the extra address-of.
  const msg_entry* plo = &lo;
  const msg_entry* phi = &hi;
  EXPECT_LT(msgCompareEntries(&plo, &phi), 0);
  EXPECT_GT(msgCompareEntries(&phi, &plo), 0);
  EXPECT_EQ(msgCompareEntries(&plo, &plo), 0);
  uint32_t n = 7;
  EXPECT_EQ(msgCompareNumber(&n, &plo), 2);
}

TEST_F(MsgCommon, SettersNeedAContext) {
  EXPECT_EQ(msgSetOutputStyle(ctx_, 3), 0);
  EXPECT_EQ(ctx_->output_style, 3);
  EXPECT_EQ(msgSetAnswerMode(ctx_, 2), 0);
  EXPECT_EQ(ctx_->answer_mode, 2);
  // Unlike msgAddMessages, which returns 0 for a NULL context, the setters report it.
  EXPECT_EQ(msgSetOutputStyle(nullptr, 1), -1);
  EXPECT_EQ(msgSetAnswerMode(nullptr, 1), -1);
}

}  // namespace
