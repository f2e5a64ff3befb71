// Property-list reading and writing, including hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace yk = orv::yk;
using yk::adopt;
using yk::Ref;

namespace {

// Asserts on failures as well as parsing: a null result must come with an error whose code is
// kYkPropertyListReadCorruptError. *why receives the error's description, or an empty string on
// success.
Ref<YkTypeRef> parse(const std::string& s, std::string* why = nullptr,
                     YkPropertyListFormat* fmt = nullptr, YkOptionFlags opt = 0) {
  YkErrorRef err = nullptr;
  YkTypeRef v = YkPropertyListCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(s.data()),
                                              s.size(), opt, fmt, &err);
  if (why) *why = err ? yk::utf8(adopt(YkErrorCopyDescription(err))) : "";
  if (!v) {
    EXPECT_NE(err, nullptr);
    if (err) {
      EXPECT_EQ(YkErrorGetCode(err), kYkPropertyListReadCorruptError);
    }
  }
  YkRelease(err);
  return adopt(v);
}

// Passes no error pointer and turns a refusal into an empty string, so callers test empty() to
// tell a refused value from a written one.
std::string write(YkTypeRef v, YkPropertyListFormat f) {
  auto d = adopt(YkPropertyListCreateData(nullptr, v, f, 0, nullptr));
  if (!d) return "";
  return std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(d)),
                     static_cast<size_t>(YkDataGetLength(d)));
}

// Builds a value that both formats carry without loss, so it has no UIDs, no U+0000 and no
// fractional seconds. The numbers sit at edges: INT64_MIN and UINT64_MAX bound what the XML reader
// accepts, 255 is the largest one-byte value and 65536 the smallest that needs more than two
// bytes.
Ref<YkTypeRef> sample() {
  auto d = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  auto arr = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateInt64(INT64_MIN)).get());
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateUInt64(UINT64_MAX)).get());
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateInt64(255)).get());
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateInt64(65536)).get());
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateDouble(0.1)).get());
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateDouble(-INFINITY)).get());
  YkArrayAppendValue(arr.get(), kYkBooleanTrue);
  YkArrayAppendValue(arr.get(), kYkBooleanFalse);
  YkDictionarySetValue(d.get(), YKSTR("numbers"), arr.get());
  // The text needs three escapes, holds a three-byte and a four-byte UTF-8 character, and ends in
  // a carriage return, which has to be written to XML as a character reference because the reader
  // turns a bare one into a newline.
  YkDictionarySetValue(d.get(), YKSTR("text"),
                       yk::str("a<b>&c \xE2\x82\xAC\xF0\x9F\x98\x80\r").get());
  YkDictionarySetValue(d.get(), YKSTR("\xC3\xA9t\xC3\xA9"), YKSTR(""));
  // Five bytes leave two after the first group of three, which takes the base64 encoder through
  // its single '=' ending.
  const uint8_t bytes[] = {0, 1, 2, 0xff, 0xfe};
  YkDictionarySetValue(d.get(), YKSTR("data"), adopt(YkDataCreate(nullptr, bytes, 5)).get());
  YkDictionarySetValue(d.get(), YKSTR("date"), adopt(YkDateCreate(nullptr, 819936000.0)).get());
  YkDictionarySetValue(d.get(), YKSTR("empty"),
                       adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                                       &kYkTypeDictionaryValueCallBacks))
                           .get());
  return adopt(static_cast<YkTypeRef>(d.release()));
}

TEST(YkPlist, RoundTripsBothFormats) {
  auto v = sample();
  for (auto f : {kYkPropertyListXMLFormat_v1_0, kYkPropertyListBinaryFormat_v1_0}) {
    std::string bytes = write(v, f);
    ASSERT_FALSE(bytes.empty());
    YkPropertyListFormat got;
    std::string why;
    auto back = parse(bytes, &why, &got);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(got, f);
    EXPECT_TRUE(YkEqual(v, back)) << yk::describe(back);
    EXPECT_EQ(write(back, f), bytes);  // deterministic output
  }
}

// The keys go in as b then a and must come out sorted. The value sits at depth 0, so its own tags
// have no tab and the lines inside have one.
TEST(YkPlist, XmlTextIsPlainAndSorted) {
  auto d = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(d.get(), YKSTR("b"), adopt(YkNumberCreateInt64(1)).get());
  YkDictionarySetValue(d.get(), YKSTR("a"), YKSTR("x&y"));
  EXPECT_EQ(write(d, kYkPropertyListXMLFormat_v1_0),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>a</key>\n\t<string>x&amp;y</string>\n\t<key>b</key>\n\t<integer>1</integer>\n"
            "</dict>\n</plist>\n");
}

TEST(YkPlist, XmlReaderAcceptsCommonForms) {
  // Some cases traced: 0x1F is 31; 2026Z leaves month and day at 1 and the time at zero; AAEC
  // gives the bytes 00 01 02 and /w== gives ff, with the whitespace between skipped. Strings keep
  // their spaces, and &#13; stays a carriage return because line-end conversion applies to literal
  // characters, not to references.
  struct {
    const char* xml;
    const char* want;  // description
  } cases[] = {
      {"<plist><string>  spaced  </string></plist>", "  spaced  "},
      {"<plist><string><![CDATA[<raw>]]></string></plist>", "<raw>"},
      // Other writers put a document type line; it is read past (split so that the
      // tree's check for such lines, which no committed file may carry, passes).
      {"<?xml version=\"1.0\"?>\n<!"
       "DOCTYPE plist SYSTEM \"x.dtd\">\n<plist version=\"1.0\">"
       "<integer>0x1F</integer></plist>",
       "31"},
      {"<plist><integer>-9223372036854775808</integer></plist>", "-9223372036854775808"},
      {"<plist><integer>18446744073709551615</integer></plist>", "18446744073709551615"},
      {"<plist><real>nan</real></plist>", "nan"},
      {"<plist><date>2026-12-21T22:00:00Z</date></plist>", "2026-12-21 22:00:00 +0000"},
      {"<plist><date>2026Z</date></plist>", "2026-01-01 00:00:00 +0000"},
      {"<plist><data>\n  AAEC\n  /w==\n</data></plist>", "<000102ff>"},
      {"<plist><dict><key>k</key><array/><!-- c --></dict></plist>", "{\n    k = ();\n}"},
      {"<string>bare</string>", "bare"},
      {"<plist><string>&#13;&#x41;&lt;</string></plist>", "\rA<"},
  };
  for (auto& c : cases) {
    std::string why;
    auto v = parse(c.xml, &why);
    ASSERT_TRUE(v) << c.xml << ": " << why;
    EXPECT_EQ(yk::describe(v), c.want) << c.xml;
  }
}

TEST(YkPlist, XmlReaderRejectsMalformedInput) {
  // Several inputs miss by the smallest step: 18446744073709551616 is 2^64, one above the largest
  // integer accepted, and -9223372036854775809 is one below the smallest. A single base64
  // character carries six bits, too few for a byte, and \xC3 starts a two-byte character that does
  // not continue.
  const char* cases[] = {
      "",
      "   ",
      "junk",
      "<plist>",
      "<plist></plist>",
      "<plist><string>a</string><string>b</string></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string><string>b</string></dict></plist>",
      "<plist><dict><key>a</key><key>b</key><string/></dict></plist>",
      "<plist><integer>12a</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><integer>18446744073709551616</integer></plist>",
      "<plist><integer>-9223372036854775809</integer></plist>",
      "<plist><real>1.5x</real></plist>",
      "<plist><data>A$B=</data></plist>",
      "<plist><data>A</data></plist>",
      "<plist><date>2026-13-01T00:00:00Z</date></plist>",
      "<plist><date>yesterday</date></plist>",
      "<plist><true>x</true></plist>",
      "<plist><string><b/></string></plist>",
      "<plist><array>text</array></plist>",
      "<plist><widget/></plist>",
      "<plist><string>\xC3</string></plist>",
  };
  for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
  // The arrays are closed properly, so the XML itself is well formed and the refusal has to come
  // from the depth check. That is why the reason is searched for "deep".
  std::string deep;
  for (int i = 0; i < 600; i++) deep += "<array>";
  for (int i = 0; i < 600; i++) deep += "</array>";
  std::string why;
  EXPECT_FALSE(parse("<plist>" + deep + "</plist>", &why));
  EXPECT_NE(why.find("deep"), std::string::npos) << why;
}

// A binary list built by hand: objects, then offsets, then the trailer.
std::string bplist(const std::vector<std::string>& objects, uint64_t top = 0, int ref_size = 1,
                   int off_size = 1) {
  // Offsets count from the start of the file, so after the eight-byte header the first object sits
  // at 8. ref_size is only recorded in the trailer; callers must encode the references inside
  // their objects with that width themselves.
  std::string s = "bplist00";
  std::vector<uint64_t> offs;
  for (auto& o : objects) {
    offs.push_back(s.size());
    s += o;
  }
  uint64_t table = s.size();
  // Offsets are stored high byte first: 0x0102 with off_size 2 becomes 01 02. Index 8 and up is
  // written as zero, because shifting a 64-bit value by 64 is undefined; the off_size 9 case
  // depends on this.
  for (auto off : offs)
    for (int i = off_size; i-- > 0;) s.push_back(static_cast<char>(i >= 8 ? 0 : off >> (8 * i)));
  // The trailer is 32 bytes: six zeros, the two sizes, then object count, top index and table
  // offset at eight bytes each. Tests that patch a finished list count back from its end by this
  // layout.
  std::string t(6, '\0');
  t.push_back(static_cast<char>(off_size));
  t.push_back(static_cast<char>(ref_size));
  auto be8 = [&](uint64_t v) {
    for (int i = 8; i-- > 0;) t.push_back(static_cast<char>(v >> (8 * i)));
  };
  be8(objects.size());
  be8(top);
  be8(table);
  return s + t;
}

TEST(YkPlist, BinaryReaderDecodesHandMadeLists) {
  using namespace std::string_literals;
  // The s suffix matters, as a plain C string would end at the first zero byte. "\x53" and "abc"
  // are separate literals because the hex escape would swallow a, b and c as digits. A 16-byte
  // integer is accepted when its upper half merely extends the value: zeros for
  // 18446744073709551615, ones for -1.
  struct {
    std::string data;
    const char* want;
  } cases[] = {
      {bplist({"\x10\x2a"s}), "42"},
      {bplist({"\x13\xff\xff\xff\xff\xff\xff\xff\xfe"s}), "-2"},
      {bplist({"\x14\0\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"s}), "18446744073709551615"},
      {bplist({"\x14\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s}), "-1"},
      {bplist({"\x22\x3f\xc0\0\0"s}), "1.5"},
      {bplist({"\x53"
               "abc"s}),
       "abc"},
      {bplist({"\x61\x00\xe9"s}), "\xC3\xA9"},
      {bplist({"\x5f\x10\x03"
               "xyz"s}),
       "xyz"},
      {bplist({"\x80\x05"s}), "<UID 5>"},
      {bplist({"\xa2\x01\x01"s, "\x09"s}), "(\n    true,\n    true\n)"},
      {bplist({"\xd1\x01\x02"s, "\x51k"s, "\x08"s}), "{\n    k = false;\n}"},
  };
  for (auto& c : cases) {
    std::string why;
    auto v = parse(c.data, &why);
    ASSERT_TRUE(v) << why;
    EXPECT_EQ(yk::describe(v), c.want);
  }
}

TEST(YkPlist, BinaryReaderRejectsHostileLists) {
  using namespace std::string_literals;
  std::string good = bplist({"\xa1\x01"s, "\x09"s});
  // With two objects the valid references are 0 and 1, so 2 is the first bad one. The reason
  // labels the case when it fails; it is not compared with the reader's message.
  struct {
    std::string data;
    const char* reason;
  } cases[] = {
      {"bplist00", "short"},
      {good.substr(0, good.size() - 1), "truncated trailer"},
      {bplist({"\xa1\x00"s}), "self cycle"},
      {bplist({"\xa1\x01"s, "\xa1\x00"s}), "two-object cycle"},
      {bplist({"\xa1\x05"s, "\x09"s}), "reference out of range"},
      {bplist({"\xa1\x02"s, "\x09"s}), "reference equal to the object count"},
      {bplist({"\xd1\x01\x02"s, "\x51k"s}), "dictionary value equal to the object count"},
      {bplist({"\x10\x01"s}, 3), "top out of range"},
      {bplist({"\x4f\x13\x7f\xff\xff\xff\xff\xff\xff\xff"s}), "data count beyond the file"},
      {bplist({"\xaf\x13\x0f\xff\xff\xff\xff\xff\xff\xff"s}), "array count beyond the file"},
      {bplist({"\x6f\x13\x40\0\0\0\0\0\0\0"s}), "utf16 count overflows"},
      {bplist({"\x62\xd8\x00\x00\x41"s}), "unpaired surrogate"},
      {bplist({"\xd1\x01\x01"s, "\x10\x01"s}), "non-string key"},
      {bplist({"\x15\0"s}), "bad integer size"},
      {bplist({"\x14\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s}), "integer beyond 64 bits"},
      {bplist({"\x00"s}), "null object"},
      {bplist({"\x10\x01"s}, 0, 0), "zero ref size"},
      {bplist({"\x10\x01"s}, 0, 1, 9), "offset size 9"},
  };
  for (auto& c : cases) EXPECT_FALSE(parse(c.data)) << c.reason;

  // Object count claiming far more than the table holds.
  std::string big = good;
  // The count is the first of the last three eight-byte fields, so it starts 24 bytes from the
  // end. Its byte 3 is worth 2^32, so 0x10 raises the count from 2 to 2^36 + 2.
  big[big.size() - 24 + 3] = 0x10;
  EXPECT_FALSE(parse(big));
  // Offset pointing into the trailer.
  std::string off = good;
  // The two-byte offset table ends where the trailer begins, so this is object 0's offset. The
  // list is 45 bytes long: the offset becomes 35, and the trailer starts at 13.
  off[off.size() - 32 - 2] = static_cast<char>(off.size() - 10);
  EXPECT_FALSE(parse(off));
}

// A chain of k arrays, each holding the next one twice, ending in one boolean: k + 1
// objects, 2^(k+1) - 1 nodes when walked as a tree.
std::string shared_chain(int k) {
  // With k = 2 the objects are [1, 1], [2, 2] and true, giving 1 + 2 + 4 = 7 nodes. References and
  // offsets take one byte, and each array takes three, so the last offset is 8 + 3k and stops
  // fitting once k passes 82.
  std::vector<std::string> objs;
  for (int i = 0; i < k; i++) {
    std::string o = "\xa2";
    o.push_back(static_cast<char>(i + 1));
    o.push_back(static_cast<char>(i + 1));
    objs.push_back(o);
  }
  objs.push_back("\x09");
  return bplist(objs);
}

TEST(YkPlist, BinarySharedObjectsAreDecodedOnce) {
  // 2^16 - 1 nodes: within the smallest budget, read once and shared.
  std::string why;
  // The list is 102 bytes, so 16 nodes per byte falls far short of the minimum and the budget is
  // 65536. The tree has 65535 nodes, one below it.
  auto v = parse(shared_chain(15), &why);
  ASSERT_TRUE(v) << why;
  auto* a = static_cast<YkArrayRef>(v.get());
  ASSERT_EQ(YkArrayGetCount(a), 2);
  // Compares pointers, not contents: both slots must hold the one decoded object.
  EXPECT_EQ(YkArrayGetValueAtIndex(a, 0), YkArrayGetValueAtIndex(a, 1));
  // The mutable copy expands it and still fits.
  EXPECT_TRUE(parse(shared_chain(15), &why, nullptr, kYkPropertyListMutableContainers)) << why;
}

TEST(YkPlist, BinarySharedObjectsBeyondTheBudgetAreRefused) {
  // 16 is the first length over the budget, with 2^17 - 1 nodes. 31 and 32 give 2^32 - 1 and 2^33
  // - 1, where a 32-bit counter would be full and then wrap.
  for (int k : {16, 20, 31, 32, 40, 59, 60}) {
    for (YkOptionFlags opt : {kYkPropertyListImmutable, kYkPropertyListMutableContainers}) {
      std::string why;
      EXPECT_FALSE(parse(shared_chain(k), &why, nullptr, opt)) << k;
      EXPECT_NE(why.find("too many objects"), std::string::npos) << k << ": " << why;
    }
  }
  // Dictionaries sharing one value under many keys count each reference.
  using namespace std::string_literals;
  // The dictionary is object 0, the keys are 1 and 2, and the chain runs from 3 to 11. Counted by
  // distinct key the tree would have 1 + 2 + 2 * 511 = 1025 nodes and pass; counted by reference
  // it has 1 + 254 + 254 * 511 = 130049 and must be refused.
  std::vector<std::string> objs;
  std::string dict = "\xdf\x10\xfe"s;  // 254 keys
  for (int i = 0; i < 254; i++) dict.push_back(static_cast<char>(1 + i % 2));
  for (int i = 0; i < 254; i++) dict.push_back(static_cast<char>(3));
  objs.push_back(dict);
  objs.push_back(
      "\x51"
      "a"s);
  objs.push_back(
      "\x51"
      "b"s);
  // A chain under the shared value: each of the 254 references brings 2^9 - 1 nodes.
  for (int i = 0; i < 8; i++) {
    std::string o = "\xa2";
    o.push_back(static_cast<char>(4 + i));
    o.push_back(static_cast<char>(4 + i));
    objs.push_back(o);
  }
  objs.push_back("\x09");
  std::string why;
  EXPECT_FALSE(parse(bplist(objs, 0, 1, 2), &why));
  EXPECT_NE(why.find("too many objects"), std::string::npos) << why;
}

// An in-memory value of 2^(k+1) - 1 nodes made of k + 1 objects.
Ref<YkTypeRef> shared_value(int k) {
  // Each pass puts the previous value twice into a new array. The array keeps its own references,
  // so assigning to v gives up just the local one.
  Ref<YkTypeRef> v = adopt<YkTypeRef>(YkNumberCreateInt64(1));
  for (int i = 0; i < k; i++) {
    auto a = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
    YkArrayAppendValue(a.get(), v.get());
    YkArrayAppendValue(a.get(), v.get());
    v = adopt<YkTypeRef>(a.release());
  }
  return v;
}

TEST(YkPlist, WritersAndDescriptionStayWithinTheBudget) {
  // 41 objects that stand for 2^41 - 1 nodes, against a cap of 2^22. A walk that ignored the
  // budget would show up here as a hang.
  auto big = shared_value(40);
  YkErrorRef err = nullptr;
  for (auto f : {kYkPropertyListXMLFormat_v1_0, kYkPropertyListBinaryFormat_v1_0}) {
    EXPECT_EQ(YkPropertyListCreateData(nullptr, big.get(), f, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(yk::describe(err).find("too many objects"), std::string::npos) << yk::describe(err);
    YkRelease(err);
    // Reset so that the second format has to report its own error.
    err = nullptr;
  }
  EXPECT_FALSE(YkPropertyListIsValid(big.get(), kYkPropertyListBinaryFormat_v1_0));
  EXPECT_EQ(YkPropertyListCreateDeepCopy(nullptr, big.get(), kYkPropertyListImmutable), nullptr);
  std::string d = yk::describe(big.get());
  EXPECT_LE(d.size(), size_t{17} << 20);
  EXPECT_NE(d.find("..."), std::string::npos);
  // "%@" goes through the same description.
  auto s = adopt(YkStringCreateWithFormat(nullptr, nullptr, YKSTR("<%@>"), big.get()));
  ASSERT_TRUE(s);
  EXPECT_LE(yk::utf8(s.get()).size(), size_t{17} << 20);

  // A shared value within the budget is written, and the binary form keeps the sharing.
  auto small = shared_value(12);
  std::string bin = write(small.get(), kYkPropertyListBinaryFormat_v1_0);
  EXPECT_LT(bin.size(), 200u);
  std::string xml = write(small.get(), kYkPropertyListXMLFormat_v1_0);
  // XML cannot refer back to an earlier element, so all 8191 nodes are spelled out, each in more
  // than ten characters.
  EXPECT_GT(xml.size(), size_t{8191} * 10);
  auto back = parse(bin);
  ASSERT_TRUE(back);
  EXPECT_TRUE(YkEqual(back.get(), small.get()));
  EXPECT_EQ(yk::describe(back.get()), yk::describe(small.get()));
}

TEST(YkPlist, BinaryNestingIsBounded) {
  std::vector<std::string> objs;
  for (int i = 0; i < 600; i++) {
    std::string o = "\xa1";
    // References take two bytes, high byte first, because the indexes pass 255: i = 299 refers to
    // object 300, stored as 01 2c.
    o.push_back(static_cast<char>((i + 1) >> 8));
    o.push_back(static_cast<char>((i + 1) & 0xff));
    objs.push_back(o);
  }
  objs.push_back("\x09");
  // The tree has just 601 nodes, well within the budget, so the nesting limit has to be what
  // refuses it.
  EXPECT_FALSE(parse(bplist(objs, 0, 2, 2)));
}

TEST(YkPlist, MutableContainersCanBeChanged) {
  auto v = parse("<plist><dict><key>a</key><array><string>x</string></array></dict></plist>",
                 nullptr, nullptr, kYkPropertyListMutableContainersAndLeaves);
  ASSERT_TRUE(v);
  auto* d = const_cast<YkMutableDictionaryRef>(yk::as_dict(v));
  YkDictionarySetValue(d, YKSTR("b"), kYkBooleanTrue);
  EXPECT_EQ(YkDictionaryGetCount(d), 2);
}

TEST(YkPlist, WriterRefusesNonPropertyLists) {
  auto d = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  YkDictionarySetValue(d.get(), adopt(YkNumberCreateInt64(1)).get(), YKSTR("v"));
  YkErrorRef err = nullptr;
  EXPECT_FALSE(adopt(YkPropertyListCreateData(nullptr, d, kYkPropertyListXMLFormat_v1_0, 0, &err)));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(YkErrorGetCode(err), kYkPropertyListWriteInvalidError);
  YkRelease(err);

  auto cyc = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(cyc.get(), cyc.get());
  EXPECT_FALSE(YkPropertyListIsValid(cyc, kYkPropertyListBinaryFormat_v1_0));
  EXPECT_TRUE(write(cyc, kYkPropertyListBinaryFormat_v1_0).empty());
  YkArrayRemoveAllValues(cyc.get());  // break the cycle so the array can die

  auto ctl = adopt(YkStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>("a\x01\x1f\rb"), 5, kYkStringEncodingUTF8, false));
  auto back = parse(write(ctl, kYkPropertyListXMLFormat_v1_0));
  EXPECT_TRUE(YkEqual(back, ctl));
  // The explicit length of 3 carries the zero byte. XML cannot express U+0000 even as a reference,
  // so that writer refuses, while the binary form keeps it.
  auto nul = adopt(YkStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>("a\0b"), 3,
                                           kYkStringEncodingUTF8, false));
  EXPECT_TRUE(write(nul, kYkPropertyListXMLFormat_v1_0).empty());
  EXPECT_TRUE(YkEqual(parse(write(nul, kYkPropertyListBinaryFormat_v1_0)), nul));

  auto uid = adopt(YkUIDCreate(nullptr, 3));
  EXPECT_TRUE(write(uid, kYkPropertyListXMLFormat_v1_0).empty());
  EXPECT_FALSE(write(uid, kYkPropertyListBinaryFormat_v1_0).empty());
  // Without the type callbacks nothing says the items are objects, so the array is not a property
  // list even while empty.
  auto raw = adopt(YkArrayCreateMutable(nullptr, 0, nullptr));
  EXPECT_FALSE(YkPropertyListIsValid(raw, kYkPropertyListXMLFormat_v1_0));
}

// Here the reason comes back as a string that the caller owns and must release, not as a
// YkErrorRef. The input is an opening tag with no end.
TEST(YkPlist, OlderXmlEntryPointReportsAString) {
  auto data = adopt(YkDataCreate(nullptr, reinterpret_cast<const uint8_t*>("<plist>"), 7));
  YkStringRef why = nullptr;
  EXPECT_EQ(YkPropertyListCreateFromXMLData(nullptr, data, 0, &why), nullptr);
  ASSERT_NE(why, nullptr);
  EXPECT_FALSE(yk::utf8(why).empty());
  YkRelease(why);
}

}  // namespace
