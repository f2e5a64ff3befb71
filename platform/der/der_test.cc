/*
 * Checks the DER decoder from the bottom up: item headers first, then integer, boolean and bit
 * string contents, then the table-driven sequence parser and the item iterator. Most tests run a
 * table of byte strings with the expected result code, and compare decoded values only where
 * success is expected. Decoded items point into the vector that supplied the bytes, so that vector
 * has to outlive them, and several checks compare such pointers directly with positions in the
 * input.
 */
#include "platform/der/der.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// The item borrows the vector's storage, so b must stay alive and must not grow while the item is
// in use. The non-const reference also keeps a temporary from being passed.
DERItem Item(std::vector<uint8_t>& b) { return DERItem{b.data(), static_cast<DERSize>(b.size())}; }

// The tag and length fields are compared only when want is kDERSuccess.
struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool partial;
  DERResult want;
  DERTag tag;
  DERSize length;
};

// High tag numbers are base 128, seven bits per octet: 0x81 0x00 gives 1 * 128 + 0 = 128. In the
// 2^61-1 row, 0x9F supplies 5 bits and the next eight octets 56, which makes 61, the widest number
// accepted; 0xA0 sets one bit more and fails. A length of 5 in long form (0x81 0x05) is accepted
// although the short form would do, while a leading zero length octet is not.
TEST(DerHeader, TableOfIdentifierAndLengthForms) {
  const HeaderCase cases[] = {
      {"low tag", {0x02, 0x01, 0x05}, false, kDERSuccess, DER_TAG_INTEGER, 1},
      {"too short", {0x02}, false, kDERDecodeError, 0, 0},
      {"high tag 31", {0x1F, 0x1F, 0x00}, false, kDERSuccess, 31, 0},
      {"high tag 30 in long form", {0x1F, 0x1E, 0x00}, false, kDERDecodeError, 0, 0},
      {"high tag padding octet", {0x1F, 0x80, 0x01, 0x00}, false, kDERDecodeError, 0, 0},
      {"private constructed high tag",
       {0xFF, 0x81, 0x00, 0x00},
       false,
       kDERSuccess,
       DER_TAG_PRIVATE_CONSTRUCTED(128),
       0},
      {"tag number 2^61-1",
       {0x1F, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       false,
       kDERSuccess,
       (1ULL << 61) - 1,
       0},
      {"tag number 2^61",
       {0x1F, 0xA0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
       false,
       kDERDecodeError,
       0,
       0},
      {"tag without room for a length", {0x1F, 0x81, 0x01}, false, kDERDecodeError, 0, 0},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false, kDERDecodeError, 0, 0},
      {"five length octets", {0x04, 0x85, 1, 0, 0, 0, 0}, false, kDERDecodeError, 0, 0},
      {"long form leading zero", {0x04, 0x81, 0x00}, false, kDERDecodeError, 0, 0},
      {"long form of 5",
       {0x04, 0x81, 0x05, 1, 2, 3, 4, 5},
       false,
       kDERSuccess,
       DER_TAG_OCTET_STRING,
       5},
      {"length octets past the end", {0x04, 0x82, 0x01}, false, kDERDecodeError, 0, 0},
      {"one byte short", {0x04, 0x03, 1, 2}, false, kDERDecodeError, 0, 0},
      {"one byte short, partial", {0x04, 0x03, 1, 2}, true, kDERSuccess, DER_TAG_OCTET_STRING, 3},
      {"long form one short, partial",
       {0x30, 0x82, 0x01, 0x00, 1},
       true,
       kDERSuccess,
       DER_TAG_CONSTR_SEQUENCE,
       256},
  };
  for (const auto& c : cases) {
    // The table is const, and Item() needs a vector it can modify.
    std::vector<uint8_t> b = c.bytes;
    DERItem in = Item(b);
    DERDecodedItem out{};
    EXPECT_EQ(DERDecodeItemPartialBuffer(&in, &out, c.partial), c.want) << c.name;
    if (c.want == kDERSuccess) {
      EXPECT_EQ(out.tag, c.tag) << c.name;
      EXPECT_EQ(out.content.length, c.length) << c.name;
    }
  }
}

// A leading 0x00 is accepted only where the next byte has its top bit set: 00 80 is 128, but 00 7F
// is rejected as padded and a bare 80 as negative. That zero does not count towards the width, so
// 00 and eight FF bytes still fit in 64 bits, while nine significant bytes overflow.
TEST(DerValues, TableOfIntegerAndBooleanContents) {
  struct IntCase {
    std::vector<uint8_t> bytes;
    DERResult want64;
    uint64_t value;
    // Only the code of the 32-bit parse is checked, not its value. The bytes 01 00 00 00 00 are
    // 2^32, which fits 64 bits but overflows 32.
    DERResult want32;
  };
  const IntCase cases[] = {
      {{0x00}, kDERSuccess, 0, kDERSuccess},
      {{0x00, 0x80}, kDERSuccess, 128, kDERSuccess},
      {{0x00, 0x7F}, kDERDecodeError, 0, kDERDecodeError},
      {{0x80}, kDERDecodeError, 0, kDERDecodeError},
      {{}, kDERDecodeError, 0, kDERDecodeError},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, kDEROverflow, 0, kDEROverflow},
      {{1, 0, 0, 0, 0}, kDERSuccess, 0x100000000ULL, kDEROverflow},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kDERSuccess, ~0ULL, kDEROverflow},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kDEROverflow, 0, kDEROverflow},
      {{0x56, 0x53, 0x53, 0x41}, kDERSuccess, 0x56535341, kDERSuccess},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = c.bytes;
    DERItem in = Item(b);
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    EXPECT_EQ(DERParseInteger64(&in, &v64), c.want64);
    if (c.want64 == kDERSuccess) {
      EXPECT_EQ(v64, c.value);
    }
    EXPECT_EQ(DERParseInteger(&in, &v32), c.want32);
  }

  // Only 0x00 and 0xFF are valid booleans. Empty content separates the two parsers: the plain one
  // fails, the other yields the default. Malformed content is an error for both, so the default
  // never hides it.
  struct BoolCase {
    std::vector<uint8_t> bytes;
    DERResult want;
    bool value;
    DERResult want_default;  // with default true
    bool value_default;
  };
  const BoolCase bools[] = {
      {{0xFF}, kDERSuccess, true, kDERSuccess, true},
      {{0x00}, kDERSuccess, false, kDERSuccess, false},
      {{0x01}, kDERDecodeError, false, kDERDecodeError, false},
      {{}, kDERDecodeError, false, kDERSuccess, true},
      {{0xFF, 0xFF}, kDERDecodeError, false, kDERDecodeError, false},
  };
  for (const auto& c : bools) {
    std::vector<uint8_t> b = c.bytes;
    DERItem in = Item(b);
    bool v = false;
    EXPECT_EQ(DERParseBoolean(&in, &v), c.want);
    if (c.want == kDERSuccess) {
      EXPECT_EQ(v, c.value);
    }
    // Clearing v keeps the first parse's result from satisfying the second check; for empty
    // content the true must come from the default.
    v = false;
    EXPECT_EQ(DERParseBooleanWithDefault(&in, true, &v), c.want_default);
    if (c.want_default == kDERSuccess) {
      EXPECT_EQ(v, c.value_default);
    }
  }
}

TEST(DerValues, BitStringSplitsTheUnusedCount) {
  std::vector<uint8_t> b = {0x03, 0xA0, 0xB0};
  DERItem in = Item(b);
  DERItem bits{};
  // 9 cannot be a count of unused bits in an octet, so a parser that left it unwritten would be
  // noticed.
  uint8_t unused = 9;
  EXPECT_EQ(DERParseBitString(&in, &bits, &unused), kDERSuccess);
  EXPECT_EQ(unused, 3);
  EXPECT_EQ(bits.data, b.data() + 1);
  EXPECT_EQ(bits.length, 2u);
  // Only the count octet 0x03 is left. With no bits to follow it, the parser succeeds and reports
  // 0 unused bits and a null item instead of passing the 3 on.
  in.length = 1;
  EXPECT_EQ(DERParseBitString(&in, &bits, &unused), kDERSuccess);
  EXPECT_EQ(unused, 0);
  EXPECT_EQ(bits.data, nullptr);
  EXPECT_EQ(bits.length, 0u);
}

// Destination of the three-row table {A required, B optional, C required}.
struct Abc {
  DERItem a, b, c;
};

// Rows are matched in order against the items, and each offset says which member of Abc receives
// the match.
const DERItemSpec kAbc[] = {
    {offsetof(Abc, a), DER_TAG_INTEGER, 0},
    {offsetof(Abc, b), DER_TAG_BOOLEAN, DER_SPEC_OPTIONAL},
    {offsetof(Abc, c), DER_TAG_OCTET_STRING, 0},
};

// In "A D" the tag 0x05 fits neither the optional B nor the required C, so it is unexpected. "A"
// runs out of items before C and is incomplete. "A B C D" satisfies all rows but leaves an item
// over, which is a decode error.
TEST(DerItemSpec, TableOfRequiredOptionalOrders) {
  const std::vector<uint8_t> A = {0x02, 0x01, 0x07}, B = {0x01, 0x01, 0xFF},
                             C = {0x04, 0x02, 0xAA, 0xBB}, D = {0x05, 0x00};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> items;
    DERResult want;
    bool has_b;
  };
  const Case cases[] = {
      {"A C", {A, C}, kDERSuccess, false},
      {"A B C", {A, B, C}, kDERSuccess, true},
      {"A B C D", {A, B, C, D}, kDERDecodeError, true},
      {"A", {A}, kDERIncompleteSequence, false},
      {"C", {C}, kDERUnexpectedTag, false},
      {"A D", {A, D}, kDERUnexpectedTag, false},
      {"empty", {}, kDERIncompleteSequence, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> content;
    for (const auto& i : c.items) content.insert(content.end(), i.begin(), i.end());
    DERItem in = Item(content);
    Abc out;
    // The fill pattern makes b.data non-null beforehand, so an absent B passes only if the parser
    // itself clears that member.
    memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(DERParseSequenceContent(&in, 3, kAbc, &out, sizeof out), c.want) << c.name;
    if (c.want == kDERSuccess) {
      EXPECT_EQ(out.a.length, 1u) << c.name;
      EXPECT_EQ(out.a.data[0], 0x07) << c.name;
      EXPECT_EQ(out.c.length, 2u) << c.name;
      EXPECT_EQ(out.b.data != nullptr, c.has_b) << c.name;
      if (!c.has_b) {
        EXPECT_EQ(out.b.length, 0u) << c.name;
      }
    }
  }
}

// The items start at offsets 0, 3 and 8. Keeping the encoding gives the second its 2 header bytes
// plus 3 content bytes, so 5 from offset 3; the third is content only and starts at 10, after its
// own header. A skipped item is still matched and consumed, but its destination is null.
TEST(DerItemSpec, OptionsSkipKeepEncodingAndAnyTag) {
  std::vector<uint8_t> content = {0x02, 0x01, 0x07, 0x30, 0x03, 0x01, 0x01, 0x00, 0x0C, 0x01, 'x'};
  struct Out {
    DERItem first, second, third;
  } out;
  const DERItemSpec spec[] = {
      {offsetof(Out, first), DER_TAG_INTEGER, DER_SPEC_SKIP},
      {offsetof(Out, second), DER_TAG_CONSTR_SEQUENCE, DER_SPEC_KEEP_ENCODING},
      {offsetof(Out, third), 0, DER_SPEC_ANY_TAG},
  };
  DERItem in = Item(content);
  ASSERT_EQ(DERParseSequenceContent(&in, 3, spec, &out, sizeof out), kDERSuccess);
  EXPECT_EQ(out.first.data, nullptr);
  EXPECT_EQ(out.second.data, content.data() + 3);
  EXPECT_EQ(out.second.length, 5u);
  EXPECT_EQ(out.third.data, content.data() + 10);

  std::vector<uint8_t> empty;
  DERItem e = Item(empty);
  // With no rows, the spec and destination may be null. Empty content then succeeds, and leftover
  // items fail as they do after a full table.
  EXPECT_EQ(DERParseSequenceContent(&e, 0, nullptr, nullptr, 0), kDERSuccess);
  EXPECT_EQ(DERParseSequenceContent(&in, 0, nullptr, nullptr, 0), kDERDecodeError);
}

TEST(DerSequence, SetIsAcceptedByTheIteratorButNotBySequenceParsing) {
  std::vector<uint8_t> set = {0x31, 0x06, 0x02, 0x01, 0x07, 0x04, 0x01, 0x01};
  DERItem in = Item(set);
  Abc out;
  EXPECT_EQ(DERParseSequence(&in, 3, kAbc, &out, sizeof out), kDERUnexpectedTag);
  DERTag tag = 0;
  DERSequence seq;
  ASSERT_EQ(DERDecodeSeqInit(&in, &tag, &seq), kDERSuccess);
  EXPECT_EQ(tag, DER_TAG_CONSTR_SET);
  DERDecodedItem item;
  ASSERT_EQ(DERDecodeSeqNext(&seq, &item), kDERSuccess);
  EXPECT_EQ(item.tag, DER_TAG_INTEGER);
  ASSERT_EQ(DERDecodeSeqNext(&seq, &item), kDERSuccess);
  EXPECT_EQ(item.tag, DER_TAG_OCTET_STRING);
  // Running out of items has its own code, which lets a loop tell a clean end from damaged data.
  EXPECT_EQ(DERDecodeSeqNext(&seq, &item), kDEREndOfSequence);

  set[2] = 0x30;  // not a SET or SEQUENCE at the top: the tag is still reported
  std::vector<uint8_t> integer = {0x02, 0x01, 0x01};
  DERItem i = Item(integer);
  // The tag is written even though the call fails, so a caller can see what stood there.
  EXPECT_EQ(DERDecodeSeqInit(&i, &tag, &seq), kDERUnexpectedTag);
  EXPECT_EQ(tag, DER_TAG_INTEGER);

  set[1] = 0x07;  // the declared content runs past the buffer
  // The item still views set's storage, so the edited length is what gets decoded: 7 bytes claimed
  // with 6 left.
  EXPECT_EQ(DERDecodeSeqInit(&in, &tag, &seq), kDERDecodeError);
}

TEST(DerSequence, AnItemThatOverrunsItsParentIsADecodeError) {
  // The inner OCTET STRING claims 5 bytes, but its SEQUENCE ends after 2.
  std::vector<uint8_t> b = {0x30, 0x04, 0x04, 0x05, 0x01, 0x02, 0xEE, 0xEE, 0xEE};
  DERItem in = Item(b);
  DERTag tag;
  DERSequence seq;
  // The outer item covers 6 of the 9 bytes; the bytes after it do not make the call fail.
  ASSERT_EQ(DERDecodeSeqInit(&in, &tag, &seq), kDERSuccess);
  DERDecodedItem item;
  // The whole buffer does hold the 5 bytes claimed, counting the three 0xEE. Only a limit taken
  // from the parent's content, not from the buffer, catches this.
  EXPECT_EQ(DERDecodeSeqNext(&seq, &item), kDERDecodeError);
}

}  // namespace
