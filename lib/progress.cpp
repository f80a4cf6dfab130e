#include "lib/progress.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "lib/diag.h"
#include "util/human.h"

bool progress_running = false;
bool progress_drawn = false;
std::uintmax_t progress_files = 0;

namespace {

constexpr long REDRAW_NS = 100'000'000;  // ten drawings a second at most

struct timespec begun;
struct timespec last_drawn;
std::size_t drawn_width = 0;  // columns of the line now on the screen
int tty_fd_checked = -1;      // the descriptor whose terminal test is cached
bool tty_fd_is_tty = false;
bool on_terminal = false;     // standard error is a terminal
std::atomic<std::uintmax_t> estimate{0};

struct timespec now() {
  struct timespec t;
  // The coarse clock is read without a system call and is fine enough for
  // ten drawings a second.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t;
}

long long ns_between(const struct timespec &a, const struct timespec &b) {
  return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec);
}

std::string duration_text(double seconds) {
  // Never negative; rounded by hand, which keeps libm out of the program.
  long long s = seconds < 9e18 ? static_cast<long long>(seconds + 0.5) : 9'000'000'000'000'000'000LL;
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

void draw(const std::string &text) {
  std::string line = "\r" + text;
  // Blank what is left of a longer line drawn before.
  if (text.size() < drawn_width) line.append(drawn_width - text.size(), ' ');
  std::fflush(stderr);
  write_all(STDERR_FILENO, line.data(), line.size());
  drawn_width = text.size();
  progress_drawn = true;
}

std::string files_text(std::uintmax_t files) {
  return std::to_string(files) + (files == 1 ? " file" : " files");
}

}  // namespace

void progress_set_estimate(std::uintmax_t bytes) { estimate.store(bytes, std::memory_order_relaxed); }

std::uintmax_t progress_estimate() { return estimate.load(std::memory_order_relaxed); }

std::string progress_text(std::uintmax_t done, std::uintmax_t total, double seconds,
                          std::uintmax_t files) {
  std::string text = human_readable(static_cast<long double>(done));
  if (total > 0) {
    // A total that turns out too small (a growing file) is not believed.
    if (done > total) total = done;
    char pct[16];
    std::snprintf(pct, sizeof pct, " (%d%%)", static_cast<int>(done * 100.0 / total));
    text += " / " + human_readable(static_cast<long double>(total)) + pct;
  }
  text += ", " + files_text(files) + ", " + duration_text(seconds) + " elapsed";
  if (seconds >= 0.5 && done > 0) {
    double rate = done / seconds;
    text += ", " + human_readable(rate) + "/s";
    if (total > 0) text += ", " + duration_text((total - done) / rate) + " left";
  }
  return text;
}

std::string progress_summary(std::uintmax_t done, double seconds, std::uintmax_t files) {
  std::string text = human_readable(static_cast<long double>(done)) + ", " + files_text(files) +
                     " in " + duration_text(seconds);
  // A rate over a blink of time says nothing.
  if (seconds >= 0.5) text += ", " + human_readable(done / seconds) + "/s";
  return text;
}

void progress_begin(bool always) {
  on_terminal = isatty(STDERR_FILENO);
  if (!always && !on_terminal) return;
  progress_running = true;
  begun = now();
  // The first update draws at once.
  last_drawn = begun;
  last_drawn.tv_sec -= 1;
}

bool progress_due() {
  struct timespec t = now();
  if (ns_between(last_drawn, t) < REDRAW_NS) return false;
  last_drawn = t;
  return true;
}

void progress_draw(std::uintmax_t done, std::uintmax_t total) {
  draw(progress_text(done, total, ns_between(begun, last_drawn) / 1e9, progress_files));
}

void progress_erase() {
  std::string blank(drawn_width + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  write_all(STDERR_FILENO, blank.data(), blank.size());
  drawn_width = 0;
  progress_drawn = false;
}

void progress_clear_for(FILE *stream) {
  if (!progress_drawn) return;
  int fd = fileno(stream);
  if (fd != tty_fd_checked) {
    tty_fd_checked = fd;
    tty_fd_is_tty = fd == STDERR_FILENO || isatty(fd);
  }
  if (tty_fd_is_tty) {
    std::fflush(stream);
    progress_erase();
  }
}

void progress_end() {
  progress_clear();
  progress_running = false;
}

void progress_finish(std::uintmax_t done) {
  if (progress_running && on_terminal) {
    // The coarse clock, which counts in ticks, suffices for a whole run.
    std::string text = progress_summary(done, ns_between(begun, now()) / 1e9, progress_files);
    draw(text);
    write_all(STDERR_FILENO, "\n", 1);
    drawn_width = 0;
    progress_drawn = false;
  }
  progress_end();
}
