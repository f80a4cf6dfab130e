/*
 * Small independent helpers for paths, timestamps, child processes, aligned memory and escape
 * decoding. They share no state and need no order of calls. xfork and xpipe end the run through
 * the reporting layer on failure, so their callers test no error result.
 */
#include "lib/misc.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/diag.h"

// Only the last slash counts, so "a/b/" gives "a/b", not "a".
std::string dir_part(const char *name) {
  const char *slash = std::strrchr(name, '/');
  if (!slash) return ".";
  if (slash == name) return "/";
  return std::string(name, slash);
}

void assign_string(std::string &dest, const char *value) {
  if (value)
    dest.assign(value);
  else
    dest.clear();
}

int deref_stat(const char *name, struct stat *buf, bool deref) {
  return deref ? stat(name, buf) : lstat(name, buf);
}

const char *code_timespec(struct timespec t, char sbuf[TIMESPEC_STRSIZE_BOUND]) {
  long ns = (0 <= t.tv_nsec && t.tv_nsec < 1000000000) ? t.tv_nsec : 0;
  bool negative = t.tv_sec < 0;
  std::uintmax_t secs;
  if (negative) {
    // Borrow one second so that the fraction counts towards zero.
    std::intmax_t s = t.tv_sec;
    if (ns != 0) {
      s += 1;
      ns = 1000000000 - ns;
    }
    // Negating the minimum directly would overflow, so 1 is added before the negation and again in
    // unsigned arithmetic. For -2 s plus 0.5 s, s is -1 here and secs becomes 1, giving "-1.5".
    secs = static_cast<std::uintmax_t>(-(s + 1)) + 1;  // safe for the minimum
    if (s == 0) secs = 0;
  } else {
    secs = static_cast<std::uintmax_t>(t.tv_sec);
  }
  // The sign comes from the flag because secs may be 0: -1 s plus 0.25 s prints "-0.75".
  int n = std::snprintf(sbuf, TIMESPEC_STRSIZE_BOUND, "%s%ju", negative ? "-" : "", secs);
  if (ns != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09ld", ns);
    // The trimming loop stops because a nonzero ns has a nonzero digit.
    int len = 9;
    while (frac[len - 1] == '0') len--;
    std::snprintf(sbuf + n, TIMESPEC_STRSIZE_BOUND - static_cast<std::size_t>(n), ".%.*s", len,
                  frac);
  }
  return sbuf;
}

std::string code_timespec(struct timespec t) {
  char buf[TIMESPEC_STRSIZE_BOUND];
  return code_timespec(t, buf);
}

pid_t xfork() {
  pid_t p = fork();
  if (p < 0) call_arg_fatal("fork", "child process");
  return p;
}

void xpipe(int fd[2]) {
  if (pipe(fd) < 0) call_arg_fatal("pipe", "interprocess channel");
}

page_aligned_buffer page_aligned_alloc(std::size_t size) {
  long ps = sysconf(_SC_PAGESIZE);
  std::size_t pagesize = ps > 0 ? static_cast<std::size_t>(ps) : 4096;
  if (size > SIZE_MAX - pagesize) xalloc_die();
  page_aligned_buffer b;
  b.storage = std::make_unique_for_overwrite<char[]>(size + pagesize);
  std::uintptr_t p = reinterpret_cast<std::uintptr_t>(b.storage.get());
  // Round up to a page boundary: with 4096-byte pages, 4100 becomes 8192. At most pagesize - 1
  // bytes are skipped, so size bytes still fit.
  std::uintptr_t aligned = (p + pagesize - 1) / pagesize * pagesize;
  b.data = b.storage.get() + (aligned - p);
  return b;
}

// Decoding in place works because no escape writes more bytes than it reads, so dest never passes
// source.
bool unquote_string(char *string) {
  bool result = true;
  char *source = string;
  char *dest = string;
  while (*source) {
    if (*source != '\\') {
      *dest++ = *source++;
      continue;
    }
    char c = *++source;
    switch (c) {
      case '\\': *dest++ = '\\'; source++; break;
      case 'a': *dest++ = '\a'; source++; break;
      case 'b': *dest++ = '\b'; source++; break;
      case 'f': *dest++ = '\f'; source++; break;
      case 'n': *dest++ = '\n'; source++; break;
      case 'r': *dest++ = '\r'; source++; break;
      case 't': *dest++ = '\t'; source++; break;
      case 'v': *dest++ = '\v'; source++; break;
      case '?': *dest++ = 0177; source++; break;
      case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': {
        int value = *source++ - '0';
        // Up to two more digits: "\101" gives 65. "\0" stores a null byte, which ends the string
        // for C readers.
        for (int i = 0; i < 2 && '0' <= *source && *source <= '7'; i++)
          value = value * 8 + (*source++ - '0');
        *dest++ = static_cast<char>(value);
        break;
      }
      default:
        result = false;
        *dest++ = '\\';
        // After a trailing backslash, source is already at the terminator and must not step past
        // it.
        if (*source) *dest++ = *source++;
        break;
    }
  }
  *dest = '\0';
  return result;
}
