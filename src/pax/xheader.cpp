// Pax extended headers: record syntax, the keyword table with its coders and
// decoders, reading, decoding and writing 'x' and 'g' members.
#include "src/pax/xheader.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/diag.h"
#include "util/quotearg.h"
#include "src/core/tar.h"
#include "src/io/buffer.h"

namespace {

// Nanoseconds per second, and the number of digits a fraction of a second can have at that
// resolution. The two must agree: a fraction is padded or cut to LOG10_BILLION digits so that it
// reads directly as nanoseconds.
constexpr long BILLION = 1000000000;
constexpr int LOG10_BILLION = 9;

// Records of the last global header read that were not applied at once, in
// the order they appeared.
std::vector<keyword_list_entry> global_header_saved;

// The capacity set by "ZYN.sparse.numblocks" for the member being decoded,
// and the offset of a separate "ZYN.sparse.offset" record waiting for its
// "ZYN.sparse.numbytes". Entries are added as records arrive rather than
// allocated up front, so a hostile count costs nothing.
std::uintmax_t sparse_capacity;
off_t sparse_pending_offset;
// Set by the first map record in error: the pairs before it stay, the map
// records after it are not used.
bool sparse_map_broken;
// The real size from a sparse record, applied after all records: a "size"
// record, which gives the length of the data in the archive, may follow it.
off_t sparse_real_size;
// sparse_real_size is not reset between members; its value counts only while this flag is set.
bool sparse_real_size_seen;
// The real name from "ZYN.sparse.name", which wins over a "path" record
// that holds the member's template name, wherever that record stands.
std::string sparse_real_name;
// Kept apart from the string so that an empty recorded name still counts as seen.
bool sparse_real_name_seen;

// Zero has one digit, because n starts at 1 and the loop is skipped for values below 10.
std::size_t decimal_digits(std::uintmax_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

// ---- Values -----------------------------------------------------------------

void code_string(const char *string, const char *keyword, xheader *xhdr) {
  // Must live until xheader_print returns, since string may then point into it. When the
  // conversion fails, string still points at the caller's bytes and these are written unconverted.
  std::string converted;
  if (utf8_convert(true, string, &converted)) string = converted.c_str();
  xheader_print(xhdr, keyword, string);
}

void code_num(std::uintmax_t value, const char *keyword, xheader *xhdr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIuMAX, value);
  xheader_print(xhdr, keyword, buf);
}

void code_time(struct timespec t, const char *keyword, xheader *xhdr) {
  xheader_print(xhdr, keyword, xheader_format_time(t).c_str());
}

// The value of a record as a string of the locale's character set, or the
// raw bytes when they cannot be converted.
void decode_string(std::string *dst, const char *arg) {
  if (!utf8_convert(false, arg, dst)) dst->assign(arg);
}

// Keywords and values of records as reports show them: escaped like names,
// and cut short, so that a hostile record can neither drive the terminal nor
// flood it.
constexpr std::size_t SHOWN_TEXT_MAX = 128;
const char *shown_keyword(const char *keyword) {
  return quotearg_n_cut(0, keyword, SHOWN_TEXT_MAX);
}
const char *shown_value(const char *value) { return quotearg_n_cut(1, value, SHOWN_TEXT_MAX); }

void out_of_range_header(const char *keyword, const char *value, const char *minval,
                         const char *maxval) {
  error_msg(0, "Extended header %s=%s is out of range %s..%s", shown_keyword(keyword),
            shown_value(value), minval, maxval);
}

// Read the decimal digits at p into *value (meaningless when *overflow is
// set); returns the first byte after the digits.
const char *scan_decimal(const char *p, std::uintmax_t *value, bool *overflow) {
  std::uintmax_t u = 0;
  *overflow = false;
  // Scanning goes on after an overflow, so the returned pointer still passes the whole run of
  // digits and callers can check what follows it.
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned d = *p - '0';
    // The division tests u * 10 + d > UINTMAX_MAX without computing the product, which could wrap.
    // For 64-bit values and d = 5, the largest u accepted is 1844674407370955161, which gives
    // exactly 18446744073709551615.
    if (u > (UINTMAX_MAX - d) / 10)
      *overflow = true;
    else
      u = u * 10 + d;
  }
  *value = u;
  return p;
}

bool decode_num(std::uintmax_t *num, const char *arg, std::uintmax_t maxval,
                const char *keyword) {
  const char *p = arg;
  if (*p < '0' || *p > '9') {
    error_msg(0, "Malformed extended header: invalid %s=%s", shown_keyword(keyword),
              shown_value(arg));
    return false;
  }
  std::uintmax_t u;
  bool overflow;
  p = scan_decimal(p, &u, &overflow);
  if (*p) {
    error_msg(0, "Malformed extended header: invalid %s=%s", shown_keyword(keyword),
              shown_value(arg));
    return false;
  }
  if (overflow || u > maxval) {
    char maxbuf[32];
    std::snprintf(maxbuf, sizeof maxbuf, "%" PRIuMAX, maxval);
    out_of_range_header(keyword, arg, "0", maxbuf);
    return false;
  }
  *num = u;
  return true;
}

// Parse a time value; report and return false when it is malformed or out of
// range. A negative time with a fraction f means seconds - 1 and 1e9 - f.
bool decode_time(struct timespec *ts, const char *arg, const char *keyword) {
  const char *p = arg;
  bool negative = *p == '-';
  if (negative) p++;
  if (*p < '0' || *p > '9') {
    error_msg(0, "Malformed extended header: invalid %s=%s", shown_keyword(keyword),
              shown_value(arg));
    return false;
  }
  std::uintmax_t mag;
  bool overflow;
  p = scan_decimal(p, &mag, &overflow);
  long ns = 0;
  bool trailing_nonzero = false;
  if (*p == '.') {
    int digits = 0;
    for (p++; *p >= '0' && *p <= '9'; p++) {
      if (digits < LOG10_BILLION) {
        digits++;
        ns = ns * 10 + (*p - '0');
      } else if (*p != '0') {
        trailing_nonzero = true;
      }
    }
    for (; digits < LOG10_BILLION; digits++) ns *= 10;
  }
  if (*p) {
    error_msg(0, "Malformed extended header: invalid %s=%s", shown_keyword(keyword),
              shown_value(arg));
    return false;
  }
  const std::uintmax_t limit =
      negative ? static_cast<std::uintmax_t>(INT64_MAX) + 1 : INT64_MAX;
  if (overflow || mag > limit) {
    out_of_range_header(keyword, arg, "-9223372036854775808", "9223372036854775807");
    return false;
  }
  int64_t s;
  if (negative) {
    s = mag == limit ? INT64_MIN : -static_cast<int64_t>(mag);
    if (trailing_nonzero) ns++;
    if (ns != 0) {
      if (s == INT64_MIN) {
        out_of_range_header(keyword, arg, "-9223372036854775808", "9223372036854775807");
        return false;
      }
      s--;
      ns = BILLION - ns;
    }
  } else {
    s = static_cast<int64_t>(mag);
  }
  if (static_cast<int64_t>(static_cast<time_t>(s)) != s) {
    out_of_range_header(keyword, arg, "-9223372036854775808", "9223372036854775807");
    return false;
  }
  ts->tv_sec = static_cast<time_t>(s);
  ts->tv_nsec = ns;
  return true;
}

// ---- Coders -------------------------------------------------------------------

void atime_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_time(st->atime, keyword, xhdr);
}
void ctime_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_time(st->ctime, keyword, xhdr);
}
// data may point to a time to be written in place of the member's own; null selects st->mtime.
void mtime_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *data) {
  const struct timespec *t = static_cast<const struct timespec *>(data);
  code_time(t ? *t : st->mtime, keyword, xhdr);
}
void gid_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_num(st->stat.st_gid, keyword, xhdr);
}
void uid_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_num(st->stat.st_uid, keyword, xhdr);
}
void gname_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_string(st->gname.c_str(), keyword, xhdr);
}
void uname_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_string(st->uname.c_str(), keyword, xhdr);
}
void linkpath_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_string(st->link_name.c_str(), keyword, xhdr);
}
void path_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_string(st->file_name.c_str(), keyword, xhdr);
}
// Serves the "size" keyword and the sparse real size keywords alike; the value is st_size in each
// case.
void size_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_num(st->stat.st_size, keyword, xhdr);
}
void devmajor_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_num(major(st->stat.st_rdev), keyword, xhdr);
}
void devminor_coder(const tar_stat *st, const char *keyword, xheader *xhdr, const void *) {
  code_num(minor(st->stat.st_rdev), keyword, xhdr);
}
void sparse_major_coder(const tar_stat *st, const char *keyword, xheader *xhdr,
                        const void *) {
  code_num(static_cast<unsigned>(st->sparse_version_major), keyword, xhdr);
}
void sparse_minor_coder(const tar_stat *st, const char *keyword, xheader *xhdr,
                        const void *) {
  code_num(static_cast<unsigned>(st->sparse_version_minor), keyword, xhdr);
}
void sparse_numblocks_coder(const tar_stat *st, const char *keyword, xheader *xhdr,
                            const void *) {
  code_num(st->sparse_map.size(), keyword, xhdr);
}
// data points to the index of one map entry, so the caller stores one record per entry. An index
// past the end of the map writes no record.
void sparse_offset_coder(const tar_stat *st, const char *keyword, xheader *xhdr,
                         const void *data) {
  std::size_t i = *static_cast<const std::size_t *>(data);
  if (i < st->sparse_map.size()) code_num(st->sparse_map[i].offset, keyword, xhdr);
}
void sparse_numbytes_coder(const tar_stat *st, const char *keyword, xheader *xhdr,
                           const void *data) {
  std::size_t i = *static_cast<const std::size_t *>(data);
  if (i < st->sparse_map.size()) code_num(st->sparse_map[i].numbytes, keyword, xhdr);
}

// The contents are written as raw bytes with an explicit length. They are not converted to UTF-8,
// and a NUL among them does not end the value.
void dumpdir_coder(const tar_stat *, const char *keyword, xheader *xhdr, const void *data) {
  const char *contents = static_cast<const char *>(data);
  xheader_print_n(xhdr, keyword, contents, dumpdir_size(contents));
}
void volume_string_coder(const tar_stat *, const char *keyword, xheader *xhdr,
                         const void *data) {
  code_string(static_cast<const char *>(data), keyword, xhdr);
}
void volume_number_coder(const tar_stat *, const char *keyword, xheader *xhdr,
                         const void *data) {
  off_t v = *static_cast<const off_t *>(data);
  // A negative number would turn into a huge unsigned one in the cast, so it is written as 0.
  code_num(v < 0 ? 0 : static_cast<std::uintmax_t>(v), keyword, xhdr);
}

// ---- Decoders -----------------------------------------------------------------

void dummy_decoder(tar_stat *, const char *, const char *, std::size_t) {}

void atime_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  struct timespec ts;
  if (decode_time(&ts, arg, keyword)) st->atime = ts;
}
void ctime_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  struct timespec ts;
  if (decode_time(&ts, arg, keyword)) st->ctime = ts;
}
void mtime_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  struct timespec ts;
  if (decode_time(&ts, arg, keyword)) st->mtime = ts;
}
void gid_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINT32_MAX, keyword)) st->stat.st_gid = static_cast<gid_t>(u);
}
void uid_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINT32_MAX, keyword)) st->stat.st_uid = static_cast<uid_t>(u);
}
// Set while only the naming records are decoded, ahead of the full decode
// that reports their faults.
bool decoding_names_only = false;

// A name or link target longer than any file system takes is refused as a
// long-name member is: the member keeps the name of its own header.
bool name_too_long(const char *keyword, std::size_t size) {
  if (size <= NAME_LENGTH_LIMIT) return false;
  if (!decoding_names_only)
    error_msg(0, "Extended header %s of %zu bytes exceeds the limit of 1 MiB; ignored",
              shown_keyword(keyword), size);
  return true;
}

// User and group names get the same cap: no user database holds a longer
// one, and a listing would show it several times over.
void gname_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t size) {
  if (name_too_long(keyword, size)) return;
  decode_string(&st->gname, arg);
}
void uname_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t size) {
  if (name_too_long(keyword, size)) return;
  decode_string(&st->uname, arg);
}
void linkpath_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t size) {
  if (name_too_long(keyword, size)) return;
  decode_string(&st->link_name, arg);
}
void path_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t size) {
  if (name_too_long(keyword, size)) return;
  decode_string(&st->stored_name, arg);
  st->file_name = st->stored_name;
  std::size_t n = st->file_name.size();
  while (n > 1 && st->file_name[n - 1] == '/') n--;
  st->trailing_slash = n != st->file_name.size();
  st->file_name.resize(n);
}
// The stored size follows a "size" record too: a writer that cannot put the
// size into the header field leaves 0 there, and the member's data must
// still be read or skipped by its real length.
void size_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, INT64_MAX, keyword)) {
    st->stat.st_size = static_cast<off_t>(u);
    st->stored_size = static_cast<off_t>(u);
  }
}
void devmajor_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINT32_MAX, keyword))
    st->stat.st_rdev = makedev(static_cast<unsigned>(u), minor(st->stat.st_rdev));
}
void devminor_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINT32_MAX, keyword))
    st->stat.st_rdev = makedev(major(st->stat.st_rdev), static_cast<unsigned>(u));
}
void sparse_major_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINT32_MAX, keyword))
    st->sparse_version_major = static_cast<int>(u);
}
void sparse_minor_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINT32_MAX, keyword))
    st->sparse_version_minor = static_cast<int>(u);
}
// A member whose map records fail to decode is still a sparse member: its
// header's size is the length of its data in the archive. The pairs
// decoded before a bad map record stay and are restored; without its real
// size the member is refused, and the sparse code skips exactly its data.
void sparse_size_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  st->sparse_records = true;
  if (decode_num(&u, arg, INT64_MAX, keyword)) {
    sparse_real_size = static_cast<off_t>(u);
    sparse_real_size_seen = true;
  } else {
    st->sparse_map_bad = true;
  }
}
void sparse_name_decoder(tar_stat *st, const char *keyword, const char *arg,
                         std::size_t size) {
  if (name_too_long(keyword, size)) return;
  path_decoder(st, keyword, arg, size);
  sparse_real_name.assign(arg, size);
  sparse_real_name_seen = true;
}
void sparse_numblocks_decoder(tar_stat *st, const char *keyword, const char *arg,
                              std::size_t) {
  std::uintmax_t u;
  st->sparse_records = true;
  if (decode_num(&u, arg, UINTMAX_MAX, keyword)) {
    sparse_capacity = u;
    st->sparse_map.clear();
  }
}
void sparse_offset_decoder(tar_stat *st, const char *keyword, const char *arg,
                           std::size_t) {
  std::uintmax_t u;
  st->sparse_records = true;
  if (sparse_map_broken) return;
  if (!decode_num(&u, arg, INT64_MAX, keyword)) {
    sparse_map_broken = true;
  } else if (st->sparse_map.size() < sparse_capacity) {
    sparse_pending_offset = static_cast<off_t>(u);
  } else {
    error_msg(0, "Malformed extended header: excess %s=%s", shown_keyword(keyword),
              shown_value(arg));
    sparse_map_broken = true;
  }
}
void sparse_numbytes_decoder(tar_stat *st, const char *keyword, const char *arg,
                             std::size_t) {
  std::uintmax_t u;
  st->sparse_records = true;
  if (sparse_map_broken) return;
  if (!decode_num(&u, arg, INT64_MAX, keyword)) {
    sparse_map_broken = true;
  } else if (st->sparse_map.size() < sparse_capacity) {
    st->sparse_map.push_back({sparse_pending_offset, static_cast<off_t>(u)});
    sparse_pending_offset = 0;
  } else {
    error_msg(0, "Malformed extended header: excess %s=%s", shown_keyword(keyword),
              shown_value(arg));
    sparse_map_broken = true;
  }
}

// "offset,size,offset,size..." for the whole map at once.
bool sparse_map_values(tar_stat *st, const char *keyword, const char *arg) {
  st->sparse_map.clear();
  bool have_offset = false;
  off_t offset = 0;
  const char *p = arg;
  for (;;) {
    if (*p < '0' || *p > '9') {
      error_msg(0, "Malformed extended header: invalid %s=%s", shown_keyword(keyword),
              shown_value(arg));
      return false;
    }
    std::uintmax_t u = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
      unsigned d = *p - '0';
      if (u > (UINTMAX_MAX - d) / 10)
        overflow = true;
      else
        u = u * 10 + d;
    }
    if (!have_offset) {
      if (overflow || u > static_cast<std::uintmax_t>(INT64_MAX)) {
        out_of_range_header(keyword, arg, "0", "9223372036854775807");
        return false;
      }
      offset = static_cast<off_t>(u);
      have_offset = true;
    } else {
      if (overflow) {
        out_of_range_header(keyword, arg, "0", "18446744073709551615");
        return false;
      }
      if (st->sparse_map.size() >= sparse_capacity) {
        error_msg(0, "Malformed extended header: excess %s=%s", shown_keyword(keyword),
              shown_value(arg));
        return false;
      }
      st->sparse_map.push_back({offset, static_cast<off_t>(u)});
      have_offset = false;
    }
    if (*p == 0) {
      if (!have_offset) return true;
      error_msg(0, "Malformed extended header: invalid %s: odd number of values",
                shown_keyword(keyword));
      return false;
    }
    if (*p != ',') {
      const char delimiter[2] = {*p, '\0'};
      error_msg(0, "Malformed extended header: invalid %s: unexpected delimiter %s",
                shown_keyword(keyword), shown_value(delimiter));
      return false;
    }
    p++;
  }
}
void sparse_map_decoder(tar_stat *st, const char *keyword, const char *arg, std::size_t) {
  st->sparse_records = true;
  // The pairs before an error stay; the error itself is reported.
  if (!sparse_map_broken && !sparse_map_values(st, keyword, arg)) sparse_map_broken = true;
}

void dumpdir_decoder(tar_stat *st, const char *, const char *arg, std::size_t size) {
  // Uses the given size instead of stopping at a NUL, so contents with embedded NULs are kept
  // whole, matching what dumpdir_coder writes.
  st->dumpdir.assign(arg, size);
  st->has_dumpdir = true;
}

void volume_label_decoder(tar_stat *, const char *keyword, const char *arg, std::size_t size) {
  if (name_too_long(keyword, size)) return;
  std::string label;
  decode_string(&label, arg);
  volume_label = std::move(label);
}
void volume_filename_decoder(tar_stat *, const char *keyword, const char *arg,
                             std::size_t size) {
  if (name_too_long(keyword, size)) return;
  std::string name;
  decode_string(&name, arg);
  continued_file_name = std::move(name);
}
void volume_size_decoder(tar_stat *, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINTMAX_MAX, keyword)) continued_file_size = u;
}
void volume_offset_decoder(tar_stat *, const char *keyword, const char *arg, std::size_t) {
  std::uintmax_t u;
  if (decode_num(&u, arg, UINTMAX_MAX, keyword)) continued_file_offset = u;
}

// ---- Extended attributes, ACLs and file flags ------------------------------------

constexpr char SCHILY_XATTR[] = "SCHILY.xattr.";
constexpr char LIBARCHIVE_XATTR[] = "LIBARCHIVE.xattr.";

void acl_access_decoder(tar_stat *st, const char *, const char *arg, std::size_t size) {
  st->meta.set().acl_access.assign(arg, size);
}
void acl_default_decoder(tar_stat *st, const char *, const char *arg, std::size_t size) {
  st->meta.set().acl_default.assign(arg, size);
}
void fflags_decoder(tar_stat *st, const char *, const char *arg, std::size_t size) {
  st->meta.set().fflags.assign(arg, size);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes, as the other writer encodes the names it cannot store
// plainly in a keyword.
bool url_decode(const char *s, std::string *out) {
  out->clear();
  for (; *s; s++) {
    if (*s != '%') {
      out->push_back(*s);
      continue;
    }
    int hi = hex_digit(s[1]);
    int lo = hi < 0 ? -1 : hex_digit(s[2]);
    if (lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    s += 2;
  }
  return true;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with or without the '=' padding.
bool base64_decode(const char *s, std::size_t n, std::string *out) {
  out->clear();
  while (n > 0 && s[n - 1] == '=') n--;
  if (n % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; i++) {
    int d = base64_digit(s[i]);
    if (d < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

// The other writer stores each attribute twice, in both forms: the second
// record of a name replaces the first.
void add_xattr(tar_stat *st, std::string name, const char *value, std::size_t size) {
  std::vector<xattr_entry> &xattrs = st->meta.set().xattrs;
  if (!xattrs.empty() && xattrs.back().name == name) {
    xattrs.back().value.assign(value, size);
    return;
  }
  xattrs.push_back({std::move(name), std::string(value, size)});
}

// A record that does not decode sets nothing; the member is named in the
// warning when it is extracted, as for the other attributes it cannot have.
void drop_xattr_record(tar_stat *st, const char *keyword, const char *why) {
  std::string text = "Ignoring extended attribute record ";
  text += quote(keyword);
  text += ": ";
  text += why;
  st->meta.set().bad_xattrs.push_back(std::move(text));
}

// An attribute record of a member; false for any other keyword.
bool decode_xattr_record(tar_stat *st, const char *keyword, const char *value,
                         std::size_t size) {
  if (std::strncmp(keyword, SCHILY_XATTR, sizeof SCHILY_XATTR - 1) == 0) {
    const char *name = keyword + sizeof SCHILY_XATTR - 1;
    if (!*name) {
      drop_xattr_record(st, keyword, "no attribute name");
      return true;
    }
    add_xattr(st, name, value, size);
    return true;
  }
  if (std::strncmp(keyword, LIBARCHIVE_XATTR, sizeof LIBARCHIVE_XATTR - 1) == 0) {
    std::string name, decoded;
    if (!url_decode(keyword + sizeof LIBARCHIVE_XATTR - 1, &name) || name.empty() ||
        name.find('\0') != std::string::npos) {
      drop_xattr_record(st, keyword, "the name is not URL-encoded");
      return true;
    }
    if (!base64_decode(value, size, &decoded)) {
      drop_xattr_record(st, keyword, "the value is not base64");
      return true;
    }
    add_xattr(st, std::move(name), decoded.data(), decoded.size());
    return true;
  }
  return false;
}

// Linear search up to the entry with a null keyword, which must stay last in the table. An unknown
// keyword gives nullptr, and callers have to test for it.
const keyword_handler *locate_handler(const char *keyword) {
  for (const keyword_handler *p = xhdr_tab; p->keyword; p++)
    if (std::strcmp(p->keyword, keyword) == 0) return p;
  return nullptr;
}

// ---- Record parsing -----------------------------------------------------------

using record_handler = void (*)(void *data, const char *keyword, const char *value,
                                std::size_t size);

// Decode the record at *ptr and hand it to handler. False at the end of the
// data or after an error (reported unless silent). The value is passed
// NUL-terminated: the record's newline is replaced for the call.
bool decode_record(xheader *xhdr, char **ptr, record_handler handler, void *data,
                   bool silent) {
  // A record is "LENGTH KEYWORD=VALUE" and a newline, and LENGTH counts all of it, its own digits
  // included. "12 path=abc" with its newline is 2 + 1 + 4 + 1 + 3 + 1 = 12 bytes. *ptr moves only
  // on success, so a malformed record ends the caller's loop.
  char *start = *ptr;
  char *const limit = xhdr->buffer.data() + xhdr->size;
  if (start >= limit) return false;
  std::size_t len_max = limit - start;
  char *p = start;
  while (p < limit && (*p == ' ' || *p == '\t')) p++;
  // Reaching the limit or a NUL is the normal end of the records, so nothing is reported.
  if (p >= limit || *p == 0) return false;
  if (*p < '0' || *p > '9') {
    if (!silent) error_msg(0, "Malformed extended header: missing length");
    return false;
  }
  char *len_start = p;
  std::uintmax_t len = 0;
  bool overflow = false;
  for (; p < limit && *p >= '0' && *p <= '9'; p++) {
    unsigned d = *p - '0';
    if (len > (UINTMAX_MAX - d) / 10)
      overflow = true;
    else
      len = len * 10 + d;
  }
  if (overflow) {
    if (!silent) error_msg(0, "Extended header length is out of allowed range");
    return false;
  }
  // Compared with the bytes left before nextp is formed, so that start + len cannot point beyond
  // the data.
  if (len > len_max) {
    if (!silent) {
      std::string digits(len_start, p - len_start);
      error_msg(0, "Extended header length %*s is out of range",
                static_cast<int>(digits.size()), digits.c_str());
    }
    return false;
  }
  char *nextp = start + len;
  if (p >= limit || (*p != ' ' && *p != '\t')) {
    if (!silent) error_msg(0, "Malformed extended header: missing blank after length");
    return false;
  }
  while (p < limit && (*p == ' ' || *p == '\t')) p++;
  char *keyword = p;
  // The search stays within the declared length. A length too short to reach past the blank, such
  // as 0 or 2, puts nextp at or before keyword; eq is then null and the function returns before
  // nextp[-1] is read.
  char *eq = keyword < nextp
                 ? static_cast<char *>(std::memchr(keyword, '=', nextp - keyword))
                 : nullptr;
  if (!eq) {
    if (!silent) error_msg(0, "Malformed extended header: missing equal sign");
    return false;
  }
  // Also guarantees that eq is not the last byte of the record, so value_size below cannot go
  // negative; it is 0 for an empty value.
  if (nextp[-1] != '\n') {
    if (!silent) error_msg(0, "Malformed extended header: missing newline");
    return false;
  }
  char *value = eq + 1;
  std::size_t value_size = nextp - 1 - value;
  // The keyword is NUL-terminated in place by overwriting the '=' and the
  // newline for the duration of the call.
  *eq = 0;
  nextp[-1] = 0;
  handler(data, keyword, value, value_size);
  *eq = '=';
  // With both bytes put back, the buffer is as it was and can be parsed again, as when
  // xheader_decode follows xheader_decode_name. Handlers must copy what they want to keep, since
  // the terminators are gone after the call.
  nextp[-1] = '\n';
  *ptr = nextp;
  return true;
}

// A member's own record.
void decx(void *data, const char *keyword, const char *value, std::size_t size) {
  tar_stat *st = static_cast<tar_stat *>(data);
  if (xheader_keyword_deleted_p(keyword) || xheader_keyword_override_p(keyword)) return;
  if (decode_xattr_record(st, keyword, value, size)) return;
  const keyword_handler *t = locate_handler(keyword);
  if (t)
    t->decoder(st, keyword, value, size);
  else
    WARNOPT(WARN_UNKNOWN_KEYWORD, 0, "Ignoring unknown extended header keyword `%s'",
            shown_keyword(keyword));
}

// A record of a global header.
void decg(void *, const char *keyword, const char *value, std::size_t size) {
  const keyword_handler *t = locate_handler(keyword);
  // Keywords marked XHDR_GLOBAL take effect at once. The rest, unknown ones included, are saved
  // and replayed for each member by run_override_list, ahead of the member's own records.
  if (t && (t->flags & XHDR_GLOBAL)) {
    t->decoder(&current_stat_info, keyword, value, size);
  } else {
    global_header_saved.push_back({keyword, std::string(value, size)});
  }
}

bool is_sparse_name_keyword(const char *keyword) {
  return std::strcmp(keyword, "ZYN.sparse.name") == 0 ||
         std::strcmp(keyword, "GNU.sparse.name") == 0;
}

bool is_name_keyword(const char *keyword) {
  return std::strcmp(keyword, "path") == 0 || is_sparse_name_keyword(keyword);
}

// Only the naming records, for selecting a member before its full decode.
void decx_name(void *data, const char *keyword, const char *value, std::size_t size) {
  // Comes first so that the other records cost nothing more and raise no unknown keyword warning
  // in this early pass.
  if (!is_name_keyword(keyword)) return;
  if (xheader_keyword_deleted_p(keyword) || xheader_keyword_override_p(keyword)) return;
  if (is_sparse_name_keyword(keyword))
    sparse_name_decoder(static_cast<tar_stat *>(data), keyword, value, size);
  else
    path_decoder(static_cast<tar_stat *>(data), keyword, value, size);
}

void begin_member_records(tar_stat *st) {
  sparse_capacity = st->sparse_map.size();
  sparse_pending_offset = 0;
  sparse_map_broken = false;
  sparse_real_size_seen = false;
  sparse_real_name_seen = false;
  sparse_real_name.clear();
}

// Runs after every other source of values, so the real size beats a "size" record and the sparse
// name beats "path", in whatever order they came. stored_size is left alone and still gives the
// data length in the archive.
void end_member_records(tar_stat *st) {
  if (sparse_real_size_seen) st->stat.st_size = sparse_real_size;
  if (sparse_real_name_seen)
    path_decoder(st, "ZYN.sparse.name", sparse_real_name.c_str(), sparse_real_name.size());
}

template <typename List>
void run_override_list(const List &list, tar_stat *st, bool names_only) {
  for (const keyword_list_entry &kp : list) {
    if (names_only && !is_name_keyword(kp.pattern.c_str())) continue;
    const keyword_handler *t = locate_handler(kp.pattern.c_str());
    // Unknown keywords are passed over without a warning. Decoders overwrite what is there, so a
    // later entry for the same keyword wins over an earlier one.
    if (t) t->decoder(st, t->keyword, kp.value.c_str(), kp.value.size());
  }
}

}  // namespace

const keyword_handler xhdr_tab[] = {
    {"atime", atime_coder, atime_decoder, 0},
    {"comment", nullptr, dummy_decoder, 0},
    {"charset", nullptr, dummy_decoder, 0},
    {"ctime", ctime_coder, ctime_decoder, 0},
    {"gid", gid_coder, gid_decoder, 0},
    {"gname", gname_coder, gname_decoder, 0},
    {"linkpath", linkpath_coder, linkpath_decoder, 0},
    {"mtime", mtime_coder, mtime_decoder, 0},
    {"path", path_coder, path_decoder, 0},
    {"size", size_coder, size_decoder, 0},
    {"uid", uid_coder, uid_decoder, 0},
    {"uname", uname_coder, uname_decoder, 0},
    // Device numbers too large for the ustar fields would otherwise be lost.
    {"devmajor", devmajor_coder, devmajor_decoder, 0},
    {"devminor", devminor_coder, devminor_decoder, 0},
    {"ZYN.sparse.name", path_coder, sparse_name_decoder, XHDR_PROTECTED},
    {"ZYN.sparse.major", sparse_major_coder, sparse_major_decoder, XHDR_PROTECTED},
    {"ZYN.sparse.minor", sparse_minor_coder, sparse_minor_decoder, XHDR_PROTECTED},
    {"ZYN.sparse.realsize", size_coder, sparse_size_decoder, XHDR_PROTECTED},
    {"ZYN.sparse.numblocks", sparse_numblocks_coder, sparse_numblocks_decoder,
     XHDR_PROTECTED},
    {"ZYN.sparse.size", size_coder, sparse_size_decoder, XHDR_PROTECTED},
    {"ZYN.sparse.offset", sparse_offset_coder, sparse_offset_decoder, XHDR_PROTECTED},
    {"ZYN.sparse.numbytes", sparse_numbytes_coder, sparse_numbytes_decoder,
     XHDR_PROTECTED},
    {"ZYN.sparse.map", nullptr, sparse_map_decoder, 0},
    // Other archivers write the same layouts under their own prefix; they
    // are read, never written.
    {"GNU.sparse.name", nullptr, sparse_name_decoder, 0},
    {"GNU.sparse.major", nullptr, sparse_major_decoder, 0},
    {"GNU.sparse.minor", nullptr, sparse_minor_decoder, 0},
    {"GNU.sparse.realsize", nullptr, sparse_size_decoder, 0},
    {"GNU.sparse.numblocks", nullptr, sparse_numblocks_decoder, 0},
    {"GNU.sparse.size", nullptr, sparse_size_decoder, 0},
    {"GNU.sparse.offset", nullptr, sparse_offset_decoder, 0},
    {"GNU.sparse.numbytes", nullptr, sparse_numbytes_decoder, 0},
    {"GNU.sparse.map", nullptr, sparse_map_decoder, 0},
    // Written by xheader_store_meta, which also writes the attributes.
    {"SCHILY.acl.access", nullptr, acl_access_decoder, 0},
    {"SCHILY.acl.default", nullptr, acl_default_decoder, 0},
    {"SCHILY.fflags", nullptr, fflags_decoder, 0},
    {"ZYN.dumpdir", dumpdir_coder, dumpdir_decoder, XHDR_PROTECTED},
    {"ZYN.volume.label", volume_string_coder, volume_label_decoder,
     XHDR_PROTECTED | XHDR_GLOBAL},
    {"ZYN.volume.filename", volume_string_coder, volume_filename_decoder,
     XHDR_PROTECTED | XHDR_GLOBAL},
    {"ZYN.volume.size", volume_number_coder, volume_size_decoder,
     XHDR_PROTECTED | XHDR_GLOBAL},
    {"ZYN.volume.offset", volume_number_coder, volume_offset_decoder,
     XHDR_PROTECTED | XHDR_GLOBAL},
    {nullptr, nullptr, nullptr, 0},
};

// ---- Record text ----------------------------------------------------------------

std::size_t xheader_record_length(std::size_t keyword_length, std::size_t value_length) {
  // The 3 stands for the blank, the '=' and the newline. The digits of the length count towards
  // the length, so d is raised until it agrees with itself: keyword 4 and value 91 give base 98,
  // then 98 + 2 = 100 needs three digits, and 98 + 3 = 101 settles it.
  std::size_t base = keyword_length + value_length + 3;
  std::size_t d = 0;
  for (;;) {
    std::size_t n = decimal_digits(base + d);
    if (n == d) return base + d;
    d = n;
  }
}

std::string xheader_format_time(struct timespec t) {
  char buf[64];
  long ns = t.tv_nsec;
  // A nanosecond count outside 0..999999999 is treated as no fraction at all, which also keeps the
  // subtraction for negative times in range.
  if (ns < 0 || ns >= BILLION) ns = 0;
  int64_t s = t.tv_sec;
  if (ns == 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64, s);
    return buf;
  }
  int n;
  if (s >= 0) {
    n = std::snprintf(buf, sizeof buf, "%" PRId64 ".%09ld", s, ns);
  } else {
    // s + ns/1e9 with s < 0 is -((-s - 1) + (1e9 - ns)/1e9).
    std::uintmax_t whole = static_cast<std::uintmax_t>(-(s + 1));
    // Undoes the conversion in decode_time: s = -2 with ns = 750000000 gives whole = 1 and a
    // fraction of 250000000, printed as "-1.250000000" and trimmed to "-1.25". Using -(s + 1)
    // avoids negating INT64_MIN.
    n = std::snprintf(buf, sizeof buf, "-%" PRIuMAX ".%09ld", whole, BILLION - ns);
  }
  while (n > 0 && buf[n - 1] == '0') n--;
  // The fraction is nonzero on this path, so the trimming stops at one of its digits and cannot
  // eat the point or the whole seconds.
  return std::string(buf, n);
}

// Does nothing when a builder is already open, so each function that appends can call it first
// without losing earlier records.
void xheader_init(xheader *xhdr) {
  if (!xhdr->has_builder) {
    xhdr->has_builder = true;
    xhdr->builder.clear();
    xhdr->size = 0;
  }
}

void xheader_destroy(xheader *xhdr) {
  xhdr->has_builder = false;
  // Swapping with an empty temporary gives the memory back, which clear() would usually keep. This
  // matters after a large header.
  std::string().swap(xhdr->builder);
  xhdr->has_buffer = false;
  std::string().swap(xhdr->buffer);
  xhdr->size = 0;
  xhdr->string_length = 0;
}

void xheader_print_n(xheader *xhdr, const char *keyword, const char *value,
                     std::size_t size) {
  std::size_t klen = std::strlen(keyword);
  // The length has to be known before anything is appended, since it is the first field of the
  // record and includes its own width.
  std::size_t len = xheader_record_length(klen, size);
  xheader_init(xhdr);
  char num[32];
  int n = std::snprintf(num, sizeof num, "%zu ", len);
  std::string &b = xhdr->builder;
  b.append(num, n);
  b.append(keyword, klen);
  b.push_back('=');
  b.append(value, size);
  b.push_back('\n');
  xhdr->size = b.size();
}

void xheader_print(xheader *xhdr, const char *keyword, const char *value) {
  xheader_print_n(xhdr, keyword, value, std::strlen(value));
}

void xheader_store(const char *keyword, tar_stat *st, const void *data) {
  // Once the header is finished or was read from an archive, its text is fixed and further records
  // are ignored.
  if (st->ext_header.has_buffer) return;
  const keyword_handler *t = locate_handler(keyword);
  if (!t || !t->coder) return;
  // An overridden keyword is not written from the member's data, because xheader_finish appends
  // its override value and the record would otherwise appear twice.
  if (xheader_keyword_deleted_p(keyword) || xheader_keyword_override_p(keyword)) return;
  xheader_init(&st->ext_header);
  t->coder(st, keyword, &st->ext_header, data);
}

namespace {

void store_meta_record(tar_stat *st, const char *keyword, const char *value,
                       std::size_t size) {
  if (xheader_keyword_deleted_p(keyword) || xheader_keyword_override_p(keyword)) return;
  xheader_print_n(&st->ext_header, keyword, value, size);
}

// Bytes a keyword cannot hold plainly: the record's '=' ends the keyword.
bool needs_url_encoding(unsigned char c) { return c <= ' ' || c > '~' || c == '%' || c == '='; }

}  // namespace

void xheader_store_meta(tar_stat *st) {
  if (st->ext_header.has_buffer) return;
  if (st->meta.empty()) return;
  const file_meta_data &meta = st->meta.get();
  if (!meta.fflags.empty())
    store_meta_record(st, "SCHILY.fflags", meta.fflags.data(), meta.fflags.size());
  if (!meta.acl_access.empty())
    store_meta_record(st, "SCHILY.acl.access", meta.acl_access.data(), meta.acl_access.size());
  if (!meta.acl_default.empty())
    store_meta_record(st, "SCHILY.acl.default", meta.acl_default.data(),
                      meta.acl_default.size());
  static const char base64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string keyword, value;
  for (const xattr_entry &x : meta.xattrs) {
    bool plain = true;
    for (unsigned char c : x.name)
      if (c == '=' || c == '\n') plain = false;
    if (plain) {
      keyword.assign(SCHILY_XATTR).append(x.name);
      store_meta_record(st, keyword.c_str(), x.value.data(), x.value.size());
      continue;
    }
    // A name the plain form cannot carry goes in the encoded form only.
    keyword.assign(LIBARCHIVE_XATTR);
    for (unsigned char c : x.name) {
      if (needs_url_encoding(c)) {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02X", c);
        keyword.append(esc);
      } else {
        keyword.push_back(static_cast<char>(c));
      }
    }
    value.clear();
    const unsigned char *v = reinterpret_cast<const unsigned char *>(x.value.data());
    std::size_t n = x.value.size(), i = 0;
    for (; i + 2 < n; i += 3) {
      std::uint32_t w = (v[i] << 16) | (v[i + 1] << 8) | v[i + 2];
      for (int k = 18; k >= 0; k -= 6) value.push_back(base64[(w >> k) & 63]);
    }
    if (i < n) {
      std::uint32_t w = v[i] << 16;
      if (i + 1 < n) w |= v[i + 1] << 8;
      value.push_back(base64[(w >> 18) & 63]);
      value.push_back(base64[(w >> 12) & 63]);
      if (i + 1 < n) value.push_back(base64[(w >> 6) & 63]);
    }
    store_meta_record(st, keyword.c_str(), value.data(), value.size());
  }
}

// Starts a value built from pieces: begin, then any number of adds, then end. No other record may
// be added in between, since xheader_string_end takes the last string_length bytes of the builder
// as the value. The count is not reset by end, so each value needs its own begin.
void xheader_string_begin(xheader *xhdr) { xhdr->string_length = 0; }

void xheader_string_add(xheader *xhdr, const char *s) {
  if (xhdr->has_buffer) return;
  xheader_init(xhdr);
  std::size_t n = std::strlen(s);
  xhdr->builder.append(s, n);
  xhdr->string_length += n;
  xhdr->size = xhdr->builder.size();
}

bool xheader_string_end(xheader *xhdr, const char *keyword) {
  if (xhdr->has_buffer) return false;
  xheader_init(xhdr);
  std::string &b = xhdr->builder;
  // The counted pieces must all be in the builder; otherwise the insert position below would wrap
  // around.
  if (xhdr->string_length > b.size()) return false;
  std::size_t klen = std::strlen(keyword);
  std::size_t len = xheader_record_length(klen, xhdr->string_length);
  std::string prefix = std::to_string(len);
  prefix.push_back(' ');
  prefix.append(keyword, klen);
  prefix.push_back('=');
  // The value is already at the end of the builder, so the prefix goes in front of it. Pieces "ab"
  // and "c" under "path" have string_length 3; "12 path=" is inserted before "abc" and the newline
  // follows.
  b.insert(b.size() - xhdr->string_length, prefix);
  b.push_back('\n');
  xhdr->size = b.size();
  return true;
}

void xheader_finish(xheader *xhdr) {
  if (xhdr->has_buffer) return;
  // Must come before has_buffer is set and the builder is moved away. Being last in the text,
  // these records win over earlier ones of the same keyword in a reader that lets later records
  // replace earlier ones.
  for (const keyword_list_entry &kp : keyword_override_list)
    code_string(kp.value.c_str(), kp.pattern.c_str(), xhdr);
  // Opens an empty builder when nothing was stored, so that a header without records still ends up
  // with a valid empty buffer.
  xheader_init(xhdr);
  // The result is bare record text from byte 0, unlike a buffer filled by xheader_read, where a
  // header block comes first.
  xhdr->buffer = std::move(xhdr->builder);
  xhdr->builder.clear();
  xhdr->has_builder = false;
  xhdr->has_buffer = true;
  xhdr->size = xhdr->buffer.size();
}

bool xheader_finish_global(xheader *xhdr) {
  if (!keyword_global_override_list.empty()) {
    xheader_init(xhdr);
    for (const keyword_list_entry &kp : keyword_global_override_list)
      code_string(kp.value.c_str(), kp.pattern.c_str(), xhdr);
  }
  // False means there is nothing to write, neither stored records nor global overrides, and the
  // header is left unfinished.
  if (!xhdr->has_builder) return false;
  xheader_finish(xhdr);
  return true;
}

// ---- Reading --------------------------------------------------------------------

void xheader_read(xheader *xhdr, block *p, off_t size) {
  xheader_destroy(xhdr);
  if (size < 0) size = 0;
  // The copy grows block by block as the archive delivers them, so a
  // declared size larger than the archive costs no more than the archive.
  std::size_t total = static_cast<std::size_t>(size) + BLOCKSIZE;
  xhdr->buffer.reserve(total < (std::size_t(1) << 20) ? total + 1 : (std::size_t(1) << 20));
  xhdr->buffer.append(p->buffer, BLOCKSIZE);
  set_next_block_after(p);
  std::size_t left = static_cast<std::size_t>(size);
  while (left > 0) {
    p = find_next_block();
    if (!p) fatal_msg(0, "Unexpected EOF in archive");
    std::size_t avail = available_space_after(p);
    std::size_t len = left < avail ? left : avail;
    std::string &buf = xhdr->buffer;
    if (buf.size() + len > buf.capacity()) {
      // Doubling, but never past the declared size (and its NUL), and
      // straight to it once the next step would come close: the copy ends
      // no larger than the record, and growing it never holds more than
      // one and a half times the record.
      std::size_t cap = buf.capacity() * 2;
      if (cap < buf.size() + len) cap = buf.size() + len;
      if (cap > (total + 1) / 4 * 3) cap = total + 1;
      // A fresh string takes exactly what it reserves (growing one in place
      // may round up to twice its old capacity).
      std::string grown;
      grown.reserve(cap);
      grown.append(buf);
      buf.swap(grown);
    }
    buf.append(block_bytes(p), len);
    left -= len;
    set_next_block_after(p + (len - 1) / BLOCKSIZE);
  }
  xhdr->size = total;
  xhdr->buffer.push_back(0);
  xhdr->has_buffer = true;
}

void xheader_decode(tar_stat *st) {
  begin_member_records(st);
  // The order sets the precedence, since later values replace earlier ones: global overrides, then
  // saved global records, then the member's own records, then the member overrides.
  // end_member_records goes last for the sparse size and name.
  run_override_list(keyword_global_override_list, st, false);
  run_override_list(global_header_saved, st, false);
  xheader *xhdr = &st->ext_header;
  if (xhdr->has_buffer && xhdr->size > BLOCKSIZE) {
    char *p = xhdr->buffer.data() + BLOCKSIZE;
    while (decode_record(xhdr, &p, decx, st, false)) continue;
  }
  run_override_list(keyword_override_list, st, false);
  end_member_records(st);
}

void xheader_decode_name(tar_stat *st) {
  decoding_names_only = true;
  begin_member_records(st);
  run_override_list(keyword_global_override_list, st, true);
  run_override_list(global_header_saved, st, true);
  xheader *xhdr = &st->ext_header;
  if (xhdr->has_buffer && xhdr->size > BLOCKSIZE) {
    char *p = xhdr->buffer.data() + BLOCKSIZE;
    while (decode_record(xhdr, &p, decx_name, st, true)) continue;
  }
  run_override_list(keyword_override_list, st, true);
  if (sparse_real_name_seen)
    path_decoder(st, "ZYN.sparse.name", sparse_real_name.c_str(), sparse_real_name.size());
  decoding_names_only = false;
}

void xheader_decode_global(xheader *xhdr) {
  // A new global header replaces the saved records of the previous one entirely. Values that decg
  // had already applied at once are not undone.
  global_header_saved.clear();
  if (xhdr->has_buffer && xhdr->size > BLOCKSIZE) {
    char *p = xhdr->buffer.data() + BLOCKSIZE;
    while (decode_record(xhdr, &p, decg, nullptr, false)) continue;
  }
}

void xheader_forget_global() { global_header_saved.clear(); }
