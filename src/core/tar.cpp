// The member descriptor, format names and recognition, and the globals
// that describe the member being processed.
#include "src/core/tar.h"

#include <cstring>

#include "src/core/numbers.h"

tar_stat current_stat_info;
block *current_header = nullptr;
archive_format_t current_format = FORMAT_DEFAULT;
archive_format_t archive_format = FORMAT_DEFAULT;

void tar_stat_init(tar_stat *st) { *st = tar_stat{}; }

void tar_stat_destroy(tar_stat *st) {
  // Assigning a fresh record releases every owned string and buffer, the
  // extended-header accumulator's too, so destroying twice frees nothing
  // twice.
  *st = tar_stat{};
}

int tar_timespec_cmp(struct timespec a, struct timespec b) {
  // Only pax headers carry sub-second times; elsewhere the fractions that
  // the file system reports must not make equal files look different.
  if (current_format != FORMAT_POSIX) a.tv_nsec = b.tv_nsec = 0;
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

const char *archive_format_string(archive_format_t fmt) {
  switch (fmt) {
    case FORMAT_V7: return "v7";
    case FORMAT_OLDZYN: return "oldzyn";
    case FORMAT_USTAR: return "ustar";
    case FORMAT_POSIX: return "posix";
    case FORMAT_ZYN: return "zyn";
    case FORMAT_DEFAULT:
    case FORMAT_STAR:
      break;
  }
  return "unknown?";
}

archive_format_t detect_header_format(const block *header, bool extended_header_seen,
                                      unsigned mode_high_bits) {
  const char *b = header->buffer;
  if (std::strncmp(header->header.magic, TMAGIC, TMAGLEN) == 0) {
    auto odigit = [](char c) { return '0' <= c && c <= '7'; };
    if (b[475] == '\0' && odigit(b[476]) && odigit(b[488]) && b[487] == ' ' && b[499] == ' ')
      return FORMAT_STAR;
    return extended_header_seen ? FORMAT_POSIX : FORMAT_USTAR;
  }
  if (std::memcmp(header->header.magic, OLDZYN_MAGIC, sizeof OLDZYN_MAGIC) == 0)
    return mode_high_bits ? FORMAT_OLDZYN : FORMAT_ZYN;
  return FORMAT_V7;
}

archive_format_t detect_header_format(const block *header, bool extended_header_seen) {
  // Decoded silently: the caller reports a bad mode field when it decodes
  // the mode itself. A field that fails to decode counts as high bits set.
  auto u = static_cast<std::uint32_t>(from_header(header->header.mode, sizeof header->header.mode,
                                                  "mode_t", 0, UINTMAX_MAX, false, true));
  return detect_header_format(header, extended_header_seen, u & ~07777u);
}

std::size_t dumpdir_size(const char *p) {
  std::size_t total = 0;
  for (;;) {
    std::size_t n = std::strlen(p + total) + 1;
    total += n;
    if (n == 1) return total;
  }
}
