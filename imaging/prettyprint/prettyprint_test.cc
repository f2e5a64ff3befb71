#include "imaging/prettyprint/prettyprint.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "platform/media/plist_build.h"

namespace {

namespace pl = orv::media::pl;
namespace yk = orv::yk;

std::string Print(YkTypeRef obj, const char* indenter = "\t") {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  QMBYkPrettyPrintToFileWithIndenter(obj, f, indenter);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(PrettyPrint, OutlineOfNestedValues) {
  auto d = pl::dict();
  pl::set_num(d.get(), "Port", 7800);
  EXPECT_EQ(Print(d.get()), "Port: 7800\n");

  auto inner = pl::array();
  YkArrayAppendValue(inner.get(), yk::str("b").get());
  auto outer = pl::array();
  YkArrayAppendValue(outer.get(), yk::str("a").get());
  YkArrayAppendValue(outer.get(), inner.get());
  EXPECT_EQ(Print(outer.get()), "0: a\n1:\n\t0: b\n");
  EXPECT_EQ(Print(outer.get(), "  "), "0: a\n1:\n  0: b\n");

  auto nested = pl::dict();
  pl::set(nested.get(), "list", outer.get());
  EXPECT_EQ(Print(nested.get()), "list:\n\t0: a\n\t1:\n\t\t0: b\n");
}

TEST(PrettyPrint, DataAsHexScalarsAndBags) {
  uint8_t bytes[] = {0x01, 0xAB};
  auto data = yk::adopt(YkDataCreate(nullptr, bytes, 2));
  auto d = pl::dict();
  pl::set(d.get(), "Digest", data.get());
  EXPECT_EQ(Print(d.get()), "Digest: 0x01AB\n");
  auto empty = yk::adopt(YkDataCreate(nullptr, bytes, 0));
  EXPECT_EQ(Print(empty.get()), "0x\n");
  EXPECT_EQ(Print(yk::str("top").get()), "top\n");
  const void* members[] = {yk::str("x").release()};
  auto set = yk::adopt(YkSetCreate(nullptr, members, 1, &kYkTypeSetCallBacks));
  YkRelease(static_cast<YkTypeRef>(members[0]));
  EXPECT_EQ(Print(set.get()), "x\n");
}

}  // namespace
