// One updating progress line for long work, shown only on a terminal.
//
// A Progress names its work ("writing", "checking objects") and, when known, the total in
// bytes or in objects. update() and add() redraw the line on the stream (standard error by
// default) at most five times a second: done count, total and percentage, rate, and the time
// left when a total is known. finish() (also run by the destructor) erases the line. When the
// stream is not a terminal nothing is ever written, so logs and pipes stay clean.
//
// The rate and the time left are the host's wall-clock time: they are shown to a person,
// never used to wait for anything.
//
// Other output to the same terminal calls progress_clear() first: it erases the line of the
// Progress shown last (if it is drawn), and that line comes back on its next update. One
// line is shown at a time. progress_clear may be called from any thread; one Progress is
// updated by one thread.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>

namespace orv {

// kSteps counts the steps of a run (its phases): done and total only, no rate or time left.
enum class ProgressUnit { kBytes, kObjects, kSteps };

// The text of one progress line (without the carriage return), for done out of total
// (0 when unknown) after elapsed seconds. Bytes are shown in KiB, MiB or GiB.
std::string progress_line(const char* what, uint64_t done, uint64_t total, ProgressUnit unit,
                          double elapsed_seconds);

// Erases the progress line on the terminal, if one is drawn, before other output.
void progress_clear();

class Progress {
 public:
  Progress(const char* what, uint64_t total, ProgressUnit unit, FILE* out = stderr);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool active() const { return active_; }
  void set_total(uint64_t total) { total_ = total; }
  void update(uint64_t done);
  void add(uint64_t n) { update(done_ + n); }
  void finish();

 private:
  friend void progress_clear();
  void draw();
  void erase();  // finish() with the lock held

  std::string what_;
  uint64_t total_;
  uint64_t done_ = 0;
  ProgressUnit unit_;
  FILE* out_;
  bool active_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace orv
