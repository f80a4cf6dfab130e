// When the listing stream is flushed. Listing lines are buffered; they are
// pushed out whenever their order against other output could show: before
// a diagnostic (the diagnostics layer flushes standard output), before a
// prompt and before a child process starts (its output would otherwise
// overtake lines written earlier), after every line when the stream is a
// terminal (stdio line-buffers terminals), and once a line has waited about a tenth of a second, so that
// someone watching a pipe still sees progress.
#pragma once

#include <cstddef>

// Write one complete listing line (or lines) of len bytes to stdlis.
void listing_write(const char *text, std::size_t len);

// While held, lines are kept in memory, in order, instead of reaching
// stdlis: extraction's workers hold back the lines of later members while
// an earlier member may still report. listing_held_mark: a mark after every
// line held so far; listing_release writes out the held lines before a
// mark (and the ones written while not held go out as usual).
void listing_hold(bool on);
std::size_t listing_held_mark();
void listing_release(std::size_t mark);
// Called by listing_before_read when lines are held and the read would
// wait: the holder lets them go (installed by extraction's workers).
extern void (*listing_held_hook)();

// Push out whatever is buffered on stdlis now.
void listing_flush();

// Called at every record transfer: flushes stdlis when its bytes have
// waited long enough. Costs a coarse clock read while bytes are pending.
void listing_tick();

// Called before a read of fd that may block (a pipe, a FIFO, a device):
// flushes stdlis at once if its bytes have waited long enough, and
// otherwise waits for fd to become readable only as long as they may still
// wait, flushing when that time runs out.
void listing_before_read(int fd);
