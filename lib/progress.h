// The --progress line: one line on standard error, redrawn in place at most
// ten times a second with the bytes done, the total and the percentage when
// the total is known, the rate and the time left. Every other output that
// reaches the same terminal erases it first; the next update draws it again
// below that output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern bool progress_running;  // between progress_begin and progress_end
extern bool progress_drawn;    // the line is on the screen now

// Start counting: with always, whatever standard error is; otherwise only
// when it is a terminal (else nothing happens at all).
void progress_begin(bool always);
// Bytes done so far and the total (0: not known). Costs a clock read unless
// a tenth of a second has passed since the last drawing.
void progress_update(std::uintmax_t done, std::uintmax_t total);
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

// The text of the line (for the unit tests): done and total bytes, seconds
// since the start.
std::string progress_text(std::uintmax_t done, std::uintmax_t total, double seconds);
