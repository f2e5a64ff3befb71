#include "hardware/buttons/profiler_config.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  bool ok;
  std::vector<ProfilerComponent> records;
  std::string out, err;
};

Parsed parse(const std::string& arg) {
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.ok = parse_profiler_config(arg, &p.records);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(ProfilerGrammar, Records) {
  struct Case {
    const char* arg;
    size_t count;
    uint32_t profiler, component, action, reports;
  };
  const Case cases[] = {
      {"sensor:accel,gyro", 2, 2, 0, 0, 0xFFFF},
      {"sensor:accel:raw,data", 1, 2, 0, 0, 0x6},
      {"sensor:accel:lat,0x100", 1, 2, 0, 0, 0x101},
      {"sensor:accel:stop", 1, 2, 0, 1, 0},
      {"trace:5", 1, 1, 5, 0, 0xFFFFFFFF},
      {"gloam:gloam", 1, 3, 0, 0, 0x1},
      {"gloam:stop", 1, 3, 0, 2, 0x1},
      {"exec:stop", 1, 0, 0, 2, 0xFFFFFFFF},
      {"exec:command:command:svc1,svc2", 1, 0, 3, 0, 0x1F},
      {"uart:uart2:actions,raw", 1, 6, 2, 0, 0x5},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.arg);
    ASSERT_TRUE(p.ok) << c.arg << p.err;
    ASSERT_EQ(p.records.size(), c.count) << c.arg;
    const ProfilerComponent& r = p.records[0];
    EXPECT_EQ(r.profiler, c.profiler) << c.arg;
    EXPECT_EQ(r.component, c.component) << c.arg;
    EXPECT_EQ(r.action, c.action) << c.arg;
    EXPECT_EQ(r.reports, c.reports) << c.arg;
    EXPECT_EQ(p.err, "") << c.arg;
  }
  Parsed two = parse("sensor:accel,gyro");
  EXPECT_EQ(two.records[1].component, 1u);
  EXPECT_EQ(two.out,
            "    profiler sensors    is enabled [component=accel, reports=ffff]\n"
            "    profiler sensors    is enabled [component=gyro, reports=ffff]\n");
  Parsed fn = parse("exec:function:worker");
  ASSERT_TRUE(fn.ok);
  EXPECT_EQ(fn.records[0].component, 1u);
  EXPECT_STREQ(fn.records[0].thread, "worker");
  Parsed svc = parse("exec:command:command:svc1,svc2");
  EXPECT_EQ(memcmp(svc.records[0].services[0], "svc1", 4), 0);
  EXPECT_EQ(memcmp(svc.records[0].services[1], "svc2", 4), 0);
  EXPECT_EQ(svc.records[0].services[2][0], 0);
}

TEST(ProfilerGrammar, Refusals) {
  struct Case {
    const char* arg;
    const char* check;  // nullptr: refused without a report
  };
  const Case cases[] = {
      {"sensor", nullptr},
      {"a:b:c:d:e", nullptr},
      {"bogus:accel", "Check failed: false "},
      {"exec:function,thread", "Check failed: components.size() == 1 "},
      {"uart:9", "Check failed: enable_num_components "},
      {"sensor:nosuch", "Check failed: enable_num_components "},
      {"exec:command:all:a,b,c,d,e,f,g,h,i",
       "Check failed: service_i < (sizeof(config.services) / sizeof(config.services[0])) "},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.arg);
    EXPECT_FALSE(p.ok) << c.arg;
    EXPECT_TRUE(p.records.empty()) << c.arg;
    if (c.check)
      EXPECT_NE(p.err.find(c.check), std::string::npos) << c.arg << ": " << p.err;
    else
      EXPECT_EQ(p.err, "") << c.arg;
  }
}

TEST(ProfilerGrammarDeathTest, BadNumbersEndTheProcess) {
  std::vector<ProfilerComponent> records;
  EXPECT_DEATH(parse_profiler_config("trace:12x", &records), "");
  EXPECT_DEATH(parse_profiler_config("sensor:accel:zz", &records), "");
}

}  // namespace
