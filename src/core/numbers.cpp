// Header number codecs and the header checksum.
//
// Values travel as uintmax_t with a separate sign: a negative result is
// handed back as the two's complement of its magnitude, and the decoder's
// failure value is all ones.
#include "src/core/numbers.h"

#include <grp.h>
#include <pwd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/diag.h"
#include "util/quotearg.h"

namespace {

constexpr int LG_8 = 3;
constexpr int LG_64 = 6;
constexpr int LG_256 = 8;
constexpr int UINTMAX_BITS = CHAR_BIT * sizeof(std::uintmax_t);

// Warned-once flags, for the whole run.
bool warned_base64 = false;
bool warned_negative_octal = false;

bool is_odigit(char c) { return '0' <= c && c <= '7'; }

// Blanks as the C locale knows them; the locale must not change what a
// header field means.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The largest value that DIGITS digits of BITS bits each can hold.
std::uintmax_t max_val_with_digits(std::size_t digits, int bits) {
  return digits * bits < static_cast<std::size_t>(UINTMAX_BITS)
             ? (static_cast<std::uintmax_t>(1) << (digits * bits)) - 1
             : UINTMAX_MAX;
}

// Value of a base-64 digit, or 64 for a byte outside the alphabet.
int base64_digit(unsigned char c) {
  if ('A' <= c && c <= 'Z') return c - 'A';
  if ('a' <= c && c <= 'z') return c - 'a' + 26;
  if ('0' <= c && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 64;
}

// Decimal text of a magnitude, with a leading '-' when negative.
struct decimal {
  char text[24];
  decimal(std::uintmax_t magnitude, bool negative) {
    std::snprintf(text, sizeof text, "%s%ju", negative ? "-" : "", magnitude);
  }
};

void to_octal(std::uintmax_t value, char *where, std::size_t size) {
  std::size_t i = size;
  do {
    where[--i] = static_cast<char>('0' + (value & 7));
    value >>= LG_8;
  } while (i);
}

// SIZE bytes of VALUE, big-endian two's complement (sign bits propagated
// for a negative value).
void to_base256(bool negative, std::uintmax_t value, char *where, std::size_t size) {
  std::uintmax_t propagated_sign_bits =
      negative ? ~(UINTMAX_MAX >> LG_256) : 0;
  std::size_t i = size;
  do {
    where[--i] = static_cast<char>(value & 0xff);
    value = propagated_sign_bits | (value >> LG_256);
  } while (i);
}

bool own_format() {
  return archive_format == FORMAT_ZYN || archive_format == FORMAT_OLDZYN;
}

using substitute_fn = std::uintmax_t (*)();

bool to_chars(bool negative, std::uintmax_t value, std::size_t valsize,
              substitute_fn substitute, char *where, std::size_t size, const char *type);

// VALUE does not fit: substitute it, or report.
bool to_chars_subst(bool negative, std::uintmax_t value, std::size_t valsize,
                    substitute_fn substitute, char *where, std::size_t size,
                    const char *type) {
  bool own = own_format();
  std::uintmax_t maxval = own ? max_val_with_digits(size - 1, LG_256)
                              : max_val_with_digits(size - 1, LG_8);
  decimal maxval_string(maxval, false);
  std::uintmax_t min_magnitude = 0;
  if (own) min_magnitude = maxval + 1 ? maxval + 1 : maxval / 2 + 1;
  decimal minval_string(min_magnitude, own);
  decimal value_string(negative ? -value : value, negative);

  if (substitute) {
    std::uintmax_t sub = substitute() & maxval;
    decimal sub_string(sub, false);
    warn_msg(0, "value %s out of %s range %s..%s; substituting %s", value_string.text, type,
             minval_string.text, maxval_string.text, sub_string.text);
    return to_chars(false, sub, valsize, nullptr, where, size, type);
  }
  error_msg(0, "value %s out of %s range %s..%s", value_string.text, type, minval_string.text,
            maxval_string.text);
  return false;
}

bool to_chars(bool negative, std::uintmax_t value, std::size_t valsize,
              substitute_fn substitute, char *where, std::size_t size, const char *type) {
  if (size == 0) return false;
  // Octal whenever it fits: every reader understands it.
  if (!negative && value <= max_val_with_digits(size - 1, LG_8)) {
    where[size - 1] = '\0';
    to_octal(value, where, size - 1);
    return true;
  }
  if (own_format()) {
    if ((negative ? ~value : value) <= max_val_with_digits(size - 1, LG_256)) {
      where[0] = static_cast<char>(negative ? 0xff : 0x80);
      to_base256(negative, value, where + 1, size - 1);
      return true;
    }
    // Old archivers wrote negative values as octal modulo the type's
    // width; that is unambiguous only when the field can hold every bit.
    if (negative && valsize * CHAR_BIT <= (size - 1) * LG_8) {
      if (!warned_negative_octal) {
        warned_negative_octal = true;
        warn_msg(0, "Generating negative octal headers");
      }
      where[size - 1] = '\0';
      to_octal(value & max_val_with_digits(valsize * CHAR_BIT, 1), where, size - 1);
      return true;
    }
  } else {
    substitute = nullptr;
  }
  return to_chars_subst(negative, value, valsize, substitute, where, size, type);
}

// The ids of "nobody", looked up once; (id_t) -2 when there is none.
std::uintmax_t uid_substitute() {
  static bool looked_up = false;
  static uid_t uid;
  if (!looked_up) {
    looked_up = true;
    const passwd *pw = getpwnam("nobody");
    uid = pw ? pw->pw_uid : static_cast<uid_t>(-2);
  }
  return uid;
}

std::uintmax_t gid_substitute() {
  static bool looked_up = false;
  static gid_t gid;
  if (!looked_up) {
    looked_up = true;
    const group *gr = getgrnam("nobody");
    gid = gr ? gr->gr_gid : static_cast<gid_t>(-2);
  }
  return gid;
}

}  // namespace

void reset_header_warnings() {
  warned_base64 = false;
  warned_negative_octal = false;
}

std::uintmax_t from_header(const char *where0, std::size_t digs, const char *type,
                           std::uintmax_t minus_minval, std::uintmax_t maxval,
                           bool octal_only, bool silent) {
  const char *where = where0;
  const char *lim = where0 + digs;
  bool negative = false;
  std::uintmax_t value = 0;

  // A leading NUL is what some writers leave after the previous field
  // overflowed into this one.
  if (where != lim && *where == '\0') where++;

  for (;;) {
    if (where == lim) {
      if (type && !silent) error_msg(0, "Blanks in header where numeric %s value expected", type);
      return UINTMAX_MAX;
    }
    if (!is_blank(*where)) break;
    where++;
  }

  if (is_odigit(*where)) {
    const char *where1 = where;
    bool overflow = false;
    for (;;) {
      value += *where++ - '0';
      if (where == lim || !is_odigit(*where)) break;
      overflow |= value != (value << LG_8 >> LG_8);
      value <<= LG_8;
    }

    // Older archivers stored negative numbers as two's-complement octal;
    // the top bit of the first digit is then the sign.
    if ((overflow || maxval < value) && '2' <= *where1 && type) {
      int digit = (*where1 - '0') | 4;
      bool neg_overflow = false;
      std::uintmax_t neg_value = 0;
      const char *p = where1;
      for (;;) {
        neg_value += 7 - digit;
        p++;
        if (p == lim || !is_odigit(*p)) break;
        digit = *p - '0';
        neg_overflow |= neg_value != (neg_value << LG_8 >> LG_8);
        neg_value <<= LG_8;
      }
      neg_value++;
      neg_overflow |= !neg_value;
      if (!neg_overflow && neg_value <= minus_minval) {
        if (!silent)
          warn_msg(0, "Archive octal value %.*s is out of %s range; assuming two's complement",
                   static_cast<int>(where - where1), where1, type);
        negative = true;
        value = neg_value;
        overflow = false;
      }
    }

    if (overflow) {
      if (type && !silent)
        error_msg(0, "Archive octal value %.*s is out of %s range",
                  static_cast<int>(where - where1), where1, type);
      return UINTMAX_MAX;
    }
  } else if (octal_only) {
    // Nothing else is acceptable; the trailing check below rejects it.
  } else if (*where == '-' || *where == '+') {
    // The obsolescent signed base-64 form.
    if (!silent && !warned_base64) {
      warned_base64 = true;
      warn_msg(0, "Archive contains obsolescent base-64 headers");
    }
    negative = *where++ == '-';
    int dig;
    while (where != lim && (dig = base64_digit(static_cast<unsigned char>(*where))) < 64) {
      if (value << LG_64 >> LG_64 != value) {
        if (type && !silent) {
          std::string field(where0, digs);
          error_msg(0, "Archive signed base-64 string %s is out of %s range",
                    quote(field.c_str()), type);
        }
        return UINTMAX_MAX;
      }
      value = (value << LG_64) | static_cast<unsigned>(dig);
      where++;
    }
  } else if (*where == '\200' || *where == '\377') {
    // Base-256: a non-negative N is stored as 2**(bits-1) + N, a negative
    // one in two's complement, so the leading bit is always set. Bit 0x40
    // of the first byte is the sign.
    unsigned char first = static_cast<unsigned char>(*where++);
    std::uintmax_t signbit = first & 0x40;
    std::uintmax_t topbits = signbit ? ~(UINTMAX_MAX >> LG_256) : 0;
    value = (first & 0x3f) - signbit;
    while (where != lim) {
      if (((value << LG_256 >> LG_256) | topbits) != value) {
        if (type && !silent) error_msg(0, "Archive base-256 value is out of %s range", type);
        return UINTMAX_MAX;
      }
      value = (value << LG_256) + static_cast<unsigned char>(*where++);
    }
    negative = signbit != 0;
    if (negative) value = -value;
  }

  if (where != lim && *where && !is_blank(*where)) {
    if (type) {
      while (where0 != lim && !lim[-1]) lim--;
      char buf[1000];
      quoting_options o = clone_quoting_options(nullptr);
      set_quoting_style(&o, locale_quoting_style);
      quotearg_buffer(buf, sizeof buf, where0, static_cast<std::size_t>(lim - where0), &o);
      if (!silent)
        error_msg(0, "Archive contains %.*s where numeric %s value expected",
                  static_cast<int>(sizeof buf), buf, type);
    }
    return UINTMAX_MAX;
  }

  if (value <= (negative ? minus_minval : maxval)) return negative ? -value : value;

  if (type && !silent) {
    decimal value_string(value, negative);
    decimal minval_string(minus_minval, minus_minval != 0);
    decimal maxval_string(maxval, false);
    error_msg(0, "Archive value %s is out of %s range %s..%s", value_string.text, type,
              minval_string.text, maxval_string.text);
  }
  return UINTMAX_MAX;
}

gid_t gid_from_header(const char *buf, std::size_t size) {
  return static_cast<gid_t>(from_header(buf, size, "gid_t", 0, UINT32_MAX, false, false));
}

uid_t uid_from_header(const char *buf, std::size_t size) {
  return static_cast<uid_t>(from_header(buf, size, "uid_t", 0, UINT32_MAX, false, false));
}

major_t major_from_header(const char *buf, std::size_t size) {
  return static_cast<major_t>(from_header(buf, size, "major_t", 0, UINT32_MAX, false, false));
}

minor_t minor_from_header(const char *buf, std::size_t size) {
  return static_cast<minor_t>(from_header(buf, size, "minor_t", 0, UINT32_MAX, false, false));
}

mode_t mode_from_header(const char *buf, std::size_t size, unsigned *hbits) {
  auto u = static_cast<std::uint32_t>(from_header(buf, size, "mode_t", 0, UINTMAX_MAX, false, false));
  if (hbits) *hbits = u & ~07777u;
  // The header's bit values are the POSIX ones, which this platform uses.
  return static_cast<mode_t>(u & 07777u);
}

off_t off_from_header(const char *buf, std::size_t size) {
  return static_cast<off_t>(from_header(buf, size, "off_t", 0, INT64_MAX, false, false));
}

std::uintmax_t size_from_header(const char *buf, std::size_t size) {
  return from_header(buf, size, "size_t", 0, UINTMAX_MAX, false, false);
}

time_t time_from_header(const char *buf, std::size_t size) {
  return static_cast<time_t>(from_header(buf, size, "time_t",
                                         static_cast<std::uintmax_t>(INT64_MAX) + 1, INT64_MAX,
                                         false, false));
}

std::uintmax_t uintmax_from_header(const char *buf, std::size_t size) {
  return from_header(buf, size, "uintmax_t", 0, UINTMAX_MAX, false, false);
}

bool gid_to_chars(gid_t v, char *p, std::size_t s) {
  return to_chars(false, v, sizeof v, gid_substitute, p, s, "gid_t");
}

bool uid_to_chars(uid_t v, char *p, std::size_t s) {
  return to_chars(false, v, sizeof v, uid_substitute, p, s, "uid_t");
}

bool major_to_chars(major_t v, char *p, std::size_t s) {
  return to_chars(false, v, sizeof v, nullptr, p, s, "major_t");
}

bool minor_to_chars(minor_t v, char *p, std::size_t s) {
  return to_chars(false, v, sizeof v, nullptr, p, s, "minor_t");
}

bool mode_to_chars(mode_t v, char *p, std::size_t s) {
  // The formats that define the mode field as permission bits get only
  // those; the others keep the file-type bits too, which is how oldzyn
  // headers are told apart from zyn ones.
  std::uintmax_t u = v;
  if (archive_format == FORMAT_POSIX || archive_format == FORMAT_USTAR ||
      archive_format == FORMAT_ZYN)
    u &= 07777;
  return to_chars(false, u, sizeof v, nullptr, p, s, "mode_t");
}

bool off_to_chars(off_t v, char *p, std::size_t s) {
  return to_chars(v < 0, static_cast<std::uintmax_t>(v), sizeof v, nullptr, p, s, "off_t");
}

bool size_to_chars(std::size_t v, char *p, std::size_t s) {
  return to_chars(false, v, sizeof v, nullptr, p, s, "size_t");
}

bool time_to_chars(time_t v, char *p, std::size_t s) {
  return to_chars(v < 0, static_cast<std::uintmax_t>(v), sizeof v, nullptr, p, s, "time_t");
}

bool uintmax_to_chars(std::uintmax_t v, char *p, std::size_t s) {
  return to_chars(false, v, sizeof v, nullptr, p, s, "uintmax_t");
}

void tar_copy_str(char *dst, const char *src, std::size_t len) {
  for (std::size_t i = 0; i < len; i++)
    if (!(dst[i] = src[i])) break;
}

void tar_name_copy_str(char *dst, const char *src, std::size_t len) {
  tar_copy_str(dst, src, len);
  if (archive_format == FORMAT_OLDZYN && len) dst[len - 1] = '\0';
}

void string_to_chars(const char *src, char *dst, std::size_t len) {
  tar_copy_str(dst, src, len);
  if (len) dst[len - 1] = '\0';
}

read_header tar_checksum(const block *header, bool silent) {
  // Every header read passes here: the bytes are summed eight at a time,
  // in 16-bit lanes (64 words add at most 64 * 510 to a lane), and the
  // bytes with the high bit set, which count 256 less when signed, in
  // 8-bit lanes (at most 64 each).
  std::uint64_t lanes = 0, high = 0;
  constexpr std::uint64_t low_bytes = 0x00ff00ff00ff00ffULL;
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  for (std::size_t i = 0; i < BLOCKSIZE; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, header->buffer + i, 8);
    lanes += (w & low_bytes) + ((w >> 8) & low_bytes);
    high += (w >> 7) & ones;
  }
  long unsigned_sum = static_cast<long>((lanes & 0xffff) + ((lanes >> 16) & 0xffff) +
                                        ((lanes >> 32) & 0xffff) + (lanes >> 48));
  high = (high & low_bytes) + ((high >> 8) & low_bytes);  // four lanes of at most 128
  long high_count = static_cast<long>((high * 0x0001000100010001ULL) >> 48);
  long signed_sum = unsigned_sum - 256 * high_count;
  if (unsigned_sum == 0) return HDR_ZERO_BLOCK;

  // Count the checksum field as if it held blanks.
  const char *field = header->header.chksum;
  for (std::size_t i = 0; i < sizeof header->header.chksum; i++) {
    unsigned_sum -= static_cast<unsigned char>(field[i]);
    signed_sum -= static_cast<signed char>(field[i]);
  }
  unsigned_sum += ' ' * sizeof header->header.chksum;
  signed_sum += ' ' * sizeof header->header.chksum;

  std::uintmax_t recorded =
      from_header(field, sizeof header->header.chksum, nullptr, 0, INT_MAX, true, silent);
  if (recorded == UINTMAX_MAX) return HDR_FAILURE;
  auto sum = static_cast<long>(recorded);
  if (sum != unsigned_sum && sum != signed_sum) return HDR_FAILURE;
  return HDR_SUCCESS;
}

void header_checksum_store(block *header) {
  std::memset(header->header.chksum, ' ', sizeof header->header.chksum);
  std::uintmax_t sum = 0;
  for (std::size_t i = 0; i < BLOCKSIZE; i++) sum += static_cast<unsigned char>(header->buffer[i]);
  // Six digits and a NUL; the eighth byte keeps its blank.
  uintmax_to_chars(sum, header->header.chksum, 7);
}
