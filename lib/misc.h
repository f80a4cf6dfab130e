// Small helpers shared across the archiver.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

// Replace an owned string by a copy of value, or empty it when value is null.
void assign_string(std::string &dest, const char *value);

// The directory holding name: "." when it has no slash, "/" when its
// only slash is the first character.
std::string dir_part(const char *name);

// Replace the escapes \\ \a \b \f \n \r \t \v, \? (DEL) and one to three
// octal digits in place; false when an unknown escape was kept as it was.
bool unquote_string(char *string);

// stat or lstat: following symbolic links when deref (--dereference).
int deref_stat(const char *name, struct stat *buf, bool deref);

// Seconds and nanoseconds as decimal text: an optional '-', the seconds,
// and unless the nanoseconds are 0 a '.' and the fraction without trailing
// zeros. Nanoseconds outside 0..999999999 count as 0; a negative time is
// written as its exact value (-2 s plus 0.5 s is "-1.5").
constexpr std::size_t TIMESPEC_STRSIZE_BOUND = 1 + 20 + 1 + 9 + 1;
const char *code_timespec(struct timespec t, char sbuf[TIMESPEC_STRSIZE_BOUND]);
std::string code_timespec(struct timespec t);

// fork and pipe; a failure ends the run ("child process: Cannot fork",
// "interprocess channel: Cannot pipe").
pid_t xfork();
void xpipe(int fd[2]);

// A buffer of size bytes starting on a page boundary, carved out of a
// larger allocation owned by storage. The contents are uninitialised.
struct page_aligned_buffer {
  std::unique_ptr<char[]> storage;
  char *data = nullptr;
};
// An overflowing size ends the run as memory exhaustion.
page_aligned_buffer page_aligned_alloc(std::size_t size);
