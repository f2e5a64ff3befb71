/*
 * Draws a progress line that rewrites itself on a terminal, and erases it when other output is
 * due. update limits how often draw runs, draw formats through progress_line, and g_shown
 * remembers whose line is up so that progress_clear can remove it.
 */
#include "platform/base/progress.h"

#include <unistd.h>

#include <mutex>

namespace orv {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

// The Progress whose line was drawn last (progress_clear erases it). The lock covers it and
// every draw and erase, so that a line drawn by one thread is erased whole by another.
std::mutex g_lock;
Progress* g_shown = nullptr;

std::string amount(uint64_t n, ProgressUnit unit) {
  char buf[48];
  if (unit != ProgressUnit::kBytes) {
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
  } else if (n >= (1ull << 30)) {
    snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (1ull << 30));
  } else if (n >= (1ull << 20)) {
    // Below 1 MiB everything is in KiB: 1536 gives "1.5 KiB" and 0 gives "0.0 KiB".
    snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1ull << 20));
  } else {
    snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  }
  return buf;
}

}  // namespace

std::string progress_line(const char* what, uint64_t done, uint64_t total, ProgressUnit unit,
                          double elapsed_seconds) {
  std::string line = what;
  line += ": ";
  line += amount(done, unit);
  if (total > 0) {
    char pct[32];
    const double p = done >= total ? 100.0 : 100.0 * static_cast<double>(done) / total;
    snprintf(pct, sizeof pct, " (%.0f%%)", p);
    line += " of " + amount(total, unit) + pct;
  }
  // Needs some elapsed time and progress: done > 0 keeps the rate above zero for the division
  // below. For 512 MiB of 2 GiB after 4 s the line ends "(25%), 128.0 MiB/s, 0:12 left".
  if (elapsed_seconds > 0.05 && done > 0 && unit != ProgressUnit::kSteps) {
    const double rate = static_cast<double>(done) / elapsed_seconds;
    line += ", " + amount(static_cast<uint64_t>(rate), unit) + "/s";
    // Goes in before the two characters "/s": "50/s" becomes "50 objects/s".
    if (unit == ProgressUnit::kObjects) line.insert(line.size() - 2, " objects");
    if (total > done) {
      const uint64_t left = static_cast<uint64_t>(static_cast<double>(total - done) / rate);
      char eta[48];
      snprintf(eta, sizeof eta, ", %llu:%02llu left", static_cast<unsigned long long>(left / 60),
               static_cast<unsigned long long>(left % 60));
      line += eta;
    }
  }
  return line;
}

Progress::Progress(const char* what, uint64_t total, ProgressUnit unit, FILE* out)
    : what_(what),
      total_(total),
      unit_(unit),
      out_(out),
      active_(out != nullptr && isatty(fileno(out)) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_ - kRedrawInterval) {}

Progress::~Progress() {
  std::lock_guard<std::mutex> lock(g_lock);
  erase();
  // Without this, progress_clear would follow a pointer to a destroyed object.
  if (g_shown == this) g_shown = nullptr;
}

void progress_clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_shown) g_shown->erase();
}

void Progress::update(uint64_t done) {
  done_ = done;
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  // The constructor sets last_ one interval back, so the first update draws at once; reaching the
  // total also skips the wait.
  if (now - last_ < kRedrawInterval && !(total_ > 0 && done_ >= total_)) return;
  last_ = now;
  draw();
}

void Progress::draw() {
  std::lock_guard<std::mutex> lock(g_lock);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string line = progress_line(what_.c_str(), done_, total_, unit_, elapsed);
  // The carriage return goes back to the line's start, and the escape wipes what a longer earlier
  // line left behind.
  fprintf(out_, "\r%s\033[K", line.c_str());
  fflush(out_);
  drawn_ = true;
  g_shown = this;
}

void Progress::finish() {
  std::lock_guard<std::mutex> lock(g_lock);
  erase();
}

// Callers hold g_lock already; taking it here would lock it twice. Repeated calls do nothing,
// since drawn_ is cleared.
void Progress::erase() {
  if (!active_ || !drawn_) return;
  fputs("\r\033[K", out_);
  fflush(out_);
  drawn_ = false;
}

}  // namespace orv
