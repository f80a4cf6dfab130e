// The --progress line: one line on standard error, redrawn in place at most
// ten times a second with the bytes done, the total and the percentage when
// the total is known, the members done, the time elapsed, the rate and the
// time left. Every other output that reaches the same terminal erases it
// first; the next update draws it again below that output. A run that ends
// normally on a terminal leaves one summary line in its place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern bool progress_running;  // between progress_begin and progress_end
extern bool progress_drawn;    // the line is on the screen now
// Members listed, extracted, compared or written so far (main thread).
extern std::uintmax_t progress_files;

// The archive size a creation is expected to reach, estimated on other
// threads while it runs (0 until known). Written by one thread only.
void progress_set_estimate(std::uintmax_t bytes);
std::uintmax_t progress_estimate();

// Start counting: with always, whatever standard error is; otherwise only
// when it is a terminal (else nothing happens at all).
void progress_begin(bool always);
// A drawing is due: a tenth of a second has passed since the last one (one
// coarse clock read). The caller then draws, with figures that may cost
// more to get than a clock read.
bool progress_due();
void progress_draw(std::uintmax_t done, std::uintmax_t total);
// Bytes done so far and the total (0: not known), drawn when due.
inline void progress_update(std::uintmax_t done, std::uintmax_t total) {
  if (progress_running && progress_due()) progress_draw(done, total);
}
// Erase the line; the next update draws it again.
void progress_erase();
// Before a message on standard error.
inline void progress_clear() {
  if (progress_drawn) progress_erase();
}
// Before output to stream, which may share the terminal with the line.
void progress_clear_for(FILE *stream);
// Erase the line and stop.
void progress_end();
// The normal end: on a terminal the line gives way to a summary of the
// run (done bytes in all); then stop.
void progress_finish(std::uintmax_t done);

// The text of the line (for the unit tests): done and total bytes, seconds
// since the start, members done.
std::string progress_text(std::uintmax_t done, std::uintmax_t total, double seconds,
                          std::uintmax_t files);
// The summary line.
std::string progress_summary(std::uintmax_t done, double seconds, std::uintmax_t files);
