// The request loop of the remote tape server: one line per request, one
// reply per request, raw data after the R reply and after the W request.
//
// Nothing a request says decides how much memory is taken: lines longer
// than DECK_MAX_LINE are skipped, counts beyond DECK_MAX_COUNT are refused,
// and numbers are scanned digit by digit with their range checked.
#include "deck/server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "deck/allow.h"
#include "util/full_writev.h"

namespace {

int sys_open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
int sys_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

}  // namespace

const deck_device_ops deck_system_ops = {sys_open, close, read, write, lseek, sys_ioctl};

namespace {

struct keyword {
  const char *name;
  int value;
};

const keyword open_flag_kw[] = {
    {"APPEND", O_APPEND},       {"CREAT", O_CREAT},   {"DSYNC", O_DSYNC},
    {"EXCL", O_EXCL},           {"LARGEFILE", O_LARGEFILE}, {"NOCTTY", O_NOCTTY},
    {"NONBLOCK", O_NONBLOCK},   {"RDONLY", O_RDONLY}, {"RDWR", O_RDWR},
    {"RSYNC", O_RSYNC},         {"SYNC", O_SYNC},     {"TRUNC", O_TRUNC},
    {"WRONLY", O_WRONLY},       {nullptr, 0}};

const keyword seek_whence_kw[] = {
    {"SET", SEEK_SET}, {"CUR", SEEK_CUR}, {"END", SEEK_END}, {nullptr, 0}};

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skip the prefix when the text is longer than it and starts with it; then
// take the first name of the table the text starts with, as a whole word.
bool xlat_kw(const char *text, const char *prefix, const keyword *kw, int *value,
             const char **rest) {
  std::size_t plen = std::strlen(prefix);
  if (std::strlen(text) > plen && std::strncmp(text, prefix, plen) == 0) text += plen;
  for (; kw->name; kw++) {
    std::size_t n = std::strlen(kw->name);
    if (std::strncmp(text, kw->name, n) == 0 && !is_alnum(text[n])) {
      *value = kw->value;
      *rest = text + n;
      return true;
    }
  }
  return false;
}

enum num_status { NUM_OK, NUM_INVALID, NUM_RANGE };

// Blanks, an optional sign, decimal digits and nothing after them. The
// magnitude is kept in an unsigned accumulator checked before every digit.
num_status scan_number(const char *s, bool *negative, uintmax_t *magnitude) {
  while (is_blank(*s)) s++;
  *negative = false;
  if (*s == '+' || *s == '-') *negative = *s++ == '-';
  if (!is_digit(*s)) return NUM_INVALID;
  uintmax_t v = 0;
  bool overflow = false;
  for (; is_digit(*s); s++) {
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (UINTMAX_MAX - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
  }
  if (*s) return NUM_INVALID;
  *magnitude = v;
  return overflow ? NUM_RANGE : NUM_OK;
}

// A count: a minus sign makes any nonzero count out of range.
num_status parse_count(const char *s, uintmax_t *out) {
  bool negative = false;
  uintmax_t v = 0;
  num_status st = scan_number(s, &negative, &v);
  if (st != NUM_OK) return st;
  if (negative && v != 0) return NUM_RANGE;
  *out = v;
  return NUM_OK;
}

num_status parse_signed(const char *s, intmax_t min, intmax_t max, intmax_t *out) {
  bool negative = false;
  uintmax_t v = 0;
  num_status st = scan_number(s, &negative, &v);
  if (st != NUM_OK) return st;
  if (negative) {
    if (v > static_cast<uintmax_t>(-(min + 1)) + 1) return NUM_RANGE;
    *out = v == 0 ? 0 : -static_cast<intmax_t>(v - 1) - 1;
  } else {
    if (v > static_cast<uintmax_t>(max)) return NUM_RANGE;
    *out = static_cast<intmax_t>(v);
  }
  return NUM_OK;
}

// One token of a mode line: a decimal number or a flag name.
bool mode_token(const char **p, int *value, bool *is_name) {
  const char *s = *p;
  while (is_blank(*s)) s++;
  if (is_digit(*s)) {
    uintmax_t v = 0;
    for (; is_digit(*s); s++) {
      v = v * 10 + static_cast<unsigned>(*s - '0');
      if (v > INT32_MAX) return false;
    }
    *value = static_cast<int>(v);
    *is_name = false;
  } else {
    if (!xlat_kw(s, "O_", open_flag_kw, value, &s)) return false;
    *is_name = true;
  }
  while (is_blank(*s)) s++;
  *p = s;
  return true;
}

// A '|'-joined list; *names tells whether it held a flag name.
bool mode_list(const char **p, bool first_may_end_list, int *value, bool *names,
               bool *ended_by_blank) {
  *value = 0;
  *names = false;
  *ended_by_blank = false;
  const char *s = *p;
  for (bool first = true;; first = false) {
    int v;
    bool is_name;
    const char *before = s;
    if (!mode_token(&s, &v, &is_name)) return false;
    *value |= v;
    *names |= is_name;
    if (*s == '|') {
      s++;
      continue;
    }
    if (*s && first && first_may_end_list && s > before && is_blank(s[-1])) {
      *ended_by_blank = true;
      *p = s;
      return true;
    }
    *p = s;
    return *s == '\0';
  }
}

}  // namespace

// The client sends its own numeric value followed by the names; the names
// are the host's own values, so when they are there they win over the
// number, which may come from a host that encodes the flags differently.
bool decode_open_flag(const char *text, int *flags) {
  const char *p = text;
  int first_value, rest_value;
  bool first_names, rest_names, more;
  if (!mode_list(&p, true, &first_value, &first_names, &more)) return false;
  if (!more) {
    *flags = first_value;
    return true;
  }
  bool unused;
  if (!mode_list(&p, false, &rest_value, &rest_names, &unused)) return false;
  *flags = !first_names && rest_names ? rest_value : first_value | rest_value;
  return true;
}

namespace {

constexpr int CONTINUE = -1;  // a handler's result: read the next request

// The request stream: lines and raw data from one buffer over in_fd.
class request_input {
 public:
  enum line_status { LINE_OK, LINE_EOF, LINE_TOO_LONG };

  explicit request_input(int fd) : fd_(fd), buf_(new char[BUF_SIZE]) {}

  // The next line with its newline (the last line of the input may lack
  // it). A line longer than DECK_MAX_LINE is read to its end but only its
  // beginning is kept.
  line_status read_line(std::string &line) {
    line.clear();
    bool too_long = false, any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) break;
      any = true;
      const char *start = buf_.get() + pos_;
      const char *nl = static_cast<const char *>(std::memchr(start, '\n', len_ - pos_));
      std::size_t n = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      pos_ += n;
      if (!too_long) {
        std::size_t room = DECK_MAX_LINE - line.size();
        if (n > room) {
          line.append(start, room);
          too_long = true;
        } else {
          line.append(start, n);
        }
      }
      if (nl) break;
    }
    if (!any) return LINE_EOF;
    return too_long ? LINE_TOO_LONG : LINE_OK;
  }

  // Up to count bytes into buf (or thrown away when buf is null); fewer at
  // the end of the input or on a read error, which leaves *err set.
  std::size_t read_data(char *buf, std::size_t count, int *err) {
    *err = 0;
    std::size_t got = 0;
    while (got < count) {
      if (pos_ < len_) {
        std::size_t n = len_ - pos_;
        if (n > count - got) n = count - got;
        if (buf) std::memcpy(buf + got, buf_.get() + pos_, n);
        pos_ += n;
        got += n;
        continue;
      }
      if (buf && count - got >= BUF_SIZE) {
        // Large data goes straight to its place.
        ssize_t n = read_some(buf + got, count - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (!fill()) break;
    }
    if (got < count) *err = error_;
    return got;
  }

 private:
  static constexpr std::size_t BUF_SIZE = 64 * 1024;

  ssize_t read_some(char *p, std::size_t n) {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      error_ = errno;
      return -1;
    }
  }
  bool fill() {
    ssize_t r = read_some(buf_.get(), BUF_SIZE);
    if (r <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(r);
    return true;
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  int error_ = 0;
};

class server {
 public:
  server(int in_fd, int out_fd, const deck_config &config)
      : in_(in_fd), in_fd_(in_fd), out_(out_fd), cfg_(config), ops_(*config.ops) {}

  int run() {
    std::string line;
    int status = 0;
    for (;;) {
      request_input::line_status ls = in_.read_line(line);
      if (ls == request_input::LINE_EOF) {
        debug(10, "reached EOF\n");
        break;
      }
      debug(10, "C: %s", line.c_str());
      if (ls == request_input::LINE_TOO_LONG) {
        reply_error(EINVAL, "Request line too long");
        continue;
      }
      strip_newline(line);
      const char *arg = line.c_str() + 1;
      int r;
      switch (line[0]) {
        case 'C':
          close_device();
          r = 0;
          break;
        case 'I': r = iocop_device(arg); break;
        case 'L': r = lseek_device(arg); break;
        case 'O': r = open_device(arg); break;
        case 'R': r = read_device(arg); break;
        case 'S': r = status_device(arg); break;
        case 'W': r = write_device(arg); break;
        default:
          debug(1, "garbage input %s\n", line.c_str());
          reply_error(EINVAL, "Garbage command");
          r = 1;
          break;
      }
      if (r != CONTINUE) {
        status = r;
        break;
      }
    }
    if (device_fd_ >= 0) {
      if (status == 0)
        close_device();
      else
        ops_.close(device_fd_);
    }
    for (int fd : relay_)
      if (fd >= 0) ::close(fd);
    return status;
  }

 private:
  __attribute__((format(printf, 3, 4))) void debug(int level, const char *format, ...) {
    if (!cfg_.debug_out || cfg_.debug_level < level) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(cfg_.debug_out, format, ap);
    va_end(ap);
    std::fflush(cfg_.debug_out);
  }

  static void strip_newline(std::string &line) {
    if (line.size() > 1 && line.back() == '\n') line.pop_back();
  }

  // Write the whole reply; a client that has gone away shows as the end
  // of the input on the next read.
  void send(const char *p, std::size_t n, const char *data = nullptr, std::size_t data_len = 0) {
    full_writev(out_, p, n, data, data_len);
  }

  void reply_ok(uintmax_t n, const char *data = nullptr, std::size_t data_len = 0) {
    char b[32];
    int len = std::snprintf(b, sizeof b, "A%ju\n", n);
    debug(10, "S: %s", b);
    send(b, static_cast<std::size_t>(len), data, data_len);
  }

  void reply_error(int e, const char *text) {
    debug(10, "S: E%d\n", e);
    debug(10, "S: %s\n", text);
    debug(1, "error: %s\n", text);
    char b[512];
    int len = std::snprintf(b, sizeof b, "E%d\n%.480s\n", e, text);
    send(b, static_cast<std::size_t>(len));
  }

  void reply_errno(int e) { reply_error(e, std::strerror(e)); }

  // Grow the data buffer (never shrinking it) to hold count bytes.
  bool prepare_record_buffer(std::size_t count) {
    if (count <= record_size_) return true;
    char *p = new (std::nothrow) char[count];
    if (!p) {
      reply_errno(ENOMEM);
      return false;
    }
    record_.reset(p);
    record_size_ = count;
    fit_pipes(count);
    return true;
  }

  // Records larger than a default pipe (64 KiB) would cost a pair of
  // context switches every 64 KiB: where the descriptors are pipes and
  // the system allows, they are given room for a whole record (up to
  // 1 MiB). Small records are faster with the default.
  void fit_pipes(std::size_t count) {
    constexpr std::size_t limit = 1 << 20;
    if (count <= 64 * 1024) return;
    int want = static_cast<int>(count + 4096 < limit ? count + 4096 : limit);
    fcntl(in_fd_, F_SETPIPE_SZ, want);
    fcntl(out_, F_SETPIPE_SZ, want);
  }

  // The second line of a request; false at the end of the input, which
  // ends the server.
  bool read_second_line(std::string &line, bool *too_long) {
    request_input::line_status ls = in_.read_line(line);
    if (ls == request_input::LINE_EOF) {
      debug(1, "unexpected EOF\n");
      return false;
    }
    debug(10, "C: %s", line.c_str());
    *too_long = ls == request_input::LINE_TOO_LONG;
    strip_newline(line);
    return true;
  }

  int open_device(const char *path_text) {
    std::string path = path_text;
    std::string mode;
    bool too_long;
    if (!read_second_line(mode, &too_long)) return 1;
    int flags;
    if (too_long || !decode_open_flag(mode.c_str(), &flags)) {
      reply_error(EINVAL, "invalid open mode");
      return CONTINUE;
    }
    if (device_fd_ >= 0) {
      ops_.close(device_fd_);
      device_fd_ = -1;
    }
    int fd;
    if (cfg_.policy && cfg_.policy->restricted()) {
      const char *why = nullptr;
      fd = deck_policy_open(*cfg_.policy, path.c_str(), flags, 0666, &why);
      if (fd < 0 && why) debug(1, "refused to open %s: %s\n", path.c_str(), why);
    } else {
      fd = ops_.open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
      reply_errno(errno);
      return CONTINUE;
    }
    device_fd_ = fd;
    reply_ok(0);
    return CONTINUE;
  }

  void close_device() {
    if (ops_.close(device_fd_) != 0) {
      reply_errno(errno);
      return;
    }
    device_fd_ = -1;
    reply_ok(0);
  }

  int lseek_device(const char *offset_text) {
    intmax_t offset = 0;
    switch (parse_signed(offset_text, INT64_MIN, INT64_MAX, &offset)) {
      case NUM_INVALID: reply_error(EINVAL, "Invalid seek offset"); return CONTINUE;
      case NUM_RANGE: reply_error(EINVAL, "Seek offset out of range"); return CONTINUE;
      case NUM_OK: break;
    }
    std::string dir;
    bool too_long;
    if (!read_second_line(dir, &too_long)) return 1;
    int whence;
    const char *rest;
    if (!too_long && dir.size() == 1) {
      if (dir[0] < '0' || dir[0] > '2') {
        reply_error(EINVAL, "Seek direction out of range");
        return CONTINUE;
      }
      whence = dir[0] == '0' ? SEEK_SET : dir[0] == '1' ? SEEK_CUR : SEEK_END;
    } else if (too_long || !xlat_kw(dir.c_str(), "SEEK_", seek_whence_kw, &whence, &rest) ||
               *rest) {
      reply_error(EINVAL, "Invalid seek direction");
      return CONTINUE;
    }
    off_t r = ops_.lseek(device_fd_, static_cast<off_t>(offset), whence);
    if (r < 0)
      reply_errno(errno);
    else
      reply_ok(static_cast<uintmax_t>(r));
    return CONTINUE;
  }

  // A count of R or W: false when refused (the reply has been sent).
  bool get_count(const char *text, std::size_t *count, bool *too_big) {
    uintmax_t v = 0;
    *too_big = false;
    switch (parse_count(text, &v)) {
      case NUM_INVALID: reply_error(EINVAL, "Invalid byte count"); return false;
      case NUM_RANGE: reply_error(EINVAL, "Byte count out of range"); return false;
      case NUM_OK: break;
    }
    *count = v > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(v);
    if (v > DECK_MAX_COUNT) *too_big = true;
    return true;
  }

  // A file or block device is read into a pipe of the server's own and
  // moved on from there to the reply by page references, instead of
  // being copied into the data buffer and out again. Only when the pipe
  // holds the whole count, so a reply is still one read of up to count
  // bytes. False when nothing was done: the device (a tape, say) or the
  // output cannot be spliced, and the caller reads as usual.
  bool read_by_splice(std::size_t count) {
    // Small records go faster with one read and one write.
    if (splice_off_ || &ops_ != &deck_system_ops || count < 64 * 1024) return false;
    if (relay_[0] < 0) {
      if (pipe2(relay_, O_CLOEXEC) < 0) {
        splice_off_ = true;
        return false;
      }
    }
    int capacity = fcntl(relay_[1], F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<std::size_t>(capacity) < count)
      capacity = fcntl(relay_[1], F_SETPIPE_SZ, static_cast<int>(count));
    if (capacity < 0 || static_cast<std::size_t>(capacity) < count) return false;
    ssize_t n;
    do n = splice(device_fd_, nullptr, relay_[1], nullptr, count, SPLICE_F_MOVE);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EINVAL) {
        splice_off_ = true;
        return false;
      }
      reply_errno(errno);
      return true;
    }
    reply_ok(static_cast<uintmax_t>(n));
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t m = splice(relay_[0], nullptr, out_, nullptr, left, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      left -= static_cast<std::size_t>(m);
    }
    if (left > 0) {
      // The output takes no splices: the rest goes through the buffer,
      // and so does every later read.
      splice_off_ = true;
      std::size_t got = 0;
      while (got < left) {
        ssize_t m = ::read(relay_[0], record_.get() + got, left - got);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) break;
        got += static_cast<std::size_t>(m);
      }
      send(record_.get(), got);
    }
    return true;
  }

  int read_device(const char *count_text) {
    std::size_t count;
    bool too_big;
    if (!get_count(count_text, &count, &too_big)) return CONTINUE;
    if (too_big) {
      reply_error(EINVAL, "Byte count out of range");
      return CONTINUE;
    }
    if (!prepare_record_buffer(count)) return 1;
    if (read_by_splice(count)) return CONTINUE;
    ssize_t n;
    do n = ops_.read(device_fd_, record_.get(), count);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      reply_errno(errno);
      return CONTINUE;
    }
    reply_ok(static_cast<uintmax_t>(n), record_.get(), static_cast<std::size_t>(n));
    return CONTINUE;
  }

  int write_device(const char *count_text) {
    std::size_t count;
    bool too_big;
    if (!get_count(count_text, &count, &too_big)) return CONTINUE;
    int err;
    if (too_big) {
      // The data is on its way: pass over it so the next request is read
      // where it starts, then refuse.
      in_.read_data(nullptr, count, &err);
      reply_error(EINVAL, "Byte count out of range");
      return CONTINUE;
    }
    if (!prepare_record_buffer(count)) return 1;
    if (in_.read_data(record_.get(), count, &err) != count) {
      if (err == 0)
        reply_error(EIO, "Premature eof");
      else
        reply_errno(err);
      return CONTINUE;
    }
    std::size_t done = 0;
    while (done < count) {
      ssize_t w = ops_.write(device_fd_, record_.get() + done, count - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        reply_errno(w == 0 ? ENOSPC : errno);
        return CONTINUE;
      }
      done += static_cast<std::size_t>(w);
    }
    reply_ok(count);
    return CONTINUE;
  }

  int iocop_device(const char *op_text) {
    intmax_t op = 0, count = 0;
    if (parse_signed(op_text, INT16_MIN, INT16_MAX, &op) != NUM_OK) {
      reply_error(EINVAL, "Invalid operation code");
      return CONTINUE;
    }
    std::string count_line;
    bool too_long;
    if (!read_second_line(count_line, &too_long)) return 1;
    switch (too_long ? NUM_INVALID : parse_signed(count_line.c_str(), INT32_MIN, INT32_MAX, &count)) {
      case NUM_INVALID: reply_error(EINVAL, "Invalid byte count"); return CONTINUE;
      case NUM_RANGE: reply_error(EINVAL, "Byte count out of range"); return CONTINUE;
      case NUM_OK: break;
    }
    if (cfg_.policy && cfg_.policy->read_only &&
        (op == MTWEOF || op == MTWSM || op == MTERASE)) {
      debug(1, "refused tape operation %jd: the server is read-only\n", op);
      reply_errno(EACCES);
      return CONTINUE;
    }
    struct mtop mt;
    mt.mt_op = static_cast<short>(op);
    mt.mt_count = static_cast<int>(count);
    if (ops_.ioctl(device_fd_, MTIOCTOP, &mt) < 0)
      reply_errno(errno);
    else
      reply_ok(0);
    return CONTINUE;
  }

  int status_device(const char *rest) {
    if (*rest) {
      reply_error(EINVAL, "Unexpected arguments");
      return CONTINUE;
    }
    struct mtget st;
    std::memset(&st, 0, sizeof st);
    if (ops_.ioctl(device_fd_, MTIOCGET, &st) < 0)
      reply_errno(errno);
    else
      reply_ok(sizeof st, reinterpret_cast<const char *>(&st), sizeof st);
    return CONTINUE;
  }

  request_input in_;
  int in_fd_;
  int out_;
  const deck_config &cfg_;
  const deck_device_ops &ops_;
  int device_fd_ = -1;
  int relay_[2] = {-1, -1};   // the pipe reads are spliced through
  bool splice_off_ = false;   // the device or the output takes no splices
  std::unique_ptr<char[]> record_;
  std::size_t record_size_ = 0;
};

}  // namespace

int deck_serve(int in_fd, int out_fd, const deck_config &config) {
  server s(in_fd, out_fd, config);
  return s.run();
}
