// The snapshot file of --listed-incremental: read in any of its three
// versions before the scan, written as version 2 after the archive is
// closed. The previous snapshot is the only record of the last dump, so it
// is never truncated: a regular snapshot is replaced by renaming a complete
// new file over it; only a name that is no regular file (/dev/null) is
// written in place.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "lib/diag.h"
#include "lib/misc.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/names/names.h"
#include "util/quotearg.h"

FILE *listed_incremental_stream = nullptr;

namespace {

constexpr const char SNAPSHOT_SIGNATURE[] = "ZYN tar";
constexpr const char SNAPSHOT_PROGRAM_VERSION[] = "1.23";
constexpr int SNAPSHOT_VERSION = 2;

const char *snapshot_name = "";
std::string snapshot_target;    // absolute name of the file (a link's target)
bool snapshot_regular = false;  // replaced by rename, not rewritten in place
struct stat snapshot_stat;      // of the file opened (its target when a link)

// ---- Version 2 fields ----------------------------------------------------------

[[noreturn]] void snapshot_eof() {
  fatal_msg(0, "%s: %s", quotearg_colon(snapshot_name), "Unexpected EOF in snapshot file");
}

// Read decimal digits into buf; returns the character after them (EOF or
// the terminator). A 21st digit is fatal.
int read_digits(FILE *fp, char *buf, std::size_t max_digits, std::size_t *len) {
  std::size_t i = 0;
  int c;
  while ((c = getc_unlocked(fp)) != EOF && '0' <= c && c <= '9') {
    if (i == max_digits) fatal_msg(0, "Field too long while reading snapshot file");
    buf[i++] = static_cast<char>(c);
  }
  buf[i] = '\0';
  *len = i;
  if (c == EOF && ferror(fp)) fatal_msg(errno, "Read error in snapshot file");
  return c;
}

// An unsigned field up to max; false at a clean end of file before the
// first digit.
bool read_unsigned_num(FILE *fp, std::uintmax_t max, std::uintmax_t *out) {
  char buf[24];
  std::size_t len;
  int c = read_digits(fp, buf, 20, &len);
  if (c == EOF) {
    if (len == 0) return false;
    fatal_msg(0, "Unexpected EOF in snapshot file");
  }
  if (c != 0 || len == 0) fatal_msg(0, "Unexpected field value in snapshot file");
  errno = 0;
  std::uintmax_t v = std::strtoumax(buf, nullptr, 10);
  if (errno || v > max) fatal_msg(errno, "Unexpected field value in snapshot file");
  *out = v;
  return true;
}

// A signed field: an optional '-', then digits.
bool read_signed_num(FILE *fp, std::intmax_t min, std::intmax_t max, std::intmax_t *out) {
  int c = getc_unlocked(fp);
  if (c == EOF) {
    if (ferror(fp)) fatal_msg(errno, "Read error in snapshot file");
    return false;
  }
  char buf[26];
  std::size_t len;
  bool negative = c == '-';
  if (negative) {
    buf[0] = '-';
    c = read_digits(fp, buf + 1, 19, &len);
    len++;
  } else {
    ungetc(c, fp);
    c = read_digits(fp, buf, 20, &len);
  }
  if (c == EOF) fatal_msg(0, "Unexpected EOF in snapshot file");
  if (c != 0 || len == (negative ? 1u : 0u)) fatal_msg(0, "Unexpected field value in snapshot file");
  errno = 0;
  std::intmax_t v = std::strtoimax(buf, nullptr, 10);
  if (errno || v < min || v > max) fatal_msg(errno, "Unexpected field value in snapshot file");
  *out = v;
  return true;
}

void read_timespec(FILE *fp, struct timespec *t) {
  std::intmax_t s;
  std::uintmax_t ns;
  if (!read_signed_num(fp, std::numeric_limits<time_t>::min(),
                       std::numeric_limits<time_t>::max(), &s) ||
      !read_unsigned_num(fp, 999999999, &ns))
    snapshot_eof();
  t->tv_sec = static_cast<time_t>(s);
  t->tv_nsec = static_cast<long>(ns);
}

// A NUL-ended string; end of file inside it is fatal.
void read_string(FILE *fp, std::string *s) {
  // Kept from string to string: it grows to the longest one.
  static char *line = nullptr;
  static std::size_t room = 0;
  ssize_t n = getdelim(&line, &room, '\0', fp);
  if (n <= 0 || line[n - 1] != '\0') {
    if (ferror(fp)) fatal_msg(errno, "Read error in snapshot file");
    snapshot_eof();
  }
  s->assign(line, static_cast<std::size_t>(n - 1));
}

void read_incr_db_2(FILE *fp) {
  read_timespec(fp, &newer_mtime_option);
  std::string name, entry, contents;
  for (;;) {
    std::uintmax_t nfs, dev, ino;
    if (!read_unsigned_num(fp, 1, &nfs)) return;
    struct timespec mtime;
    read_timespec(fp, &mtime);
    if (!read_unsigned_num(fp, std::numeric_limits<dev_t>::max(), &dev) ||
        !read_unsigned_num(fp, std::numeric_limits<ino_t>::max(), &ino))
      snapshot_eof();
    read_string(fp, &name);
    contents.clear();
    for (;;) {
      read_string(fp, &entry);
      if (entry.size() < 2) break;
      contents.append(entry);
      contents.push_back('\0');
    }
    // A record whose entries ended but not the record itself (the file
    // ends there, or something else follows) lacks its terminator.
    int c = getc_unlocked(fp);
    if (c == EOF && ferror(fp)) fatal_msg(errno, "Read error in snapshot file");
    if (c != 0)
      fatal_msg(0, "%s: %s", quotearg_colon(snapshot_name), "Missing record terminator");
    contents.push_back('\0');
    note_directory(name.c_str(), mtime, static_cast<dev_t>(dev), static_cast<ino_t>(ino),
                   nfs != 0, false, contents.data(), contents.size());
  }
}

// ---- Versions 0 and 1 ------------------------------------------------------------

bool read_line(FILE *fp, std::string *line) {
  line->clear();
  int c;
  while ((c = getc_unlocked(fp)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return !line->empty();
}

void line_error(long lineno, int err, const char *message) {
  error_msg(err, "%s:%ld: %s", quotearg_colon(snapshot_name), lineno, message);
}

// A decimal number at *p followed by a space; *p moves past the space (or
// to the end). On failure the message, -1, and *p past the next space.
template <typename T>
T parse_field(const char **p, long lineno, const char *message) {
  const char *s = *p;
  char *end;
  errno = 0;
  bool ok;
  T value;
  if constexpr (std::is_signed_v<T>) {
    std::intmax_t v = std::strtoimax(s, &end, 10);
    ok = end != s && errno == 0 && v >= std::numeric_limits<T>::min() &&
         v <= std::numeric_limits<T>::max();
    value = static_cast<T>(v);
  } else {
    ok = '0' <= *s && *s <= '9';
    std::uintmax_t v = std::strtoumax(s, &end, 10);
    ok = ok && end != s && errno == 0 && v <= std::numeric_limits<T>::max();
    value = static_cast<T>(v);
  }
  int err = errno;
  if (!ok || *end != ' ') {
    line_error(lineno, err, message);
    const char *sp = std::strchr(s, ' ');
    *p = sp ? sp + 1 : s + std::strlen(s);
    return static_cast<T>(-1);
  }
  *p = end + 1;
  return value;
}

void read_incr_db_01(FILE *fp, int version, const std::string &first_line) {
  long lineno = 1;
  std::string line;
  if (version == 1) {
    if (!read_line(fp, &line)) {
      read_error(snapshot_name);
      return;
    }
    lineno++;
  } else {
    line = first_line;
  }

  {
    const char *s = line.c_str();
    char *end;
    errno = 0;
    std::intmax_t sec = std::strtoimax(s, &end, 10);
    bool ok = end != s && errno == 0 && sec >= std::numeric_limits<time_t>::min() &&
              sec <= std::numeric_limits<time_t>::max();
    long nsec = 0;
    if (ok && version == 1 && *end && *end != '\n') {
      const char *n = end + 1;
      errno = 0;
      std::uintmax_t v = std::strtoumax(n, &end, 10);
      ok = end != n && errno == 0 && v <= 999999999;
      nsec = static_cast<long>(v);
    }
    if (ok) {
      newer_mtime_option.tv_sec = static_cast<time_t>(sec);
      newer_mtime_option.tv_nsec = nsec;
    } else {
      line_error(lineno, errno, "Invalid time stamp");
      newer_mtime_option.tv_sec = std::numeric_limits<time_t>::min();
      newer_mtime_option.tv_nsec = -1;
    }
  }

  while (read_line(fp, &line)) {
    lineno++;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const char *p = line.c_str();
    bool nfs = *p == '+';
    if (nfs) p++;
    struct timespec mtime = {0, 0};
    if (version == 1) {
      mtime.tv_sec = parse_field<time_t>(&p, lineno, "Invalid modification time (seconds)");
      long ns = parse_field<long>(&p, lineno, "Invalid modification time (nanoseconds)");
      if (ns > 999999999) {
        line_error(lineno, 0, "Invalid modification time (nanoseconds)");
        ns = -1;
      }
      mtime.tv_nsec = ns;
    }
    dev_t dev = parse_field<dev_t>(&p, lineno, "Invalid device number");
    ino_t ino = parse_field<ino_t>(&p, lineno, "Invalid inode number");
    std::string name = p;
    unquote_string(name.data());
    name.resize(std::strlen(name.c_str()));
    note_directory(name.c_str(), mtime, dev, ino, nfs, false, nullptr, 0);
  }
}

// ---- Writing ------------------------------------------------------------------------

bool put_num(FILE *fp, const char *fmt, std::intmax_t v) {
  return std::fprintf(fp, fmt, v) >= 0 && putc_unlocked('\0', fp) != EOF;
}

bool write_directory_file_entry(const directory *d, FILE *fp) {
  // The whole record goes to the stream at once.
  std::string record;
  record.reserve(d->name.size() + (d->dump ? d->dump->contents.size() : 0) + 80);
  char buf[64];
  auto field = [&record, &buf](int n) {
    record.append(buf, static_cast<std::size_t>(n) + 1);  // with its NUL
  };
  field(std::snprintf(buf, sizeof buf, "%d", (d->flags & DIR_NFS) ? 1 : 0));
  field(std::snprintf(buf, sizeof buf, "%jd", static_cast<std::intmax_t>(d->mtime.tv_sec)));
  field(std::snprintf(buf, sizeof buf, "%ld", d->mtime.tv_nsec));
  field(std::snprintf(buf, sizeof buf, "%ju", static_cast<std::uintmax_t>(d->device_number)));
  field(std::snprintf(buf, sizeof buf, "%ju", static_cast<std::uintmax_t>(d->inode_number)));
  record.append(d->name.c_str(), d->name.size() + 1);
  if (d->dump)
    for (const char *name : d->dump->index) {
      const char *entry = name - 1;
      if (*entry == 'Y' || *entry == 'N' || *entry == 'D')
        record.append(entry, std::strlen(entry) + 1);
    }
  record.append("\0\0", 2);
  std::fwrite(record.data(), 1, record.size(), fp);
  return !ferror(fp);
}

// The name the new snapshot goes to: a symbolic link's final target, so
// the link itself stays.
bool snapshot_new = false;  // none existed: made by write_replacing at the end

std::string resolved_snapshot_name() {
  char *real = realpath(snapshot_name, nullptr);
  if (!real) return snapshot_name;
  std::string r = real;
  free(real);
  return r;
}

// No snapshot by that name: the new one will be made beside where it
// goes, as the old one is replaced, once the dump has ended. False (errno
// set) when its directory could not take it.
bool start_new_snapshot() {
  std::string name = snapshot_name;
  std::size_t slash = name.rfind('/');
  std::string dir = dir_part(snapshot_name);
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  // Absolute now: -C changes the working directory before the end.
  char *real = realpath(dir.c_str(), nullptr);
  if (!real) return false;
  snapshot_target = real;
  free(real);
  if (snapshot_target.back() != '/') snapshot_target += '/';
  snapshot_target.append(name, slash == std::string::npos ? 0 : slash + 1, std::string::npos);
  mode_t mask = umask(0);
  umask(mask);
  snapshot_stat = {};
  snapshot_stat.st_mode = S_IFREG | (0666 & ~mask);
  snapshot_stat.st_uid = geteuid();
  snapshot_stat.st_gid = getegid();
  snapshot_regular = true;
  snapshot_new = true;
  return true;
}

void write_replacing(FILE *old_stream) {
  const std::string &target = snapshot_target;
  std::size_t slash = target.rfind('/');
  std::string dir = dir_part(target.c_str());
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    open_error(temp.c_str());
    return;
  }
  // The new file keeps the old one's permissions, and its owner where the
  // process may give it away.
  if (fchmod(fd, snapshot_stat.st_mode & 07777) != 0) call_arg_warn("chmod", temp.c_str());
  if (geteuid() == 0 && fchown(fd, snapshot_stat.st_uid, snapshot_stat.st_gid) != 0)
    call_arg_warn("chown", temp.c_str());
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    open_error(temp.c_str());
    close(fd);
    unlink(temp.c_str());
    return;
  }
  // Fewer, larger writes than the default buffer's (which the stream
  // uses until it is closed, below).
  constexpr std::size_t BUFFER = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[BUFFER]);
  setvbuf(fp, buffer.get(), _IOFBF, BUFFER);
  bool ok = write_snapshot_stream(fp) && std::fflush(fp) == 0;
  if (!ok) write_error(snapshot_name);
  if (ok && fsync(fileno(fp)) != 0) {
    call_arg_error("fsync", snapshot_name);
    ok = false;
  }
  if (std::fclose(fp) != 0 && ok) {
    close_error(snapshot_name);
    ok = false;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    call_arg_error("rename", snapshot_name);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
  } else {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  if (old_stream && std::fclose(old_stream) != 0) close_error(snapshot_name);
}

void write_in_place(FILE *fp) {
  // Devices and pipes have nothing to truncate; a seekable one starts over.
  if (fseeko(fp, 0, SEEK_SET) != 0 && errno != ESPIPE) {
    seek_error(snapshot_name);
  }
  bool ok = write_snapshot_stream(fp) && std::fflush(fp) == 0;
  if (!ok) write_error(snapshot_name);
  if (std::fclose(fp) != 0 && ok) close_error(snapshot_name);
}

// Ends the run with exit status 1 (unless it already failed).
[[noreturn]] void exit_with_status_1() {
  set_exit_status(TAREXIT_DIFFERS);
  pax_exit();
}

}  // namespace

void read_snapshot_stream(FILE *fp, const char *file_name) {
  snapshot_name = file_name;
  std::string line;
  if (!read_line(fp, &line)) {
    if (ferror(fp)) read_error(file_name);
    return;
  }
  int version = 0;
  std::size_t siglen = sizeof SNAPSHOT_SIGNATURE - 1;
  if (line.compare(0, siglen, SNAPSHOT_SIGNATURE) == 0) {
    const char *p = line.c_str() + siglen;
    if (*p != '-' || !(p = std::strchr(p + 1, '-'))) {
      warn_msg(0, "Bad incremental file format");
      exit_with_status_1();
    }
    errno = 0;
    char *end;
    unsigned long v = std::strtoul(p + 1, &end, 10);
    if (v > 2) {
      warn_msg(0, "Unsupported incremental format version: %lu", v);
      exit_with_status_1();
    }
    version = static_cast<int>(v);
  }
  if (version == 2)
    read_incr_db_2(fp);
  else
    read_incr_db_01(fp, version, line);
  if (ferror(fp)) read_error(file_name);
}

void read_directory_file() {
  snapshot_name = listed_incremental_option;
  // Comparing only consults the snapshot: it neither writes it nor makes
  // one where there was none (a missing one is an empty one).
  bool read_only = subcommand_option == SUBCOMMAND_DIFF;
  int fd = open(snapshot_name, read_only ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CLOEXEC);
  if (fd < 0 && !read_only && errno == ENOENT) {
    // A new snapshot is made only when the dump has ended: a run that is
    // interrupted or fails leaves no empty one behind, which would pass
    // for a snapshot of nothing. Its directory must take it, as an open
    // with O_CREAT would have checked now.
    struct stat st;
    if (lstat(snapshot_name, &st) == 0) {
      // A dangling symbolic link: the file is made where it leads.
      fd = open(snapshot_name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } else if (errno == ENOENT && start_new_snapshot()) {
      if (name_from_list()) blank_name_list();
      return;
    }
  }
  if (fd < 0) {
    if (!(read_only && errno == ENOENT)) open_error(snapshot_name);
    return;
  }
  FILE *fp = fdopen(fd, read_only ? "r" : "r+");
  if (!fp || fstat(fd, &snapshot_stat) != 0) {
    open_error(snapshot_name);
    if (fp)
      std::fclose(fp);
    else
      close(fd);
    return;
  }
  // A snapshot is read whole: in larger pieces than the default buffer's.
  static char buffer[64 * 1024];
  setvbuf(fp, buffer, _IOFBF, sizeof buffer);
  listed_incremental_stream = fp;
  snapshot_regular = S_ISREG(snapshot_stat.st_mode);
  // Taken now: -C changes the working directory before the end.
  snapshot_target = resolved_snapshot_name();

  // The first name's -C change, so that the names read next are taken
  // relative to that directory.
  if (name_from_list()) blank_name_list();

  // --level=0: the old contents count as empty, but the file keeps them
  // until the new snapshot replaces it.
  if (incremental_level == 0) return;
  // Records of real trees take some 40 to 100 bytes of the file: room for
  // that many spares the tables most of their growth. Only up to a bound:
  // the size is not a count of records (a sparse or damaged file is large
  // and may hold none), and beyond it the tables grow as records arrive.
  constexpr off_t RESERVE_MAX = off_t(1) << 18;
  if (snapshot_regular && snapshot_stat.st_size > 0)
    reserve_directories(static_cast<std::size_t>(
        std::min<off_t>(snapshot_stat.st_size / 48, RESERVE_MAX)));
  read_snapshot_stream(fp, snapshot_name);
}

bool write_snapshot_stream(FILE *fp) {
  std::fprintf(fp, "%s-%s-%d\n", SNAPSHOT_SIGNATURE, SNAPSHOT_PROGRAM_VERSION, SNAPSHOT_VERSION);
  if (!put_num(fp, "%jd", static_cast<std::intmax_t>(start_time.tv_sec)) ||
      !put_num(fp, "%jd", static_cast<std::intmax_t>(start_time.tv_nsec)))
    return false;
  if (ferror(fp)) return false;
  for (const directory *d = directory_list_head(); d; d = d->next)
    if ((d->flags & DIR_FOUND) && !write_directory_file_entry(d, fp)) return false;
  return !ferror(fp);
}

void write_directory_file() {
  FILE *fp = listed_incremental_stream;
  if (!fp && !snapshot_new) return;
  listed_incremental_stream = nullptr;
  snapshot_new = false;
  if (snapshot_regular)
    write_replacing(fp);
  else
    write_in_place(fp);
}
