// Header number codecs and checksum (being filled in).
#include "src/read/numbers.h"

// Gives the header number codecs fixed results that depend on none of their inputs. Decoders
// return -1 or an all-ones value, the mode decoder returns 0, and encoders return false. The copy
// functions and the checksum store leave their buffers untouched, and the checksum test reports a
// failure for every block.
std::uintmax_t from_header(const char *, std::size_t, const char *, std::uintmax_t,
                           std::uintmax_t, bool, bool) {
  return UINTMAX_MAX;
}
// Converting -1 to an unsigned id type wraps to its largest value, so a caller must compare with
// the same cast and not with a plain negative number.
gid_t gid_from_header(const char *, std::size_t) { return static_cast<gid_t>(-1); }
uid_t uid_from_header(const char *, std::size_t) { return static_cast<uid_t>(-1); }
major_t major_from_header(const char *, std::size_t) { return static_cast<major_t>(-1); }
minor_t minor_from_header(const char *, std::size_t) { return static_cast<minor_t>(-1); }
// hbits is optional; when given it is always written, so the caller's variable is never left
// unset.
mode_t mode_from_header(const char *, std::size_t, unsigned *hbits) {
  if (hbits) *hbits = 0;
  return 0;
}
off_t off_from_header(const char *, std::size_t) { return -1; }
std::uintmax_t size_from_header(const char *, std::size_t) { return UINTMAX_MAX; }
time_t time_from_header(const char *, std::size_t) { return -1; }
std::uintmax_t uintmax_from_header(const char *, std::size_t) { return UINTMAX_MAX; }

// False comes with the output buffer unwritten, so a caller must not use its bytes after a false
// return.
bool gid_to_chars(gid_t, char *, std::size_t) { return false; }
bool uid_to_chars(uid_t, char *, std::size_t) { return false; }
bool major_to_chars(major_t, char *, std::size_t) { return false; }
bool minor_to_chars(minor_t, char *, std::size_t) { return false; }
bool mode_to_chars(mode_t, char *, std::size_t) { return false; }
bool off_to_chars(off_t, char *, std::size_t) { return false; }
bool size_to_chars(std::size_t, char *, std::size_t) { return false; }
bool time_to_chars(time_t, char *, std::size_t) { return false; }
bool uintmax_to_chars(std::uintmax_t, char *, std::size_t) { return false; }

void tar_copy_str(char *, const char *, std::size_t) {}
void tar_name_copy_str(char *, const char *, std::size_t) {}
void string_to_chars(const char *, char *, std::size_t) {}

read_header tar_checksum(const block *, bool) { return HDR_FAILURE; }
void header_checksum_store(block *) {}
