#include "services/trampoline/spawn_extensions.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace orv::trampoline {
namespace {

// The label comes from the command line: whatever it holds, the cgroup is one plain name
// inside the trampoline's own cgroup.
TEST(SpawnExtensions, CgroupNameIsOnePlainComponent) {
  struct Row {
    const char* label;
    const char* name;
  };
  const Row rows[] = {
      {"com.example.job", "relq.com.example.job.42"},
      {"../../escape", "relq..._.._escape.42"},
      {"a/b c\n", "relq.a_b_c_.42"},
      {"", "relq.job.42"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string name = cgroup_name_for(r.label, 42);
    EXPECT_EQ(name, r.name);
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

TEST(SpawnExtensions, QosRowsGrowLessUrgentTowardsMaintenance) {
  EXPECT_EQ(kQosRows[1].policy, SCHED_IDLE);
  EXPECT_EQ(kQosRows[1].io_class, kIoClassIdle);
  for (int q = 2; q < 6; ++q) {
    EXPECT_GT(kQosRows[q].nice, kQosRows[q + 1].nice) << q;
    EXPECT_GT(kQosRows[q].io_level, kQosRows[q + 1].io_level) << q;
  }
}

}  // namespace
}  // namespace orv::trampoline
