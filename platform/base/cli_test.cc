/*
 * Checks the command-line helpers by handing them made-up argument vectors and comparing the
 * returned status with the text caught on each output stream. Most tests are tables of rows: a
 * row's arguments are copied into an argv that ends in a null pointer, as main would receive it,
 * and argc leaves that null out. Capture has to start before the call under test and be collected
 * after it, since the helpers write straight to the process's standard streams.
 */
#include "platform/base/cli.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/base/version.h"

namespace {

// Runs the overload that takes the usage as text, under the fixed name "tool", and hands back both
// streams, so that a row can also show that nothing was printed.
int run(std::initializer_list<const char*> args, std::string* out, std::string* err) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = orv::cli_standard_options(static_cast<int>(args.size()), argv.data(), "tool",
                                         "usage: tool [-x] file\n");
  *out = testing::internal::GetCapturedStdout();
  *err = testing::internal::GetCapturedStderr();
  return status;
}

TEST(Cli, AnswersHelpVersionAndPassesTheRestOn) {
  struct Row {
    std::initializer_list<const char*> args;
    int status;
    std::string out;
  };
  const std::string version_line = std::string("tool (orvane) ") + ORVANE_VERSION + "\n";
  const Row rows[] = {
      {{"tool", "--help"}, 0, "usage: tool [-x] file\n"},
      {{"tool", "--version"}, 0, version_line},
      {{"tool", "--help", "extra"}, 0, "usage: tool [-x] file\n"},
      {{"tool"}, -1, ""},
      {{"tool", "-x", "--help"}, -1, ""},  // only the first argument counts
      {{"tool", "--helpx"}, -1, ""},
  };
  for (const Row& r : rows) {
    std::string out, err;
    // The label is the argument being judged, args[1]; for the row holding just "tool" the
    // comparison yields 1 and the index falls back to 0.
    EXPECT_EQ(run(r.args, &out, &err), r.status) << *(r.args.begin() + 1 - (r.args.size() < 2));
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(err, "");
  }
  EXPECT_STREQ(orv::cli_version(), ORVANE_VERSION);
}

TEST(Cli, HelpFromAFunctionWritingToStandardErrorGoesToStandardOutput) {
  char a0[] = "tool", a1[] = "--help";
  char* argv[] = {a0, a1, nullptr};
  testing::internal::CaptureStdout();
  // A lambda without captures converts to a plain function pointer, which selects the print_usage
  // overload. Its text is written to stderr, yet must turn up in the standard output capture.
  EXPECT_EQ(orv::cli_standard_options(2, argv, "tool", [] { fputs("usage: tool -q\n", stderr); }),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "usage: tool -q\n");
  fputs("", stderr);  // standard error is back where it was
}

TEST(Cli, CheckOptionsRefusesOnlyUnknownOnes) {
  struct Row {
    std::vector<const char*> args;
    const char* shorts;
    int status;
    const char* err;
  };
  // Shared by every row. Long options are matched against this list alone, so "--cancel" passes
  // even where shorts is empty.
  const char* const longs[] = {"--cancel", nullptr};
  // In the first row "-r" takes "dir" as its value and the walk stops at "file". In the second the
  // value sits inside "-rdir", so "-x" is still examined and refused. A null shorts lets "-q" and
  // "-n" through but does not excuse "--bogus".
  const Row rows[] = {
      {{"t", "-s", "-r", "dir", "file"}, "sr:", -1, ""},
      {{"t", "-rdir", "-x"}, "sr:", 64, "t: unknown option '-x'\nusage: t\n"},
      {{"t", "--cancel", "in.plist"}, "", -1, ""},
      {{"t", "--bogus"}, nullptr, 64, "t: unknown option '--bogus'\nusage: t\n"},
      {{"t", "-q", "-n"}, nullptr, -1, ""},
      {{"t", "file", "--bogus"}, "", -1, ""},  // after the first operand: an operand
      {{"t", "--", "--bogus"}, "", -1, ""},
      {{"t", "-r"}, "sr:", -1, ""},  // a missing value is the program's to report
  };
  for (const Row& r : rows) {
    std::vector<char*> argv;
    for (const char* a : r.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(orv::cli_check_options(static_cast<int>(r.args.size()), argv.data(), "t", r.shorts,
                                     longs, "usage: t\n"),
              r.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
  }
}

TEST(Cli, OptionsAnswersTheStandardOnesFirstThenChecksTheRest) {
  struct Row {
    std::vector<const char*> args;
    int status;
    const char* out;
    const char* err;
  };
  // The "-x" row expects 2, the status given in the call below, which shows that it replaces the
  // default 64 on its way through cli_options to cli_bad_usage.
  const Row rows[] = {
      {{"t", "--help"}, 0, "usage: t [-r dir]\n", ""},
      {{"t", "-r", "dir", "file"}, -1, "", ""},
      {{"t", "-x"}, 2, "", "t: unknown option '-x'\nusage: t [-r dir]\n"},
      {{"t", "--cancel"}, -1, "", ""},
  };
  const char* const longs[] = {"--cancel", nullptr};
  for (const Row& r : rows) {
    std::vector<char*> argv;
    for (const char* a : r.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(orv::cli_options(static_cast<int>(r.args.size()), argv.data(), "t", "r:", longs,
                               "usage: t [-r dir]\n", 2),
              r.status)
        << r.args[1];
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
  }
}

TEST(Cli, BadUsageGoesToStandardErrorWithTheStatus) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(orv::cli_bad_usage("usage: t\n"), 64);
  EXPECT_EQ(orv::cli_bad_usage("usage: t\n", 22), 22);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Both calls above wrote into the same capture, hence the usage twice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: t\nusage: t\n");
}

}  // namespace

TEST(Cli, TheProgramNameIsTheLastComponentOfItsPath) {
  struct Row {
    const char* argv0;
    int argc;
    const char* name;
  };
  // The last row has a usable argv[0] but an argc of 0, and the count wins: the fallback is
  // returned.
  const Row rows[] = {
      {"/usr/sbin/velkmake", 1, "velkmake"},
      {"velkattach", 1, "velkattach"},
      {"./bin/imgattach", 2, "imgattach"},
      {"", 1, "fallback"},
      {nullptr, 1, "fallback"},
      {"/usr/sbin/velkprobe", 0, "fallback"},
  };
  for (const Row& r : rows) {
    char* argv[] = {const_cast<char*>(r.argv0), nullptr};
    EXPECT_STREQ(orv::cli_program_name(r.argc, argv, "fallback"), r.name)
        << (r.argv0 ? r.argv0 : "(null)");
  }
  // A null argv must be caught before argv[0] is read, even when argc claims one argument.
  EXPECT_STREQ(orv::cli_program_name(1, nullptr, "fallback"), "fallback");
}
