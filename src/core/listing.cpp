// Buffering of the listing stream; see listing.h for when it is flushed.
#include "src/core/listing.h"

#include <poll.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "lib/diag.h"
#include "src/core/options.h"

namespace {

// How long a buffered line may wait, in milliseconds.
constexpr std::int64_t MAX_WAIT_MS = 100;

std::int64_t pending_since = -1;  // when bytes were first seen waiting; -1: none seen

// A clock with a resolution of a few milliseconds, cheap enough to read at
// every record.
std::int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds the buffered bytes may still wait; 0 when none are buffered.
// The first time bytes are seen waiting starts their clock.
std::int64_t time_left() {
  if (!stdlis || __fpending(stdlis) == 0) {
    pending_since = -1;
    return 0;
  }
  std::int64_t now = now_ms();
  if (pending_since < 0) pending_since = now;
  std::int64_t left = pending_since + MAX_WAIT_MS - now;
  return left > 0 ? left : -1;
}

bool holding;
std::string held;      // held lines; held[start] is the first not yet written
std::size_t start;
std::size_t held_base;  // the mark of held[0]

void write_out(const char *text, std::size_t len) {
  if (fwrite_unlocked(text, 1, len, stdlis) != len || ferror_unlocked(stdlis)) {
    if (stdlis == stdout && errno == EPIPE) end_by_sigpipe();
  }
}

}  // namespace

void (*listing_held_hook)();

void listing_hold(bool on) { holding = on; }

std::size_t listing_held_mark() { return held_base + held.size(); }

void listing_release(std::size_t mark) {
  if (mark <= held_base + start) return;
  std::size_t end = mark - held_base;
  if (end > held.size()) end = held.size();
  write_out(held.data() + start, end - start);
  start = end;
  // Drop what was written once it is most of the buffer.
  if (start == held.size() || start > (64u << 10)) {
    held.erase(0, start);
    held_base += start;
    start = 0;
  }
}

// A stream on a terminal is line buffered by stdio itself: each line goes
// out as it is written. When stdio writes a full buffer out and the reader
// of standard output has gone, the run ends as at a flush.
void listing_write(const char *text, std::size_t len) {
  if (holding)
    held.append(text, len);
  else
    write_out(text, len);
}

void listing_flush() {
  if (stdlis) flush_output(stdlis);
  pending_since = -1;
}

void listing_tick() {
  if (time_left() < 0) listing_flush();
}

void listing_before_read(int fd) {
  if (holding && start < held.size() && listing_held_hook) {
    // Held lines must not wait for input that may be long in coming.
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n == 0) listing_held_hook();
  }
  std::int64_t left = time_left();
  if (left == 0) return;
  if (left > 0) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, static_cast<int>(left))) < 0 && errno == EINTR) {
    }
    if (n != 0) return;  // readable (or poll cannot tell): read at once
  }
  listing_flush();
}
