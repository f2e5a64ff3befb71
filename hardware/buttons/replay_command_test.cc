#include "hardware/buttons/replay_command.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

using Groups = std::map<std::string, std::vector<std::unique_ptr<VirtualEvent>>>;

TEST(SampleFile, GroupsPayloadsAndTemperature) {
  Groups g;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(read_sample_text(
      "pressure,sampleid=7,temperature=-150,p=0x1000\n"
      "accel,sampleid=1,temperature=2500,x=1,y=2,z=3\n"
      "\n# note,a=1\n lead,a=1\nmystery,a=2\naccel,sampleid=2,temperature=0,x=-1,y=0,z=0,shake=0\n",
      &g));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Unknown event tag mystery\n");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g.begin()->first, "accel");
  ASSERT_EQ(g["accel"].size(), 2u);
  const std::vector<uint8_t> a = g["accel"][0]->payload();
  const std::vector<uint8_t> want = {24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x19, 0,
                                     1,  0, 0, 0, 2, 0, 0, 0, 3, 0, 0,    0};
  EXPECT_EQ(a, want);
  const std::vector<uint8_t> p = g["pressure"][0]->payload();
  ASSERT_EQ(p.size(), 16u);
  int32_t t;
  memcpy(&t, p.data() + 8, 4);
  EXPECT_EQ(t, (-150 * 65536) / 100);
}

TEST(SampleFile, FieldWithoutEqualsLoadsNothing) {
  Groups g;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      read_sample_text("accel,sampleid=1,temperature=1,x=1,y=1,z=1\n# a comment, with text\n", &g));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Check failed: pair.size() == 2 "),
            std::string::npos);
  EXPECT_TRUE(g.empty());
}

TEST(SampleFile, ManyFieldsStayBounded) {
  std::string line = "#c";
  for (int i = 0; i < 1000000; ++i) line += ",k=1";
  Groups g;
  EXPECT_TRUE(read_sample_text(line + "\n", &g));
  EXPECT_TRUE(g.empty());
}

TEST(SampleFileDeathTest, MissingKeyAndShakeAbort) {
  Groups g;
  EXPECT_DEATH(read_sample_text("accel,sampleid=1,x=1,y=1,z=1\n", &g), "");
  EXPECT_DEATH(read_sample_text("gyro,sampleid=1,temperature=1,x=1,y=1,z=1,shake=1\n", &g), "");
  EXPECT_DEATH(read_sample_text("pressure,sampleid=1,temperature=1,p=zz\n", &g), "");
}

}  // namespace
