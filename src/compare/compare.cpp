// The per-member comparison of -d (and of the verification pass): one check
// per member kind, each reading the file system and reporting what differs.
// File contents are read in large pieces into one buffer and compared with
// the member data where it lies in the record buffer.

#include "src/compare/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/misc.h"
#include "lib/progress.h"
#include "src/core/listing.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/read/list.h"
#include "src/read/reader.h"
#include "src/sparse/sparse.h"
#include "src/xattrs/xattrs.h"
#include "util/quotearg.h"

char *diff_buffer;
int diff_handle = -1;
bool now_verifying;

namespace {

constexpr mode_t MODE_ALL = 07777;

page_aligned_buffer diff_storage;
std::size_t diff_buffer_size;

// Member data may come in pieces larger than a record when records are read
// ahead; one read per piece needs a buffer at least that large. It grows at
// most a few times in a run, never per block.
void reserve_diff_buffer(std::size_t size) {
  if (size <= diff_buffer_size) return;
  diff_storage = page_aligned_alloc(size);
  diff_buffer = diff_storage.data;
  diff_buffer_size = size;
}

// Read up to count bytes, as many calls as a short read takes; returns the
// count read or SAFE_READ_ERROR.
std::size_t read_fully(int fd, char *buf, std::size_t count) {
  std::size_t total = 0;
  while (total < count) {
    std::size_t n = safe_read(fd, buf + total, count - total);
    if (n == SAFE_READ_ERROR) return n;
    if (n == 0) break;
    total += n;
  }
  return total;
}

const char *member_name() { return current_stat_info.file_name.c_str(); }

bool mode_differs(const struct stat *st) {
  return (st->st_mode & MODE_ALL) != (current_stat_info.stat.st_mode & MODE_ALL);
}

// Open the file for reading without making it a controlling terminal or
// waiting on it; with --atime-preserve=system, without touching its access
// time where the owner may ask for that.
int open_for_compare(const char *name) {
  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (atime_preserve_option == ATIME_PRESERVE_SYSTEM) {
    int fd = open(name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
  }
  return open(name, flags);
}

// The status of the member's file when it is a regular file; otherwise the
// difference is reported, the member's data skipped, and false returned.
bool regular_file_status(const char *name, struct stat *st) {
  if (!get_stat_data(name, st)) {
    skip_member();
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    report_difference(&current_stat_info, "File type differs");
    skip_member();
    return false;
  }
  return true;
}

// The file opened for comparison, or -1 after the failure was reported and
// the member's data skipped.
int open_member_file(const char *name) {
  int fd = open_for_compare(name);
  if (fd < 0) {
    open_diag(name);
    report_difference(&current_stat_info, nullptr);
    skip_member();
  }
  return fd;
}

void report_sparse_difference(tar_stat *st, const char *message) {
  report_difference(st, "%s", message);
}

// Put back the times found before the file was read, then close it.
void finish_compared_file(int fd, const char *name, const struct stat *st) {
  if (atime_preserve_option == ATIME_PRESERVE_REPLACE) {
    struct timespec ts[2] = {st->st_atim, st->st_mtim};
    if (futimens(fd, ts) != 0) utime_error(name);
  }
  if (close(fd) != 0) close_diag(name);
}

// Attributes, ACLs and flags, when the options ask for them.
void diff_meta(const char *name) {
  if (!meta_options_on()) return;
  if (const char *m = meta_differs(&current_stat_info, name))
    report_difference(&current_stat_info, "%s", m);
}

void diff_dir() {
  struct stat st;
  if (!get_stat_data(member_name(), &st)) return;
  if (!S_ISDIR(st.st_mode))
    report_difference(&current_stat_info, "File type differs");
  else if (mode_differs(&st))
    report_difference(&current_stat_info, "Mode differs");
  else
    diff_meta(member_name());
}

void diff_file() {
  const char *name = member_name();
  struct stat st;
  if (!regular_file_status(name, &st)) return;

  if (mode_differs(&st)) report_difference(&current_stat_info, "Mode differs");
  if (!sys_compare_uid(&st, &current_stat_info.stat))
    report_difference(&current_stat_info, "Uid differs");
  if (!sys_compare_gid(&st, &current_stat_info.stat))
    report_difference(&current_stat_info, "Gid differs");
  if (tar_timespec_cmp(st.st_mtim, current_stat_info.mtime) != 0)
    report_difference(&current_stat_info, "Mod time differs");
  diff_meta(name);

  if (current_header->header.typeflag != SPARSE_TYPE &&
      st.st_size != current_stat_info.stat.st_size) {
    report_difference(&current_stat_info, "Size differs");
    skip_member();
    return;
  }

  int fd = open_member_file(name);
  if (fd < 0) return;

  diff_handle = fd;
  if (current_stat_info.sparse) {
    off_t size_left;
    sparse_diff_file(fd, &current_stat_info, report_sparse_difference, &size_left);
    skip_file(size_left);
    current_stat_info.data_consumed = true;
  } else {
    read_and_process(&current_stat_info, process_rawdata);
  }
  diff_handle = -1;

  finish_compared_file(fd, name, &st);
}

void diff_link() {
  struct stat file_data, link_data;
  if (get_stat_data(member_name(), &file_data) &&
      get_stat_data(current_stat_info.link_name.c_str(), &link_data) &&
      !sys_compare_links(&file_data, &link_data))
    report_difference(&current_stat_info, "Not linked to %s",
                      quote_n(1, current_stat_info.link_name.c_str()));
}

void diff_symlink() {
  const std::string &target = current_stat_info.link_name;
  std::size_t len = target.size();
  // One byte more than the stored target, so a longer link shows.
  static std::string linkbuf;
  if (linkbuf.size() < len + 1) linkbuf.resize(len + 1);
  ssize_t status = readlink(member_name(), linkbuf.data(), len + 1);

  if (status < 0) {
    if (errno == ENOENT)
      readlink_warn(member_name());
    else
      readlink_diag(member_name());
    report_difference(&current_stat_info, nullptr);
  } else if (static_cast<std::size_t>(status) != len ||
             std::memcmp(linkbuf.data(), target.data(), len) != 0) {
    report_difference(&current_stat_info, "Symlink differs");
  } else {
    // The link's own attributes: meta_differs never follows the name.
    diff_meta(member_name());
  }
}

void diff_special() {
  struct stat st;
  if (!get_stat_data(member_name(), &st)) return;

  char typeflag = current_header->header.typeflag;
  bool type_ok = typeflag == CHRTYPE   ? S_ISCHR(st.st_mode)
                 : typeflag == BLKTYPE ? S_ISBLK(st.st_mode)
                                       : S_ISFIFO(st.st_mode);
  if (!type_ok) {
    report_difference(&current_stat_info, "File type differs");
    return;
  }
  if ((typeflag == CHRTYPE || typeflag == BLKTYPE) &&
      st.st_rdev != current_stat_info.stat.st_rdev) {
    report_difference(&current_stat_info, "Device number differs");
    return;
  }
  if (mode_differs(&st)) report_difference(&current_stat_info, "Mode differs");
  diff_meta(member_name());
}

void diff_dumpdir(tar_stat *st) {
  const char *name = st->file_name.c_str();
  struct stat dir_stat;
  dev_t dev = 0;
  if (deref_stat(name, &dir_stat, true) == 0)
    dev = dir_stat.st_dev;
  else if (errno == ENOENT)
    stat_warn(name);
  else
    stat_diag(name);

  // Scanned as the incremental dumper would, as a name found below the
  // command line's; no text (an unreadable directory) means no comparison.
  const directory *dir = scan_directory(name, dev, false);
  const char *contents = dir ? directory_contents(dir) : nullptr;
  if (contents &&
      dumpdir_cmp(st->dumpdir.data(), st->dumpdir.size(), contents, dumpdir_size(contents)) != 0)
    report_difference(st, "Contents differ");
}

// The tail of a file begun on an earlier volume: compared from its offset.
void diff_multivol() {
  if (current_stat_info.trailing_slash) {
    diff_dir();
    return;
  }

  const char *name = member_name();
  struct stat st;
  if (!regular_file_status(name, &st)) return;

  off_t offset = off_from_header(current_header->oldzyn_header.offset,
                                 sizeof current_header->oldzyn_header.offset);
  if (offset < 0 || st.st_size != offset + current_stat_info.stat.st_size) {
    report_difference(&current_stat_info, "Size differs");
    skip_member();
    return;
  }

  int fd = open_member_file(name);
  if (fd < 0) return;
  if (lseek(fd, offset, SEEK_SET) < 0) {
    seek_diag_details(name, offset);
    report_difference(&current_stat_info, nullptr);
    close(fd);
    skip_member();
    return;
  }

  diff_handle = fd;
  read_and_process(&current_stat_info, process_rawdata);
  diff_handle = -1;
  if (close(fd) != 0) close_diag(name);
}

}  // namespace

void report_difference(const tar_stat *st, const char *format, ...) {
  if (format) {
    progress_clear_for(stdlis);
    std::string line = quotearg_colon(st->file_name.c_str());
    line += ": ";
    va_list ap, aq;
    va_start(ap, format);
    va_copy(aq, ap);
    int n = std::vsnprintf(nullptr, 0, format, aq);
    va_end(aq);
    std::size_t at = line.size();
    line.resize(at + static_cast<std::size_t>(n < 0 ? 0 : n) + 1);
    if (n > 0) std::vsnprintf(line.data() + at, static_cast<std::size_t>(n) + 1, format, ap);
    va_end(ap);
    line.back() = '\n';
    listing_write(line.data(), line.size());
  }
  set_exit_status(TAREXIT_DIFFERS);
}

bool process_noop(std::size_t, char *) { return true; }

bool process_rawdata(std::size_t bytes, char *data) {
  reserve_diff_buffer(bytes);
  std::size_t status = read_fully(diff_handle, diff_buffer, bytes);

  if (status == SAFE_READ_ERROR) {
    read_error(member_name());
    report_difference(&current_stat_info, nullptr);
    return false;
  }
  if (status != bytes) {
    report_difference(&current_stat_info,
                      bytes == 1 ? "Could only read %lu of %lu byte"
                                 : "Could only read %lu of %lu bytes",
                      static_cast<unsigned long>(status), static_cast<unsigned long>(bytes));
    return false;
  }
  if (std::memcmp(data, diff_buffer, bytes) != 0) {
    report_difference(&current_stat_info, "Contents differ");
    return false;
  }
  return true;
}

void read_and_process(tar_stat *st, data_processor processor) {
  off_t size = st->stat.st_size;
  mv_begin(st);
  while (size > 0) {
    block *data = find_next_block();
    if (!data) {
      error_msg(0, "Unexpected EOF in archive");
      break;
    }
    std::size_t chunk = available_space_after(data);
    if (static_cast<off_t>(chunk) > size) chunk = static_cast<std::size_t>(size);
    if (!processor(chunk, block_bytes(data))) processor = process_noop;
    set_next_block_after(data + (chunk - 1) / BLOCKSIZE);
    size -= static_cast<off_t>(chunk);
    mv_size_left(size);
  }
  mv_end();
  st->data_consumed = true;
}

bool get_stat_data(const char *file_name, struct stat *st) {
  if (deref_stat(file_name, st, dereference_option) == 0) return true;
  if (errno == ENOENT)
    stat_warn(file_name);
  else
    stat_diag(file_name);
  report_difference(&current_stat_info, nullptr);
  return false;
}

bool sys_compare_uid(const struct stat *a, const struct stat *b) { return a->st_uid == b->st_uid; }
bool sys_compare_gid(const struct stat *a, const struct stat *b) { return a->st_gid == b->st_gid; }
bool sys_compare_links(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

int dumpdir_cmp(const char *a, std::size_t a_size, const char *b, std::size_t b_size) {
  auto ended = [](const char *s, std::size_t size, std::size_t i) {
    return i >= size || s[i] == '\0';
  };
  auto entry_len = [](const char *s, std::size_t size, std::size_t i) {
    const void *nul = std::memchr(s + i, '\0', size - i);
    return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - (s + i)) : size - i;
  };

  std::size_t i = 0;
  while (!ended(a, a_size, i)) {
    // Rename and temporary-directory records end the walk.
    if (a[i] == 'R' || a[i] == 'T' || a[i] == 'X') return ended(b, b_size, i) ? 0 : 1;
    if (ended(b, b_size, i)) return 1;
    std::size_t alen = entry_len(a, a_size, i);
    std::size_t blen = entry_len(b, b_size, i);
    switch (a[i]) {
      case 'Y':
      case 'N':
        if ((b[i] != 'Y' && b[i] != 'N') || alen != blen ||
            std::memcmp(a + i + 1, b + i + 1, alen - 1) != 0)
          return 1;
        break;
      case 'D':
        if (alen != blen || std::memcmp(a + i, b + i, alen) != 0) return 1;
        break;
      default:
        // Not a valid dumpdir entry: the directory cannot be shown equal.
        return 1;
    }
    i += alen + 1;
  }
  return ended(b, b_size, i) ? 0 : 1;
}

void diff_init() {
  reserve_diff_buffer(record_size);
  // Directory dumps are compared with fresh scans, which consult the
  // snapshot as the dumper would.
  if (listed_incremental_option) read_directory_file();
}

void diff_archive() {
  set_next_block_after(current_header);
  decode_header(current_header, &current_stat_info, &current_format, true);

  // --strip-components took the whole name: there is no file to compare,
  // as there would be none to extract.
  if (current_stat_info.file_name.empty()) {
    skip_member();
    return;
  }

  if (verbose_option) {
    if (now_verifying) {
      progress_clear_for(stdlis);
      listing_write("Verify ", 7);
    }
    print_header(&current_stat_info, current_header, -1);
  }

  char typeflag = current_header->header.typeflag;
  switch (typeflag) {
    case LNKTYPE:
      diff_link();
      break;
    case SYMTYPE:
      diff_symlink();
      break;
    case CHRTYPE:
    case BLKTYPE:
    case FIFOTYPE:
      diff_special();
      break;
    case DIRTYPE:
    case DUMPDIR_TYPE:
      if (is_dumpdir(&current_stat_info)) diff_dumpdir(&current_stat_info);
      diff_dir();
      break;
    case MULTIVOL_TYPE:
      diff_multivol();
      break;
    case VOLHDR_TYPE:
      break;
    default: {
      // The type byte comes from the archive: shown escaped like a name.
      const char type[2] = {typeflag, '\0'};
      error_msg(0, "%s: Unknown file type `%s', diffed as normal file",
                quotearg_colon(member_name()), quotearg_n(1, type));
    }
      [[fallthrough]];
    case AREGTYPE:
    case REGTYPE:
    case CONTTYPE:
    case SPARSE_TYPE:
      if (current_stat_info.trailing_slash)
        diff_dir();
      else
        diff_file();
      break;
  }

  // Kinds without data carry none, but a damaged header may claim some:
  // step over it so that the next header is found.
  skip_member();
}
