/*
 * Checks the text of the progress line from given numbers, then the drawing against two kinds of
 * stream. A temporary file must receive nothing, while a pseudo-terminal is read back through its
 * master side and compared with the control sequences. Each Progress is destroyed before its
 * stream is closed, because its destructor may still have a line to erase.
 */
#include "platform/base/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Progress, LineShowsDoneTotalRateAndTimeLeft) {
  struct Row {
    uint64_t done, total;
    orv::ProgressUnit unit;
    double elapsed;
    const char* want;
  };
  // Row by row: 512 MiB in 4 s is 128 MiB/s, so the other 512 MiB need 4 s; total 0 drops the
  // percentage and the time; 0 s elapsed gives no rate; a finished run has no time left; 7200
  // objects at 1 per second read 120:00, with no hours field.
  const Row rows[] = {
      {512u << 20, 1u << 30, orv::ProgressUnit::kBytes, 4.0,
       "writing: 512.0 MiB of 1.0 GiB (50%), 128.0 MiB/s, 0:04 left"},
      {300, 0, orv::ProgressUnit::kObjects, 3.0, "writing: 300, 100 objects/s"},
      {0, 1000, orv::ProgressUnit::kObjects, 0.0, "writing: 0 of 1000 (0%)"},
      {1000, 1000, orv::ProgressUnit::kObjects, 10.0,
       "writing: 1000 of 1000 (100%), 100 objects/s"},
      {10, 7210, orv::ProgressUnit::kObjects, 10.0,
       "writing: 10 of 7210 (0%), 1 objects/s, 120:00 left"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(orv::progress_line("writing", r.done, r.total, r.unit, r.elapsed), r.want);
  }
}

TEST(Progress, NothingWhenNotATerminal) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  {
    orv::Progress p("copying", 100, orv::ProgressUnit::kObjects, f);
    EXPECT_FALSE(p.active());
    for (int i = 0; i <= 100; ++i) p.update(i);
  }
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
}

// What `write` (given a stream on a fresh pseudo-terminal) puts on the terminal.
template <typename Fn>
std::string on_terminal(Fn write) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "(no pty)";
  FILE* out = fdopen(slave, "w");
  if (out == nullptr) return "(no stream)";
  // Nothing reads the master until write returns, so its output must fit the terminal's buffer.
  // Closing the stream then lets the read loop end.
  write(out);
  fclose(out);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(master);
  return got;
}

TEST(Progress, OneUpdatingLineOnATerminalErasedAtTheEnd) {
  const std::string got = on_terminal([](FILE* out) {
    orv::Progress p("copying", 10, orv::ProgressUnit::kObjects, out);
    EXPECT_TRUE(p.active());
    p.update(1);
    // Comes inside the fifth of a second between redraws, yet its line must still appear.
    p.update(10);
  });
  EXPECT_NE(got.find("\rcopying: 1 of 10 (10%)"), std::string::npos) << got;
  EXPECT_NE(got.find("copying: 10 of 10 (100%)"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "\r\033[K") << got;
  EXPECT_EQ(got.find('\n'), std::string::npos);
}

TEST(Progress, ClearErasesTheDrawnLineBeforeOtherOutput) {
  const std::string got = on_terminal([](FILE* out) {
    {
      orv::Progress p("checking", 0, orv::ProgressUnit::kObjects, out);
      // The later clears and the destructor must add no bytes, since the whole output is compared.
      p.update(5);
      orv::progress_clear();
      fputs("message\n", out);
      fflush(out);
      orv::progress_clear();  // nothing drawn: nothing written
    }
    orv::progress_clear();  // the Progress is gone: nothing happens
  });
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(got, "\rchecking: 5\033[K\r\033[Kmessage\r\n") << got;
}

}  // namespace
