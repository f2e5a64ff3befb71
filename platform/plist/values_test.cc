// Values: strings, numbers, collections, errors, formatting and descriptions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/plist/yk.h"
#include "platform/plist/yk_ref.h"

namespace yk = orv::yk;
using yk::adopt;

namespace {

// Text that is ill-formed in the named encoding must give a null ref, not a repaired string. The
// rejected inputs are a sequence cut short, an encoded surrogate, an overlong '/', and a byte
// above 0x7F passed as ASCII.
TEST(YkString, CreationValidatesEncoding) {
  EXPECT_TRUE(adopt(YkStringCreateWithCString(nullptr, "caf\xC3\xA9", kYkStringEncodingUTF8)));
  EXPECT_FALSE(adopt(YkStringCreateWithCString(nullptr, "bad\xC3", kYkStringEncodingUTF8)));
  EXPECT_FALSE(adopt(YkStringCreateWithCString(nullptr, "\xED\xA0\x80", kYkStringEncodingUTF8)));
  EXPECT_FALSE(adopt(YkStringCreateWithCString(nullptr, "\xC0\xAF", kYkStringEncodingUTF8)));
  EXPECT_FALSE(adopt(YkStringCreateWithCString(nullptr, "\x80", kYkStringEncodingASCII)));
  // A Latin-1 byte is its own code point, so E9 is U+00E9 and reads back as the two UTF-8 bytes C3
  // A9.
  auto latin = adopt(YkStringCreateWithCString(nullptr, "\xE9", kYkStringEncodingLatin1));
  EXPECT_EQ(yk::utf8(latin), "\xC3\xA9");
  // Read big-endian these are D800 and 0041: a high surrogate with no low one after it.
  const uint8_t lone[] = {0xD8, 0x00, 0x00, 0x41};
  EXPECT_FALSE(adopt(YkStringCreateWithBytes(nullptr, lone, 4, kYkStringEncodingUTF16BE, false)));
  // FF FE marks little-endian data. With the last argument true the mark overrides the UTF16BE
  // passed in, and it does not appear in the resulting text.
  const uint8_t bom[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
  auto hi = adopt(YkStringCreateWithBytes(nullptr, bom, 6, kYkStringEncodingUTF16BE, true));
  EXPECT_EQ(yk::utf8(hi), "hi");
}

TEST(YkString, LengthCountsUtf16Units) {
  // e-acute (1 unit), U+1F600 (2 units), 'x'
  auto s = yk::str("\xC3\xA9\xF0\x9F\x98\x80x");
  EXPECT_EQ(YkStringGetLength(s), 4);
  // Ranges count UTF-16 units as well: unit 0 is the e-acute, units 1 and 2 are the emoji's pair,
  // and unit 3 is 'x'.
  auto sub = adopt(YkStringCreateWithSubstring(nullptr, s, YkRangeMake(1, 2)));
  EXPECT_EQ(yk::utf8(sub), "\xF0\x9F\x98\x80");
  EXPECT_FALSE(adopt(YkStringCreateWithSubstring(nullptr, s, YkRangeMake(2, 1))));  // splits pair
  // 3 + 2 runs past the length of 4; the range is refused, not clamped to the final 'x'.
  EXPECT_FALSE(adopt(YkStringCreateWithSubstring(nullptr, s, YkRangeMake(3, 2))));
}

// The size must include the terminator, so "abc" needs 4 bytes. With 3 the call fails and leaves
// an empty string instead of a truncated "ab", so a caller that ignores the result still reads
// terminated text.
TEST(YkString, GetCStringRespectsBufferAndEncoding) {
  auto s = yk::str("abc");
  char buf[4];
  EXPECT_TRUE(YkStringGetCString(s, buf, 4, kYkStringEncodingUTF8));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(YkStringGetCString(s, buf, 3, kYkStringEncodingUTF8));
  EXPECT_STREQ(buf, "");
  auto e = yk::str("\xC3\xA9");
  // U+00E9 has no ASCII form, so the call fails although the buffer is big enough; Latin-1 holds
  // it in one byte.
  EXPECT_FALSE(YkStringGetCString(e, buf, 4, kYkStringEncodingASCII));
  EXPECT_TRUE(YkStringGetCString(e, buf, 4, kYkStringEncodingLatin1));
  EXPECT_EQ(buf[0], '\xE9');
  EXPECT_EQ(YkStringGetCStringPtr(e, kYkStringEncodingASCII), nullptr);
  EXPECT_STREQ(YkStringGetCStringPtr(e, kYkStringEncodingUTF8), "\xC3\xA9");
}

// Equal literals must give the same pointer. The two releases have no matching retain: they would
// destroy an ordinary object, but must leave a constant usable.
TEST(YkString, ConstantsAreInternedAndImmortal) {
  YkStringRef a = YKSTR("key");
  EXPECT_EQ(a, YKSTR("key"));
  YkRelease(a);
  YkRelease(a);
  EXPECT_EQ(yk::utf8(a), "key");
}

TEST(YkString, SearchCompareAndNumbers) {
  auto s = yk::str("a;b;;c");
  // Two adjacent separators enclose an empty piece, here at index 2. Keeping it is what lets the
  // join below restore the same structure with another separator.
  auto parts = adopt(YkStringCreateArrayBySeparatingStrings(nullptr, s, YKSTR(";")));
  ASSERT_EQ(YkArrayGetCount(parts), 4);
  EXPECT_EQ(yk::utf8(YkArrayGetValueAtIndex(parts, 2)), "");
  auto joined = adopt(YkStringCreateByCombiningStrings(nullptr, parts, YKSTR("/")));
  EXPECT_EQ(yk::utf8(joined), "a/b//c");
  // The separators sit at 1, 3 and 4, so a forward search answers 1 and a backward search 4.
  EXPECT_EQ(YkStringFind(s, YKSTR(";"), 0).location, 1);
  EXPECT_EQ(YkStringFind(s, YKSTR(";"), kYkCompareBackwards).location, 4);
  EXPECT_EQ(YkStringFind(s, YKSTR("z"), 0).location, kYkNotFound);
  EXPECT_EQ(YkStringCompare(YKSTR("ABC"), YKSTR("abc"), kYkCompareCaseInsensitive),
            kYkCompareEqualTo);
  // Numeric comparison takes the digits as 9 and 10. Without the flag '9' is compared with '1',
  // which reverses the order.
  EXPECT_EQ(YkStringCompare(YKSTR("f9"), YKSTR("f10"), kYkCompareNumerically), kYkCompareLessThan);
  EXPECT_EQ(YkStringCompare(YKSTR("f9"), YKSTR("f10"), 0), kYkCompareGreaterThan);
  // Parsing skips leading spaces, accepts a sign and stops at the first other character. Text
  // without digits gives 0, and values beyond 32 bits clamp to the nearest limit instead of
  // wrapping.
  struct {
    const char* text;
    int32_t want;
  } cases[] = {{"42", 42},
               {"  -7x", -7},
               {"", 0},
               {"abc", 0},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN},
               {"+5", 5}};
  for (auto& c : cases) EXPECT_EQ(YkStringGetIntValue(yk::str(c.text)), c.want) << c.text;
  EXPECT_EQ(YkStringGetLongLongValue(yk::str("1700000000123")), 1700000000123LL);
}

// YkNumberGetValue returns true only for an exact conversion, but the checks below show that it
// can store a value on false too. Callers must therefore test the result, not the output variable.
TEST(YkNumber, ConversionsReportLoss) {
  auto big = adopt(YkNumberCreateUInt64(UINT64_MAX));
  uint64_t u = 0;
  EXPECT_TRUE(YkNumberGetValue(big, kYkNumberUInt64Type, &u));
  EXPECT_EQ(u, UINT64_MAX);
  int64_t s = 0;
  EXPECT_FALSE(YkNumberGetValue(big, kYkNumberSInt64Type, &s));
  EXPECT_EQ(YkNumberGetType(big), kYkNumberUInt64Type);
  EXPECT_TRUE(YkNumberIsUnsignedBig(big));

  int32_t v300 = 300;
  auto n = adopt(YkNumberCreate(nullptr, kYkNumberSInt32Type, &v300));
  int8_t i8 = 0;
  // 300 does not fit in 8 bits, so the stored value is the wrapped one, 300 - 256 = 44.
  EXPECT_FALSE(YkNumberGetValue(n, kYkNumberSInt8Type, &i8));
  EXPECT_EQ(i8, static_cast<int8_t>(300));
  int16_t i16 = 0;
  EXPECT_TRUE(YkNumberGetValue(n, kYkNumberSInt16Type, &i16));
  EXPECT_EQ(i16, 300);
  double d = 0;
  EXPECT_TRUE(YkNumberGetValue(n, kYkNumberFloat64Type, &d));
  EXPECT_EQ(d, 300.0);

  auto r = adopt(YkNumberCreateDouble(2.5));
  int32_t i32 = 0;
  // The fraction is dropped, which leaves 2 and counts as loss.
  EXPECT_FALSE(YkNumberGetValue(r, kYkNumberSInt32Type, &i32));
  EXPECT_EQ(i32, 2);
  auto nan = adopt(YkNumberCreateDouble(NAN));
  // For NaN just the false result is checked, not what is stored. 1e30 below must saturate to
  // INT32_MAX, unlike the integer 300 above, which wraps.
  EXPECT_FALSE(YkNumberGetValue(nan, kYkNumberSInt32Type, &i32));
  auto huge = adopt(YkNumberCreateDouble(1e30));
  EXPECT_FALSE(YkNumberGetValue(huge, kYkNumberSInt32Type, &i32));
  EXPECT_EQ(i32, INT32_MAX);
}

// Integers and reals of the same value are equal, so they must also share a hash; otherwise a
// lookup in a set or dictionary could miss a member that YkEqual accepts.
TEST(YkNumber, EqualityAndHashAcrossIntAndReal) {
  auto i = adopt(YkNumberCreateInt64(7));
  auto r = adopt(YkNumberCreateDouble(7.0));
  auto r2 = adopt(YkNumberCreateDouble(7.5));
  EXPECT_TRUE(YkEqual(i, r));
  EXPECT_EQ(YkHash(i), YkHash(r));
  EXPECT_FALSE(YkEqual(i, r2));
  // 2^53 + 1 has no exact double and would round to 2^53. Comparing the two as doubles would call
  // them equal, so this pair demands an exact comparison.
  auto b = adopt(YkNumberCreateInt64((int64_t{1} << 53) + 1));
  auto br = adopt(YkNumberCreateDouble(static_cast<double>(int64_t{1} << 53)));
  EXPECT_FALSE(YkEqual(b, br));
  // A boolean is a type of its own and does not equal the number 1.
  EXPECT_FALSE(YkEqual(kYkBooleanTrue, adopt(YkNumberCreateInt64(1))));
}

TEST(YkCollections, RetainRulesAndRawPointers) {
  auto v = yk::str("value");
  {
    auto d = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                             &kYkTypeDictionaryValueCallBacks));
    YkDictionarySetValue(d.get(), YKSTR("k"), v);
    // One reference belongs to the local v and one to the dictionary.
    EXPECT_EQ(YkGetRetainCount(v), 2);
    YkDictionaryAddValue(d.get(), YKSTR("k"), YKSTR("other"));  // never replaces
    EXPECT_EQ(YkDictionaryGetValue(d, YKSTR("k")), v.get());
    // This key is a separate object with equal text, so the match is by value. Replacing the entry
    // gives back the dictionary's reference to v, and the count falls to 1.
    YkDictionarySetValue(d.get(), yk::str("k").get(), YKSTR("other"));  // equal key replaces
    EXPECT_EQ(YkGetRetainCount(v), 1);
    EXPECT_EQ(YkDictionaryGetCount(d), 1);
    YkDictionarySetValue(d.get(), YKSTR("z"), v);
    YkDictionarySetValue(d.get(), YKSTR("a"), v);
    // Room for all three keys, k, z and a; passing null for the values skips them.
    const void* keys[3];
    YkDictionaryGetKeysAndValues(d, keys, nullptr);
    EXPECT_EQ(yk::utf8(keys[1]), "z");  // insertion order
    // z is the middle entry, so this also checks that the later key a can still be found once the
    // entry before it is gone.
    YkDictionaryRemoveValue(d.get(), YKSTR("z"));
    EXPECT_EQ(YkDictionaryGetValue(d, YKSTR("a")), v.get());
    EXPECT_EQ(YkDictionaryGetValue(d, YKSTR("z")), nullptr);
  }
  // The entry under "a" still held v when the dictionary died, so a count of 1 proves the
  // destructor released it.
  EXPECT_EQ(YkGetRetainCount(v), 1);

  // With null value callbacks the dictionary stores bare addresses, so plain ints can serve as
  // values. Any retain or release on them would treat an int as an object. The keys are still
  // compared by value.
  static int f1, f2;
  auto raw = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks, nullptr));
  YkDictionaryAddValue(raw.get(), YKSTR("req"), &f1);
  YkDictionaryAddValue(raw.get(), YKSTR("req"), &f2);
  EXPECT_EQ(YkDictionaryGetValue(raw, YKSTR("req")), &f1);
  auto set = adopt(YkSetCreateMutable(nullptr, 0, nullptr));
  YkSetAddValue(set.get(), &f1);
  YkSetAddValue(set.get(), &f1);
  YkSetAddValue(set.get(), &f2);
  EXPECT_EQ(YkSetGetCount(set), 2);
  EXPECT_TRUE(YkSetContainsValue(set, &f2));

  // A set of values compares members by value.
  const void* nums[] = {adopt(YkNumberCreateInt64(3)).release(), YKSTR("x")};
  auto vs = adopt(YkSetCreate(nullptr, nums, 2, &kYkTypeSetCallBacks));
  YkRelease(nums[0]);
  EXPECT_TRUE(YkSetContainsValue(vs, adopt(YkNumberCreateDouble(3.0)).get()));
  EXPECT_TRUE(YkSetContainsValue(vs, yk::str("x").get()));
  // The copy must inherit comparison by value. If it compared addresses, the separately built "x"
  // would be added and the count would be 3.
  auto copy = adopt(YkSetCreateMutableCopy(nullptr, 0, vs));
  YkSetAddValue(copy.get(), yk::str("x").get());
  EXPECT_EQ(YkSetGetCount(copy), 2);
  EXPECT_TRUE(YkEqual(copy, vs));
}

TEST(YkCollections, ArrayBoundsAreChecked) {
  auto a = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(a.get(), YKSTR("x"));
  EXPECT_EQ(YkArrayGetValueAtIndex(a, 1), nullptr);
  EXPECT_EQ(YkArrayGetValueAtIndex(a, -1), nullptr);
  // Index 5 is beyond the count of 1. Only an index up to the count is accepted, so nothing is
  // stored and no gap appears.
  YkArrayInsertValueAtIndex(a.get(), 5, YKSTR("y"));  // ignored
  YkArrayInsertValueAtIndex(a.get(), 0, YKSTR("w"));
  EXPECT_EQ(YkArrayGetCount(a), 2);
  // The insert at 0 moved "x" to index 1, and it is found there through a different object with
  // equal text.
  EXPECT_EQ(YkArrayGetFirstIndexOfValue(a, YkRangeMake(0, 2), yk::str("x").get()), 1);
  YkArrayRemoveValueAtIndex(a.get(), 7);
  YkArrayRemoveValueAtIndex(a.get(), 0);
  EXPECT_EQ(yk::utf8(YkArrayGetValueAtIndex(a, 0)), "x");
}

TEST(YkCollections, SetAllMergesIntoTheDestination) {
  auto mk = [] {
    return adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  };
  auto dst = mk(), src = mk();
  YkDictionarySetValue(dst.get(), YKSTR("keep"), YKSTR("1"));
  YkDictionarySetValue(dst.get(), YKSTR("swap"), YKSTR("old"));
  YkDictionarySetValue(src.get(), YKSTR("swap"), YKSTR("new"));
  YkDictionarySetValue(src.get(), YKSTR("add"), YKSTR("2"));
  // On a shared key the source wins, so "swap" becomes "new". Keys found only in the destination
  // stay, and the source keeps its two entries.
  yk::set_all(dst.get(), src.get());
  EXPECT_EQ(YkDictionaryGetCount(dst), 3);
  EXPECT_EQ(yk::utf8(yk::get_string(dst, "keep")), "1");
  EXPECT_EQ(yk::utf8(yk::get_string(dst, "swap")), "new");
  EXPECT_EQ(yk::utf8(yk::get_string(dst, "add")), "2");
  EXPECT_EQ(YkDictionaryGetCount(src), 2);
  // A null source, the destination itself, a ref of another type and a null destination must all
  // change nothing. The cast silences the compiler, so the wrong type can only be noticed at run
  // time. The final call has no check after it: returning normally is the test.
  yk::set_all(dst.get(), nullptr);
  yk::set_all(dst.get(), dst.get());
  yk::set_all(dst.get(), reinterpret_cast<YkDictionaryRef>(YKSTR("not a dictionary")));
  EXPECT_EQ(YkDictionaryGetCount(dst), 3);
  yk::set_all(nullptr, src.get());
}

TEST(YkFormat, PrintfDirectivesAndObjects) {
  auto n = adopt(YkNumberCreateInt64(-12));
  // '*' takes its width or precision from the arguments, and widths also pad the text of "%@".
  // "%n" is printed as it stands and consumes no argument, so the 3 goes to "%d". 1.005 prints as
  // 1.00 because the nearest double lies just below it. A byte that is not valid UTF-8 comes out
  // as U+FFFD.
  struct {
    std::string got, want;
  } cases[] = {
      {yk::format("%@ = %@", YKSTR("name"), n.get()), "name = -12"},
      {yk::format("%d|%5s|%-3d|%.2f|%x|%lld|%zu", 4, "ab", 7, 1.005, 255, -5LL, size_t{9}),
       "4|   ab|7  |1.00|ff|-5|9"},
      {yk::format("%*d|%.*s", 4, 2, 3, "abcdef"), "   2|abc"},
      {yk::format("%@", nullptr), "(null)"},
      {yk::format("%5@|%-5@|", YKSTR("ab"), YKSTR("cd")), "   ab|cd   |"},
      {yk::format("100%% %n%d", 3), "100% %n3"},
      {yk::format("%s", "bad\xFF"), "bad\xEF\xBF\xBD"},
      {yk::format("%@", kYkBooleanTrue), "true"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Here the format is itself a string object, and "%s" takes a C string while "%@" takes a ref.
  auto s = adopt(YkStringCreateWithFormat(nullptr, nullptr, YKSTR("%s: unable to convert '%@'"),
                                          "fn", YKSTR("v")));
  EXPECT_EQ(yk::utf8(s), "fn: unable to convert 'v'");
}

TEST(YkDescription, ContainersDataAndDates) {
  auto d = adopt(YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                           &kYkTypeDictionaryValueCallBacks));
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  // The temporary ref drops its reference at the end of the statement; the one the dictionary
  // retained keeps the data alive.
  YkDictionarySetValue(d.get(), YKSTR("b"), adopt(YkDataCreate(nullptr, bytes, 5)).get());
  auto arr = adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
  YkArrayAppendValue(arr.get(), YKSTR("two words"));
  YkArrayAppendValue(arr.get(), adopt(YkNumberCreateDouble(1)).get());
  YkDictionarySetValue(d.get(), YKSTR("a"), arr.get());
  YkDictionarySetValue(d.get(), YKSTR("c"), adopt(YkDateCreate(nullptr, 0)).get());
  // Keys go in as b, a, c but print sorted, which keeps the text independent of insertion order.
  // Strings containing a space are quoted, a real keeps its ".0", data is grouped by four bytes,
  // and time 0 is the start of 2001 in UTC.
  EXPECT_EQ(yk::describe(d),
            "{\n    a = (\n        \"two words\",\n        1.0\n    );\n    b = <deadbeef 01>;\n"
            "    c = 2001-01-01 00:00:00 +0000;\n}");
}

TEST(YkError, DescriptionUnderlyingAndReason) {
  auto inner = adopt(YkErrorCreate(nullptr, kYkErrorDomainPOSIX, 2, nullptr));
  auto desc = adopt(YkStringCreateWithCFormat("%s: failed", "fn"));
  // Keys and values are parallel arrays, matched by index, and the final argument 3 is their
  // common length.
  const void* keys[] = {kYkErrorDescriptionKey, kYkErrorUnderlyingErrorKey,
                        kYkErrorLocalizedFailureReasonKey};
  const void* vals[] = {desc.get(), inner.get(), YKSTR("disk full")};
  auto e = adopt(YkErrorCreateWithUserInfoKeysAndValues(nullptr, YKSTR("TolvarErrorDomain"), 7,
                                                        keys, vals, 3));
  EXPECT_EQ(YkErrorGetCode(e), 7);
  EXPECT_EQ(yk::utf8(YkErrorGetDomain(e)), "TolvarErrorDomain");
  EXPECT_EQ(yk::utf8(adopt(YkErrorCopyDescription(e))), "fn: failed");
  EXPECT_EQ(yk::utf8(adopt(YkErrorCopyFailureReason(e))), "disk full");
  // With no user info the description is generated from the domain and code, whereas e returned
  // the description stored in it.
  EXPECT_EQ(yk::utf8(adopt(YkErrorCopyDescription(inner))),
            "The operation couldn't be completed. (YkPOSIXErrorDomain error 2.)");
  auto ui = adopt(YkErrorCopyUserInfo(e));
  // Pointer equality shows that the user info holds the inner error itself, not a copy.
  EXPECT_EQ(YkDictionaryGetValue(ui, kYkErrorUnderlyingErrorKey), inner.get());
  std::string text = yk::describe(e);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves
  // whatever follows it open.
  EXPECT_EQ(text.rfind("Error Domain=TolvarErrorDomain Code=7 \"fn: failed\"", 0), 0u) << text;
}

}  // namespace
