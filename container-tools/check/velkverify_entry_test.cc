// The command line: options into checker_options, usage and its status, the path check, the
// mapping of a device path through the device registry, and the choice of the check path.
#include "container-tools/check/velkverify_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every test here runs inside a device directory of its own, so nothing reaches the host.
std::string g_root;
// Sets ORVANE_ROOT before the first test runs, so that orv::path resolves inside the temporary
// directory; children made by fork inherit the setting.
struct RootEnv : ::testing::Environment {
  void SetUp() override {
    char t[] = "/tmp/velkverify_entry_XXXXXX";
    g_root = mkdtemp(t);
    mkdir((g_root + "/dev").c_str(), 0755);
    setenv("ORVANE_ROOT", g_root.c_str(), 1);
  }
  void TearDown() override { system(("rm -rf '" + g_root + "'").c_str()); }
};
// The registration happens during static initialization, ahead of the test run, and the variable
// exists only to trigger it. googletest takes ownership of the environment object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RootEnv);

int g_nx_calls = 0;
checker_options g_seen;
// String copies, because velkverify_main frees container_path once the check returns; the pointer
// of that name inside g_seen dangles from then on.
std::string g_seen_container, g_seen_device;

}  // namespace

// The library path's stand-in for these tests: records what it was given.
extern "C" int check_with_nx_check(checker_options* opts) {
  g_nx_calls++;
  g_seen = *opts;
  g_seen_container = opts->container_path;
  g_seen_device = opts->device_path;
  return 0;
}

namespace {

// The arguments stay alive after the call: the record points into them.
std::vector<std::string> g_args;
// Builds an argv as a program would get it: "velkverify" first and a null pointer last, which is
// not counted in argc. The pointers are collected only after the insertion, since inserting moves
// the strings.
int Parse(std::vector<std::string> args, checker_options* o) {
  g_args = std::move(args);
  g_args.insert(g_args.begin(), "velkverify");
  std::vector<char*> argv;
  for (auto& a : g_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return velkverify_parse_args(static_cast<int>(g_args.size()), argv.data(), o);
}

TEST(VelkverifyArgs, OptionsFillTheRecord) {
  struct Row {
    std::vector<std::string> args;
    int debug, answer, style, quick, ro, nx, strict;
  } rows[] = {
      {{"dev"}, 0, 0, 1, 0, 0, 1, 0},
      {{"-fdn", "dev"}, 1, 1, 1, 0, 1, 1, 0},
      {{"-fdy", "dev"}, 1, 2, 1, 0, 0, 1, 0},
      {{"-p", "dev"}, 0, 2, 1, 1, 0, 1, 0},
      {{"-q", "dev"}, 0, 1, 1, 1, 1, 1, 0},
      {{"-n", "-y", "dev"}, 0, 2, 1, 0, 0, 1, 0},
      {{"-y", "-q", "dev"}, 0, 1, 1, 1, 1, 1, 0},
      {{"-g", "dev"}, 0, 0, 2, 0, 0, 1, 0},
      {{"-gx", "dev"}, 0, 0, 3, 0, 0, 1, 0},
      {{"--outputxml", "--no", "--debug", "dev"}, 1, 1, 3, 0, 1, 1, 0},
      {{"--newfsck", "dev"}, 0, 0, 1, 0, 0, 0, 0},
      {{"--newfsck", "--nxcheck", "dev"}, 0, 0, 1, 0, 0, 1, 0},
      {{"-Z", "--preen", "dev"}, 0, 2, 1, 1, 0, 1, 1},
  };
  for (const Row& r : rows) {
    // The parser leaves both globals as it finds them, so without this reset the --newfsck row
    // would leak its 0 into a later row.
    use_nx_check = 1;
    strict_exit = 0;
    checker_options o;
    ASSERT_EQ(Parse(r.args, &o), 0) << r.args[0];
    EXPECT_EQ(o.debug, r.debug) << r.args[0];
    EXPECT_EQ(o.answer_mode, r.answer) << r.args[0];
    EXPECT_EQ(o.output_style, r.style) << r.args[0];
    EXPECT_EQ(o.quick, r.quick) << r.args[0];
    EXPECT_EQ(o.read_only, r.ro) << r.args[0];
    EXPECT_EQ(use_nx_check, r.nx) << r.args[0];
    EXPECT_EQ(strict_exit, r.strict) << r.args[0];
    EXPECT_STREQ(o.device_path, "dev");
    // Parsing only zero-fills this field; the mapping in velkverify_main is what sets it.
    EXPECT_EQ(o.container_path, nullptr);
  }
  use_nx_check = 1;
  strict_exit = 0;
}

// Covers both ways to fail: an operand count other than one (none, two, or only "-n") and an
// option getopt_long rejects, short or long. For the empty list argc is 1 and optind is 1, so the
// count is 0.
TEST(VelkverifyArgs, BadUsageGivesStatusOne) {
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"a", "b"}, {"-k", "dev"}, {"--bogus", "dev"}, {"-n"}}) {
    checker_options o;
    EXPECT_EQ(Parse(args, &o), 1);
  }
}

// Runs the whole entry in a child with standard error captured.
int RunMain(std::vector<std::string> args, std::string* err) {
  std::string errpath = g_root + "/stderr";
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 itself is redirected, so messages are captured whether they come through stdio
    // or a direct write.
    dup2(fd, 2);
    close(fd);
    args.insert(args.begin(), "velkverify");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child counts its own run only, whatever the parent's counter held at the fork.
    g_nx_calls = 0;
    int st = velkverify_main(static_cast<int>(args.size()), argv.data());
    // Report which path ran through the status: +100 when the library path ran.
    _exit(st + (g_nx_calls ? 100 : 0));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::ifstream f(errpath);
  std::stringstream ss;
  ss << f.rdbuf();
  *err = ss.str();
  // A child killed by a signal gives -1, which no expected status equals.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(VelkverifyMain, UsageTextAndStatus) {
  std::string err;
  // With no arguments at all the run ends in the parser, before any path is looked at. The
  // expected text holds the short usage only, not the lines --help adds.
  EXPECT_EQ(RunMain({}, &err), 1);
  EXPECT_EQ(err,
            "usage: velkverify [options] <device_path>\n"
            "       -f            (IGNORED) force checking if volume was unmounted cleanly\n"
            "       -q            quick check if the superblock and checkpoint superblock are "
            "valid.\n"
            "       -y            always repair (answer \"yes\" to questions)\n"
            "       -n            verify only (answer \"no\" to questions)\n");
}

TEST(VelkverifyMain, MissingPathGivesStatusOne) {
  std::string err;
  // Neither the node nor a registry file exists under the test root here, so both halves of the
  // path check fail. The message must name the path as given, without the test root in front.
  EXPECT_EQ(RunMain({"-n", "/dev/disk7"}, &err), 1);
  EXPECT_EQ(err, "error: unable to access /dev/disk7: No such file or directory\n");
}

TEST(VelkverifyMain, PathChoice) {
  std::string img = "/img";
  // The entry is given "/img" and finds this file because orv::path places it under the test root.
  // One byte is enough for the access check but is no container, so rows that reach the checker's
  // own driver end with 8.
  std::ofstream(g_root + img) << "x";
  struct Row {
    std::vector<std::string> args;
    int status;  // +100: the library path ran
  } rows[] = {
      {{"-fdn", img}, 100},          {{"-fdy", img}, 100},          {{"-n", img}, 100},
      {{"--nxcheck", img}, 100},     {{"-q", "--nxcheck", img}, 8}, {{"-p", img}, 8},
      {{"--newfsck", "-n", img}, 8},
  };
  for (const Row& r : rows) {
    std::string err;
    EXPECT_EQ(RunMain(r.args, &err), r.status) << r.args[0];
  }
  std::string err;
  // Pins the order of the messages: the -f warning comes from parsing, the disk name warning from
  // the mapping that follows it. The run itself goes on with the path as given.
  RunMain({"-fdn", img}, &err);
  EXPECT_EQ(err,
            "warning: option -f is not implemented, ignoring\n"
            "warning: /img: not a valid disk name/path\n");
}

// The registry of these tests: a disk holding a container with one volume, and a disk
// entry without a BSD name.
void WriteRegistry() {
  // The last entry has an integer under "BSD Name" where the others have a string, so the lookup
  // has to get past a value of the wrong type without failing.
  std::ofstream(g_root + "/registry.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>entries</key><array>
 <dict><key>class</key><string>RgMedia</string><key>name</key><string>disk2</string>
  <key>properties</key><dict><key>BSD Name</key><string>disk2</string></dict>
  <key>children</key><array>
   <dict><key>class</key><string>TavixVELKContainer</string>
    <key>children</key><array>
     <dict><key>class</key><string>TavixVELKVolume</string><key>location</key><string>1</string>
      <key>properties</key><dict><key>BSD Name</key><string>disk2s1</string></dict></dict>
     <dict><key>class</key><string>TavixVELKVolume</string><key>location</key><string>3</string>
      <key>properties</key><dict><key>BSD Name</key><string>disk2s3</string></dict></dict>
    </array></dict>
  </array></dict>
 <dict><key>class</key><string>RgMedia</string><key>name</key><string>odd</string>
  <key>properties</key><dict><key>RgBSDName</key><string>x</string>
   <key>BSD Name</key><integer>5</integer></dict></dict>
</array></dict></plist>
)";
}

// A volume path maps to the raw device of the disk above it with a zero-based volume index:
// disk2s3, at location 3, gives 2. A disk path gives the raw node and -1, with or without "/dev/"
// and the leading r. A path the registry does not hold gives null and -1.
TEST(ContainerDevicePath, RegistryMapping) {
  WriteRegistry();
  struct Row {
    const char* path;
    const char* want;
    int index;
  } rows[] = {
      {"/dev/rdisk2s1", "/dev/rdisk2", 0}, {"/dev/disk2s3", "/dev/rdisk2", 2},
      {"disk2", "/dev/rdisk2", -1},        {"/dev/rdisk2", "/dev/rdisk2", -1},
      {"/dev/disk9", nullptr, -1},         {"/tmp/img", nullptr, -1},
      {"/dev/rfoo", nullptr, -1},
  };
  for (const Row& r : rows) {
    // 77 is a value the mapping never yields in these rows, so the index check also proves that it
    // is written when the result is null.
    int32_t index = 77;
    char* got = container_device_path(r.path, &index);
    if (r.want == nullptr) {
      EXPECT_EQ(got, nullptr) << r.path;
    } else {
      ASSERT_NE(got, nullptr) << r.path;
      EXPECT_STREQ(got, r.want);
    }
    EXPECT_EQ(index, r.index) << r.path;
    free(got);
  }
  // Removed so that a later test does not find these disks known.
  unlink((g_root + "/registry.plist").c_str());
}

TEST(VelkverifyMain, VolumeNodeResolvesToItsContainer) {
  WriteRegistry();
  // The registry alone would satisfy the path check; this file makes the node exist as well.
  std::ofstream(g_root + "/dev/rdisk2s1") << "x";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    std::string a0 = "velkverify", a1 = "-n", a2 = "/dev/rdisk2s1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    velkverify_main(3, argv);
    bool ok = g_nx_calls == 1 && g_seen_container == "/dev/rdisk2" && g_seen.volume_index == 0 &&
              g_seen_device == "/dev/rdisk2s1";
    _exit(ok ? 0 : 3);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  unlink((g_root + "/registry.plist").c_str());
}

}  // namespace
