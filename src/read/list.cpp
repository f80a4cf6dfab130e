// The member line of listings and verbose output.
#include "src/read/list.h"

#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/diag.h"
#include "lib/progress.h"
#include "src/core/listing.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/pax/xheader.h"
#include "src/read/reader.h"
#include "util/filemode.h"
#include "util/quotearg.h"

int ugswidth = 19;
int datewidth = 16;
bool volume_label_printed = false;

namespace {

// The line being formatted; kept between lines so that its storage is
// reused.
std::string line;

void put(const char *text, std::size_t len) { line.append(text, len); }
void put(const char *text) { line.append(text); }

// Decimal digits of v, written backwards from the end of buf; returns the
// first digit.
char *format_uint(std::uintmax_t v, char *end) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

void put_uint(std::uintmax_t v) {
  char buf[24];
  char *p = format_uint(v, buf + sizeof buf);
  put(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void put_int(std::intmax_t v) {
  if (v < 0) {
    line.push_back('-');
    put_uint(-static_cast<std::uintmax_t>(v));
  } else {
    put_uint(static_cast<std::uintmax_t>(v));
  }
}

// Two digits of v, with a leading zero.
char *put2(char *p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "block N: " in front of a line.
void put_block_prefix(off_t block_ordinal) {
  put("block ", 6);
  put_int(static_cast<std::intmax_t>(block_ordinal));
  put(": ", 2);
}

// The owner or group column: the name unless ids are asked for; else the
// numeric field, decoded as widely as possible so that ids too large for
// the local type still show. Ids from extended-header records win over the
// header field: the member's own, a global header's or a --pax-option
// override, which leave the descriptor's id different from a field value
// it could hold. The digits are written backwards from the end of buf.
const char *owner_text(const tar_stat *st, const std::string &name, const char *field,
                       std::size_t fieldsize, bool is_uid, char *buf, std::size_t bufsize) {
  // A name from the archive is shown escaped, so that it cannot drive the
  // terminal; plain names come out as they are.
  if (!name.empty() && current_format != FORMAT_V7 && !numeric_owner_option)
    return quotearg_n_style(is_uid ? 2 : 3, escape_quoting_style, name.c_str());
  char *end = buf + bufsize - 1;
  *end = '\0';
  std::uintmax_t id = is_uid ? st->stat.st_uid : st->stat.st_gid;
  std::uintmax_t u = from_header(field, fieldsize, nullptr, 0, UINTMAX_MAX, false, false);
  bool fits = u != UINTMAX_MAX && u == (is_uid ? static_cast<uid_t>(u) : static_cast<gid_t>(u));
  if (current_format == FORMAT_POSIX || (fits && u != id)) return format_uint(id, end);
  if (u != UINTMAX_MAX) return format_uint(u, end);
  long v = is_uid ? static_cast<long>(uid_from_header(field, fieldsize))
                  : static_cast<long>(gid_from_header(field, fieldsize));
  if (v >= 0) return format_uint(static_cast<std::uintmax_t>(v), end);
  char *p = format_uint(-static_cast<std::uintmax_t>(v), end);
  *--p = '-';
  return p;
}

void put_padding(int n) {
  if (n > 0) line.append(static_cast<std::size_t>(n), ' ');
}

// -vvv: a member's attributes (names and sizes), ACLs and flags, one a line
// below it.
void list_meta(const file_meta_data &meta) {
  progress_clear_for(stdlis);
  line.clear();
  auto item = [](const char *label, const std::string &text) {
    put("  ");
    put(label);
    put(quotearg(text.c_str()));
    line.push_back('\n');
  };
  if (!meta.acl_access.empty()) item("acl: ", meta.acl_access);
  if (!meta.acl_default.empty()) item("default acl: ", meta.acl_default);
  for (const xattr_entry &x : meta.xattrs) {
    put("  xattr: ");
    put(quotearg(x.name.c_str()));
    put(" (");
    put_uint(x.value.size());
    put(" bytes)\n");
  }
  if (!meta.fflags.empty()) item("fflags: ", meta.fflags);
  listing_write(line.data(), line.size());
}

}  // namespace

void list_archive() {
  off_t block_ordinal = current_block_ordinal();
  decode_header(current_header, &current_stat_info, &current_format, false);
  if (verbose_option) print_header(&current_stat_info, current_header, block_ordinal);
  if (verbose_option > 2 && !current_stat_info.meta.empty()) list_meta(current_stat_info.meta.get());
  if ((incremental_option || listed_incremental_option) && verbose_option > 2 &&
      current_stat_info.dumpdir_member) {
    if (is_dumpdir(&current_stat_info))
      list_dumpdir(current_stat_info.dumpdir.data(), current_stat_info.dumpdir.size());
    listing_flush();
  }
  skip_member();
}

void print_header(tar_stat *st, block *blk, off_t block_ordinal) {
  if (current_format == FORMAT_POSIX && !volume_label_printed && !volume_label.empty()) {
    print_volume_label();
    volume_label_printed = true;
  }
  simple_print_header(st, blk, block_ordinal);
}

void simple_print_header(tar_stat *st, block *blk, off_t block_ordinal) {
  progress_clear_for(stdlis);
  // The transformed name is shown even when stripping left it empty; the
  // stored one as stored, even when empty (the name extraction would use
  // instead is no name the archive holds).
  const std::string *shown = show_transformed_names_option ? &st->file_name : &st->stored_name;
  const char *temp_name = shown->c_str();

  line.clear();
  if (block_number_option) {
    if (block_ordinal < 0) block_ordinal = current_block_ordinal();
    block_ordinal -= static_cast<off_t>(recent_long_name_blocks);
    block_ordinal -= static_cast<off_t>(recent_long_link_blocks);
    put_block_prefix(block_ordinal);
  }

  if (verbose_option <= 1) {
    put(quotearg(temp_name));
    line.push_back('\n');
    listing_write(line.data(), line.size());
    return;
  }

  char typeflag = blk->header.typeflag;
  char modes[11];
  switch (typeflag) {
    case VOLHDR_TYPE:
      volume_label_printed = true;
      modes[0] = 'V';
      break;
    case MULTIVOL_TYPE: modes[0] = 'M'; break;
    case LONGNAME_TYPE:
    case LONGLINK_TYPE:
      modes[0] = 'L';
      error_msg(0, "Unexpected long name header");
      break;
    case SPARSE_TYPE:
    case REGTYPE:
    case AREGTYPE:
      modes[0] = (!shown->empty() && shown->back() == '/') ? 'd' : '-';
      break;
    case LNKTYPE: modes[0] = 'h'; break;
    case DUMPDIR_TYPE:
    case DIRTYPE: modes[0] = 'd'; break;
    case SYMTYPE: modes[0] = 'l'; break;
    case BLKTYPE: modes[0] = 'b'; break;
    case CHRTYPE: modes[0] = 'c'; break;
    case FIFOTYPE: modes[0] = 'p'; break;
    case CONTTYPE: modes[0] = 'C'; break;
    default: modes[0] = '?'; break;
  }
  pax_decode_mode(st->stat.st_mode, modes + 1);

  const char *time_stamp = tartime(st->mtime, false);
  int time_stamp_len = static_cast<int>(std::strlen(time_stamp));
  if (datewidth < time_stamp_len) datewidth = time_stamp_len;

  char ubuf[32], gbuf[32];
  const char *user = owner_text(st, st->uname, blk->header.uid, sizeof blk->header.uid, true,
                                ubuf, sizeof ubuf);
  const char *group = owner_text(st, st->gname, blk->header.gid, sizeof blk->header.gid, false,
                                 gbuf, sizeof gbuf);

  // The size column: "major,minor" for devices.
  char size[64];
  char *size_end = size + sizeof size;
  char *size_text;
  if (typeflag == CHRTYPE || typeflag == BLKTYPE) {
    size_text = format_uint(static_cast<std::uintmax_t>(minor(st->stat.st_rdev)), size_end);
    *--size_text = ',';
    size_text = format_uint(static_cast<std::uintmax_t>(major(st->stat.st_rdev)), size_text);
  } else if (st->stat.st_size < 0) {
    size_text = format_uint(-static_cast<std::uintmax_t>(st->stat.st_size), size_end);
    *--size_text = '-';
  } else {
    size_text = format_uint(static_cast<std::uintmax_t>(st->stat.st_size), size_end);
  }

  int sizelen = static_cast<int>(size_end - size_text);
  std::size_t userlen = std::strlen(user), grouplen = std::strlen(group);
  int pad = static_cast<int>(userlen) + 1 + static_cast<int>(grouplen) + 1 + sizelen;
  if (pad > ugswidth) ugswidth = pad;

  put(modes, 10);
  // As ls -l marks them: the member carries an ACL or attributes.
  if (!st->meta.empty()) {
    const file_meta_data &meta = st->meta.get();
    if (!meta.acl_access.empty() || !meta.acl_default.empty() || !meta.xattrs.empty())
      line.push_back('+');
  }
  line.push_back(' ');
  put(user, userlen);
  line.push_back('/');
  put(group, grouplen);
  line.push_back(' ');
  put_padding(ugswidth - pad);
  put(size_text, static_cast<std::size_t>(sizelen));
  line.push_back(' ');
  put(time_stamp, static_cast<std::size_t>(time_stamp_len));
  put_padding(datewidth - time_stamp_len);
  line.push_back(' ');
  put(quotearg(temp_name));

  switch (typeflag) {
    case SYMTYPE:
      put(" -> ", 4);
      put(quotearg(st->link_name.c_str()));
      line.push_back('\n');
      break;
    case LNKTYPE:
      put(" link to ", 9);
      put(quotearg(st->link_name.c_str()));
      line.push_back('\n');
      break;
    case AREGTYPE:
    case REGTYPE:
    case SPARSE_TYPE:
    case CHRTYPE:
    case BLKTYPE:
    case DIRTYPE:
    case FIFOTYPE:
    case CONTTYPE:
    case DUMPDIR_TYPE: line.push_back('\n'); break;
    case LONGLINK_TYPE: put("--Long Link--\n"); break;
    case LONGNAME_TYPE: put("--Long Name--\n"); break;
    case VOLHDR_TYPE: put("--Volume Header--\n"); break;
    case MULTIVOL_TYPE:
      put("--Continued at byte ");
      put_uint(uintmax_from_header(blk->oldzyn_header.volume_offset,
                                   sizeof blk->oldzyn_header.volume_offset));
      put("--\n");
      break;
    default: {
      char type_string[2] = {typeflag, '\0'};
      put(" unknown file type ");
      put(quote(type_string));
      line.push_back('\n');
      break;
    }
  }
  listing_write(line.data(), line.size());
}

void print_for_mkdir(const char *dirname, std::size_t length, mode_t mode) {
  if (verbose_option <= 1) return;
  char modes[11];
  modes[0] = 'd';
  pax_decode_mode(mode, modes + 1);
  progress_clear_for(stdlis);
  line.clear();
  if (block_number_option) put_block_prefix(current_block_ordinal());
  put(modes, 10);
  line.push_back(' ');
  static const char creating[] = "Creating directory:";
  put_padding(ugswidth + 1 + datewidth - static_cast<int>(sizeof creating - 1));
  put(creating, sizeof creating - 1);
  line.push_back(' ');
  // At most length bytes of the quoted name, as a precision would.
  const char *quoted = quotearg(dirname);
  put(quoted, strnlen(quoted, length));
  line.push_back('\n');
  listing_write(line.data(), line.size());
}

void print_volume_label() {
  block vblk;
  std::memset(&vblk, 0, sizeof vblk);
  vblk.header.typeflag = VOLHDR_TYPE;
  if (recent_global_header)
    std::memcpy(vblk.header.mtime, recent_global_header->header.mtime, sizeof vblk.header.mtime);

  tar_stat vstat;
  tar_stat_init(&vstat);
  vstat.file_name.assign(1, '.');  // GCC 12 misreads the literal assign (-Wrestrict)
  archive_format_t dummy;
  archive_format_t saved_format = current_format;
  decode_header(&vblk, &vstat, &dummy, false);
  vstat.stored_name = vstat.file_name = volume_label;
  // The zeroed block has no magic: its owner columns are the empty
  // numeric fields, whatever the member being read.
  current_format = dummy;
  simple_print_header(&vstat, &vblk, 0);
  current_format = saved_format;
  tar_stat_destroy(&vstat);
}

const char *tartime(struct timespec t, bool full) {
  static char buffer[64];
  time_t s = t.tv_sec;
  int ns = static_cast<int>(t.tv_nsec);
  bool negative = s < 0;
  if (negative && ns != 0) {
    s++;
    ns = 1000000000 - ns;
  }

  // Members of one archive often share a time stamp: the last conversion
  // is kept.
  static struct tm last_tm;
  static time_t last_s;
  static int last_zone = -1;  // 0 local, 1 UTC, -1 none yet
  struct tm *tm = &last_tm;
  if (last_zone != static_cast<int>(utc_option) || last_s != s) {
    tm = utc_option ? gmtime_r(&s, &last_tm) : localtime_r(&s, &last_tm);
    last_zone = tm ? static_cast<int>(utc_option) : -1;
    last_s = s;
  }
  if (tm) {
    long year = tm->tm_year + 1900L;
    if (!full && year >= 0 && year <= 9999) {
      char *p = buffer;
      p = put2(p, static_cast<int>(year / 100));
      p = put2(p, static_cast<int>(year % 100));
      *p++ = '-';
      p = put2(p, tm->tm_mon + 1);
      *p++ = '-';
      p = put2(p, tm->tm_mday);
      *p++ = ' ';
      p = put2(p, tm->tm_hour);
      *p++ = ':';
      p = put2(p, tm->tm_min);
      *p = '\0';
      return buffer;
    }
    if (full) {
      std::snprintf(buffer, sizeof buffer, "%04ld-%02d-%02d %02d:%02d:%02d",
                    tm->tm_year + 1900L, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                    tm->tm_sec);
      code_ns_fraction(ns, buffer + std::strlen(buffer));
    } else {
      std::snprintf(buffer, sizeof buffer, "%04ld-%02d-%02d %02d:%02d", tm->tm_year + 1900L,
                    tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min);
    }
    return buffer;
  }

  // Out of the range the calendar can show: the seconds as a number.
  char digits[32];
  std::uintmax_t mag = negative ? -static_cast<std::uintmax_t>(s) : static_cast<std::uintmax_t>(s);
  std::snprintf(digits, sizeof digits, "%s%ju", negative ? "-" : "", mag);
  if (full) {
    std::snprintf(buffer, sizeof buffer, "%s", digits);
    code_ns_fraction(ns, buffer + std::strlen(buffer));
  } else {
    std::snprintf(buffer, sizeof buffer, "%6s", digits);
  }
  return buffer;
}

void pax_decode_mode(mode_t mode, char *string) { mode_permissions_string(mode, string); }

void code_ns_fraction(int ns, char *p) {
  if (ns == 0) {
    *p = '\0';
    return;
  }
  *p++ = '.';
  char digits[10];
  std::snprintf(digits, sizeof digits, "%09d", ns);
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') n--;
  std::memcpy(p, digits, static_cast<std::size_t>(n));
  p[n] = '\0';
}
