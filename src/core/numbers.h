// Numbers in header fields: decoding every encoding found in archives
// (octal, two's-complement octal, base-256, the old signed base-64),
// encoding in octal or base-256, the text-field copies, and the header
// checksum.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "src/core/tar.h"

// Results of reading one header; tar_checksum classifies a block with the
// ZERO_BLOCK, SUCCESS and FAILURE values.
enum read_header {
  HDR_UNREAD = 0,           // no header read yet
  HDR_SUCCESS = 1,          // a valid member header
  HDR_SUCCESS_EXTENDED = 2, // an extended or long-name header
  HDR_ZERO_BLOCK = 3,       // the block is all zeros
  HDR_END_OF_FILE = 4,      // no more blocks
  HDR_FAILURE = 5,          // checksum mismatch or unreadable checksum
};

// Forget the once-per-run warnings of the decoders (a new run in the same
// process).
void reset_header_warnings();

using major_t = unsigned int;
using minor_t = unsigned int;

// The general decoder. type names the C type in messages; null suppresses
// every message, as does silent. minus_minval is the magnitude of the most
// negative acceptable value (0 for unsigned types). On failure the result
// is all ones (UINTMAX_MAX); a negative result is returned as its two's
// complement.
std::uintmax_t from_header(const char *where, std::size_t digs, const char *type,
                           std::uintmax_t minus_minval, std::uintmax_t maxval,
                           bool octal_only, bool silent);

gid_t gid_from_header(const char *buf, std::size_t size);
uid_t uid_from_header(const char *buf, std::size_t size);
major_t major_from_header(const char *buf, std::size_t size);
minor_t minor_from_header(const char *buf, std::size_t size);
// Returns the twelve permission bits; *hbits (if not null) receives the
// remaining bits of the field's value.
mode_t mode_from_header(const char *buf, std::size_t size, unsigned *hbits);
off_t off_from_header(const char *buf, std::size_t size);
std::uintmax_t size_from_header(const char *buf, std::size_t size);
time_t time_from_header(const char *buf, std::size_t size);
std::uintmax_t uintmax_from_header(const char *buf, std::size_t size);

// Encoders: true when the field was written. Octal when the value fits,
// otherwise base-256 in the own formats; errors are reported here.
bool gid_to_chars(gid_t v, char *p, std::size_t s);
bool uid_to_chars(uid_t v, char *p, std::size_t s);
bool major_to_chars(major_t v, char *p, std::size_t s);
bool minor_to_chars(minor_t v, char *p, std::size_t s);
bool mode_to_chars(mode_t v, char *p, std::size_t s);
bool off_to_chars(off_t v, char *p, std::size_t s);
bool size_to_chars(std::size_t v, char *p, std::size_t s);
bool time_to_chars(time_t v, char *p, std::size_t s);
bool uintmax_to_chars(std::uintmax_t v, char *p, std::size_t s);

// Copy src into a field of len bytes, stopping after a copied NUL; bytes
// past the copy are left as they were.
void tar_copy_str(char *dst, const char *src, std::size_t len);
// As tar_copy_str; in the oldzyn format the field's last byte becomes NUL.
void tar_name_copy_str(char *dst, const char *src, std::size_t len);
// As tar_copy_str, and the field's last byte always becomes NUL.
void string_to_chars(const char *src, char *dst, std::size_t len);

// Classify a block being read: HDR_ZERO_BLOCK, HDR_SUCCESS or HDR_FAILURE.
// Accepts both the unsigned and the signed byte sum.
read_header tar_checksum(const block *header, bool silent);

// Store the checksum of a block being written: eight spaces summed as
// unsigned bytes, six octal digits and a NUL, the eighth byte a space.
void header_checksum_store(block *header);
