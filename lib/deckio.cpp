// The archive system-call dispatch and the remote tape client.
#include "lib/deckio.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mtio.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/diag.h"
#include "lib/interrupt.h"
#include "util/full_writev.h"

const char *deck_dev_name__;
#ifndef TAR_DEFAULT_DECK_COMMAND
#define TAR_DEFAULT_DECK_COMMAND "/usr/local/libexec/deck"
#endif
const char default_deck_command[] = TAR_DEFAULT_DECK_COMMAND;
const char *deck_command = default_deck_command;
const char *rsh_command_option = nullptr;
bool force_local_option = false;

std::size_t safe_read(int fd, void *buf, std::size_t count) {
  for (;;) {
    ssize_t n = read(fd, buf, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) {
      interrupt_poll();
      continue;
    }
    // Some kernels refuse huge reads; callers never ask for that much, but
    // a read of INT_MAX bytes or more is retried smaller, as is usual.
    if (errno == EINVAL && count > (1u << 30)) {
      count = 1u << 30;
      continue;
    }
    return SAFE_READ_ERROR;
  }
}

std::size_t full_write(int fd, const void *buf, std::size_t count) {
  return full_pwrite(fd, buf, count, -1);
}

std::size_t full_pwrite(int fd, const void *buf, std::size_t count, off_t offset) {
  const char *p = static_cast<const char *>(buf);
  std::size_t total = 0;
  while (total < count) {
    ssize_t n = offset < 0 ? write(fd, p + total, count - total)
                           : pwrite(fd, p + total, count - total,
                                    offset + static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) {
        interrupt_poll();
        continue;
      }
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    total += static_cast<std::size_t>(n);
    // A signal that comes once part of the data is out cuts the write short
    // instead of failing it; the rest could wait for ever.
    if (total < count) interrupt_poll();
  }
  return total;
}

ssize_t full_pread(int fd, void *buf, std::size_t count, off_t offset) {
  char *p = static_cast<char *>(buf);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = offset < 0 ? read(fd, p + got, count - got)
                           : pread(fd, p + got, count - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got == 0) return -1;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool deck_is_remote(const char *name, bool force_local) {
  deck_dev_name__ = nullptr;
  if (force_local || !name) return false;
  const char *colon = std::strchr(name, ':');
  if (!colon || colon == name) return false;
  for (const char *p = name; p < colon; p++)
    if (*p == '/') return false;
  deck_dev_name__ = colon;
  return true;
}

// ---- The remote tape client --------------------------------------------------
//
// A remote archive is a connection to the deck server on its host, started
// through a remote shell and spoken to over two pipes. The archiver sees a
// descriptor at or above REMOTE_FD_BIAS.
//
// A reply is believed only when it parses completely: anything else means
// the pipes are out of step, and the connection is shut down with EIO
// rather than letting the next bytes be taken for data. A write counts as
// done only when the server's reply says so.

namespace {

constexpr int MAXUNIT = 4;
// A status line (the letter, the number and blanks before them) ends
// within this many bytes.
constexpr std::size_t COMMAND_BUFFER_SIZE = 64;
// Records larger than a default pipe (64 KiB) cost a pair of context
// switches every 64 KiB; the pipes are then enlarged to hold a whole
// record, up to this size. Small records are faster with the default.
constexpr std::size_t PIPE_SIZE_LIMIT = 1 << 20;
constexpr std::size_t DEFAULT_PIPE_SIZE = 64 * 1024;
// Data of a write at least this large is spliced into the request pipe.
constexpr std::size_t SPLICE_MIN = 64 * 1024;
// The message line of an error reply is passed over up to this length.
constexpr std::size_t MESSAGE_LIMIT = 4096;

struct connection {
  int from_remote = -1;  // replies and data come in here
  int to_remote = -1;    // requests and data go out here
  pid_t shell = -1;      // the remote shell process
  // Bytes read from the reply pipe and not yet used: reply lines are
  // taken from here, and data continues from here before reading on. It
  // holds a small record with its reply line, so that takes one read.
  char inbuf[64 * 1024];
  std::size_t inpos = 0, inlen = 0;
  std::size_t pipe_size = DEFAULT_PIPE_SIZE;
};

connection connections[MAXUNIT];

// Collect the remote shell. It ends when its input closes; one that does
// not within a few seconds is stopped.
void reap_shell(pid_t pid) {
  if (pid < 0) return;
  for (int i = 0; i < 300; i++) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Close the connection's pipes and free its slot; returns its shell.
pid_t release_connection(connection &c) {
  if (c.from_remote >= 0) close(c.from_remote);
  if (c.to_remote >= 0) close(c.to_remote);
  c.from_remote = c.to_remote = -1;
  c.inpos = c.inlen = 0;
  c.pipe_size = DEFAULT_PIPE_SIZE;
  pid_t pid = c.shell;
  c.shell = -1;
  return pid;
}

// Shells of connections handed to a child: collected once it has ended.
std::vector<pid_t> detached_shells;

}  // namespace

void _deck_shutdown(int handle, int errno_value) {
  reap_shell(release_connection(connections[handle]));
  errno = errno_value;
}

void deck_detach(int fd) {
  if (!deck_is_remote_fd(fd)) return;
  int handle = fd - REMOTE_FD_BIAS;
  if (handle < 0 || handle >= MAXUNIT) return;
  pid_t pid = release_connection(connections[handle]);
  if (pid >= 0) detached_shells.push_back(pid);
}

void deck_reap_detached() {
  for (pid_t pid : detached_shells) reap_shell(pid);
  detached_shells.clear();
}

namespace {

bool valid_handle(int handle) {
  return handle >= 0 && handle < MAXUNIT && connections[handle].to_remote >= 0;
}

// Room in both pipes for a transfer of length bytes and its reply line,
// where the system allows. Failure only keeps the smaller pipes.
void fit_pipes(int handle, std::size_t length) {
  connection &c = connections[handle];
  if (length <= c.pipe_size || c.pipe_size >= PIPE_SIZE_LIMIT) return;
  std::size_t want = length + 4096 < PIPE_SIZE_LIMIT ? length + 4096 : PIPE_SIZE_LIMIT;
  fcntl(c.to_remote, F_SETPIPE_SZ, static_cast<int>(want));
  fcntl(c.from_remote, F_SETPIPE_SZ, static_cast<int>(want));
  c.pipe_size = want;
}

// Write the whole text with SIGPIPE ignored, so that a dead remote shell
// shows as a failed write.
// A second buffer, if given, follows the first in the same system call,
// unless it is large: its pages are then handed to the pipe by reference
// (vmsplice) instead of being copied. That is safe because the server
// replies only after it has taken all of the data, and the archiver
// touches the buffer again only after the reply (or after the connection
// is gone).
bool send_bytes(int handle, const void *data, std::size_t len, const void *more = nullptr,
                std::size_t more_len = 0) {
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  int fd = connections[handle].to_remote;
  bool ok;
  if (more_len < SPLICE_MIN) {
    ok = full_writev(fd, data, len, more, more_len);
  } else {
    ok = full_write(fd, data, len) == len;
    const char *p = static_cast<const char *>(more);
    std::size_t done = 0;
    while (ok && done < more_len) {
      struct iovec iov = {const_cast<char *>(p + done), more_len - done};
      ssize_t n = vmsplice(fd, &iov, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) {
        ok = full_write(fd, p, more_len) == more_len;
        break;
      }
      if (n <= 0) ok = false;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return ok;
}

int do_command(int handle, const std::string &text) {
  if (!send_bytes(handle, text.data(), text.size())) {
    _deck_shutdown(handle, EIO);
    return -1;
  }
  return 0;
}

// The next byte of the reply pipe; false at its end or on an error.
bool get_byte(int handle, char *out) {
  connection &c = connections[handle];
  if (c.inpos == c.inlen) {
    std::size_t n = safe_read(c.from_remote, c.inbuf, sizeof c.inbuf);
    if (n == SAFE_READ_ERROR || n == 0) return false;
    c.inpos = 0;
    c.inlen = n;
  }
  *out = c.inbuf[c.inpos++];
  return true;
}

// Exactly len bytes of data from the reply pipe.
bool get_data(int handle, char *buf, std::size_t len) {
  connection &c = connections[handle];
  std::size_t have = c.inlen - c.inpos;
  std::size_t n = have < len ? have : len;
  std::memcpy(buf, c.inbuf + c.inpos, n);
  c.inpos += n;
  while (n < len) {
    std::size_t r = safe_read(c.from_remote, buf + n, len - n);
    if (r == SAFE_READ_ERROR || r == 0) return false;
    n += r;
  }
  return true;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// Decimal digits to the end of the text, no more than max.
bool parse_decimal(const char *p, unsigned long long max, unsigned long long *out) {
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  if (*p) return false;
  *out = v;
  return true;
}

// Read one reply line into buf; return the text after an 'A', or null
// (errno set; the connection shut down unless it was an 'E' reply).
const char *get_status_string(int handle, char *buf) {
  std::size_t len = 0;
  for (;;) {
    char ch;
    if (!get_byte(handle, &ch)) {
      _deck_shutdown(handle, EIO);
      return nullptr;
    }
    if (ch == '\n') break;
    if (len == COMMAND_BUFFER_SIZE - 1) {
      _deck_shutdown(handle, EIO);
      return nullptr;
    }
    buf[len++] = ch;
  }
  buf[len] = '\0';
  const char *p = buf;
  while (is_blank(*p)) p++;
  if (*p == 'E' || *p == 'F') {
    unsigned long long e;
    bool ok = parse_decimal(p + 1, 4095, &e) && e != 0;
    for (std::size_t n = 0;; n++) {
      char ch;
      if (n == MESSAGE_LIMIT || !get_byte(handle, &ch)) {
        ok = false;
        break;
      }
      if (ch == '\n') break;
    }
    if (!ok) {
      _deck_shutdown(handle, EIO);
      return nullptr;
    }
    if (*p == 'F')
      _deck_shutdown(handle, static_cast<int>(e));
    else
      errno = static_cast<int>(e);
    return nullptr;
  }
  if (*p != 'A') {
    _deck_shutdown(handle, EIO);
    return nullptr;
  }
  return p + 1;
}

// The number of a success reply; -1 with errno on any other reply.
long get_status(int handle) {
  char buf[COMMAND_BUFFER_SIZE];
  const char *s = get_status_string(handle, buf);
  if (!s) return -1;
  while (is_blank(*s)) s++;
  unsigned long long v;
  if (!parse_decimal(s, LONG_MAX, &v)) {
    _deck_shutdown(handle, EIO);
    return -1;
  }
  return static_cast<long>(v);
}

off_t get_status_off(int handle) {
  char buf[COMMAND_BUFFER_SIZE];
  const char *s = get_status_string(handle, buf);
  if (!s) return -1;
  while (is_blank(*s)) s++;
  if (*s == '+') s++;
  unsigned long long v;
  if (!parse_decimal(s, INT64_MAX, &v)) {
    // A negative offset is no offset either.
    _deck_shutdown(handle, EIO);
    return -1;
  }
  return static_cast<off_t>(v);
}

// A signed number as the protocol writes it: the magnitude's digits after
// a minus sign.
std::string signed_text(long long v) {
  unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                               : static_cast<unsigned long long>(v);
  std::string s = v < 0 ? "-" : "";
  s += std::to_string(m);
  return s;
}

// A request: its letter, the first argument and its line, and the second
// line if it has one.
std::string request_text(char letter, const std::string &first, const std::string &second = "") {
  std::string s(1, letter);
  s += first;
  s += '\n';
  if (!second.empty()) {
    s += second;
    s += '\n';
  }
  return s;
}

std::string encode_oflag(int oflag) {
  std::string s = std::to_string(oflag) + " ";
  switch (oflag & O_ACCMODE) {
    case O_RDONLY: s += "O_RDONLY"; break;
    case O_WRONLY: s += "O_WRONLY"; break;
    default: s += "O_RDWR"; break;
  }
  static const struct {
    int flag;
    const char *name;
  } names[] = {{O_APPEND, "|O_APPEND"},  {O_CREAT, "|O_CREAT"},     {O_DSYNC, "|O_DSYNC"},
               {O_EXCL, "|O_EXCL"},      {O_LARGEFILE, "|O_LARGEFILE"}, {O_NOCTTY, "|O_NOCTTY"},
               {O_NONBLOCK, "|O_NONBLOCK"}, {O_RSYNC, "|O_RSYNC"},   {O_SYNC, "|O_SYNC"},
               {O_TRUNC, "|O_TRUNC"}};
  for (const auto &n : names)
    if (n.flag && (oflag & n.flag) == n.flag) s += n.name;
  return s;
}

// In the child: become the remote shell, or say why not. The message is
// written directly: the standard streams belong to the pipes now.
[[noreturn]] void exec_remote_shell(const char *shell, const char *host, const char *user,
                                    int request_in, int reply_out, const int (&fds)[4]) {
  if (dup2(request_in, STDIN_FILENO) < 0 || dup2(reply_out, STDOUT_FILENO) < 0) _exit(128);
  for (int fd : fds)
    if (fd != STDIN_FILENO && fd != STDOUT_FILENO) close(fd);
  if (setuid(getuid()) != 0 || setgid(getgid()) != 0) _exit(128);
  const char *base = std::strrchr(shell, '/');
  base = base ? base + 1 : shell;
  const char *argv[6];
  int n = 0;
  argv[n++] = base;
  argv[n++] = host;
  if (user) {
    argv[n++] = "-l";
    argv[n++] = user;
  }
  argv[n++] = deck_command;
  argv[n] = nullptr;
  execvp(shell, const_cast<char *const *>(argv));
  int e = errno;
  std::string msg = program_name ? program_name : "tar";
  msg += ": Cannot execute remote shell: ";
  msg += system_error_text(e);
  msg += '\n';
  if (write(STDERR_FILENO, msg.data(), msg.size()) < 0) {
  }
  _exit(128);
}

}  // namespace

int deck_open__(const char *name, int oflag, int bias, const char *remote_shell) {
  int handle = 0;
  while (handle < MAXUNIT && connections[handle].to_remote >= 0) handle++;
  if (handle == MAXUNIT) {
    errno = EMFILE;
    return -1;
  }

  // user@host:file, scanned once; the file part is everything after the
  // first ':'.
  std::string copy = name;
  if (copy.find('\n') != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  std::size_t colon = copy.find(':');
  if (colon == std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  std::string host = copy.substr(0, colon), file = copy.substr(colon + 1), user;
  std::size_t at = host.find('@');
  if (at != std::string::npos) {
    user = host.substr(0, at);
    host = host.substr(at + 1);
  }

  if (!gethostbyname(host.c_str())) {
    error_msg(0, "Cannot connect to %s: resolve failed", host.c_str());
    std::exit(128);
  }

  const char *shell = remote_shell ? remote_shell : "/usr/bin/rsh";
  int to[2], from[2];
  if (pipe(to) < 0) return -1;
  if (pipe(from) < 0) {
    int e = errno;
    close(to[0]);
    close(to[1]);
    errno = e;
    return -1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {to[0], to[1], from[0], from[1]}) close(fd);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    const int fds[4] = {to[0], to[1], from[0], from[1]};
    exec_remote_shell(shell, host.c_str(), user.empty() ? nullptr : user.c_str(), to[0], from[1],
                      fds);
  }

  close(to[0]);
  close(from[1]);
  // Later children (filters, commands) must not hold the connection open.
  fcntl(to[1], F_SETFD, FD_CLOEXEC);
  fcntl(from[0], F_SETFD, FD_CLOEXEC);
  connection &c = connections[handle];
  c.to_remote = to[1];
  c.from_remote = from[0];
  c.shell = pid;
  c.inpos = c.inlen = 0;

  std::string request = "O";
  request += file;
  request += '\n';
  request += encode_oflag(oflag);
  request += '\n';
  if (do_command(handle, request) < 0) return -1;
  if (get_status(handle) < 0) {
    _deck_shutdown(handle, errno);
    return -1;
  }
  return bias + handle;
}

int deck_close__(int handle) {
  if (!valid_handle(handle)) {
    errno = EBADF;
    return -1;
  }
  if (do_command(handle, "C\n") < 0) return -1;
  long status = get_status(handle);
  _deck_shutdown(handle, errno);
  return static_cast<int>(status);
}

std::size_t deck_read__(int handle, char *buffer, std::size_t length) {
  if (!valid_handle(handle)) {
    errno = EBADF;
    return SAFE_READ_ERROR;
  }
  fit_pipes(handle, length);
  if (do_command(handle, request_text('R', std::to_string(length))) < 0) return SAFE_READ_ERROR;
  long status = get_status(handle);
  if (status < 0) return SAFE_READ_ERROR;
  std::size_t n = static_cast<std::size_t>(status);
  if (n > length) {
    // The data that follows cannot go anywhere: the pipes are out of step.
    _deck_shutdown(handle, EIO);
    return SAFE_READ_ERROR;
  }
  if (!get_data(handle, buffer, n)) {
    _deck_shutdown(handle, EIO);
    return SAFE_READ_ERROR;
  }
  return n;
}

std::size_t deck_write__(int handle, const char *buffer, std::size_t length) {
  if (!valid_handle(handle)) {
    errno = EBADF;
    return 0;
  }
  fit_pipes(handle, length);
  std::string request = request_text('W', std::to_string(length));
  if (!send_bytes(handle, request.data(), request.size(), buffer, length)) {
    _deck_shutdown(handle, EIO);
    return 0;
  }
  // Bytes in the pipe are not bytes on the medium: only the reply says
  // how many were written.
  long status = get_status(handle);
  if (status < 0) return 0;
  std::size_t n = static_cast<std::size_t>(status);
  if (n == length) return length;
  _deck_shutdown(handle, EIO);
  return n < length ? n : 0;
}

off_t deck_lseek__(int handle, off_t offset, int whence) {
  if (!valid_handle(handle)) {
    errno = EBADF;
    return -1;
  }
  int code;
  switch (whence) {
    case SEEK_SET: code = 0; break;
    case SEEK_CUR: code = 1; break;
    case SEEK_END: code = 2; break;
    default: std::abort();
  }
  if (do_command(handle, request_text('L', signed_text(offset), std::to_string(code))) < 0)
    return -1;
  return get_status_off(handle);
}

int deck_ioctl__(int handle, unsigned long request, void *argument) {
  if (request != MTIOCTOP) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!valid_handle(handle)) {
    errno = EBADF;
    return -1;
  }
  const struct mtop *op = static_cast<const struct mtop *>(argument);
  if (do_command(handle, request_text('I', std::to_string(op->mt_op), signed_text(op->mt_count))) <
      0)
    return -1;
  return static_cast<int>(get_status(handle));
}

// ---- The dispatch ----------------------------------------------------------------

int deckopen(const char *name, int flags, mode_t mode) {
  if (deck_is_remote(name, force_local_option))
    return deck_open__(name, flags, REMOTE_FD_BIAS, rsh_command_option);
  // Opening a FIFO waits for its other end; a signal that ends the run may
  // cut that short.
  int fd;
  while ((fd = open(name, flags, mode)) < 0 && errno == EINTR) interrupt_poll();
  return fd;
}

int deckcreat(const char *name, mode_t mode) {
  if (deck_is_remote(name, force_local_option))
    return deck_open__(name, O_CREAT | O_WRONLY, REMOTE_FD_BIAS, rsh_command_option);
  int fd;
  while ((fd = creat(name, mode)) < 0 && errno == EINTR) interrupt_poll();
  return fd;
}

std::size_t deckread(int fd, void *buf, std::size_t count) {
  if (deck_is_remote_fd(fd)) return deck_read__(fd - REMOTE_FD_BIAS, static_cast<char *>(buf), count);
  return safe_read(fd, buf, count);
}

std::size_t deckwrite(int fd, const void *buf, std::size_t count) {
  if (deck_is_remote_fd(fd)) return deck_write__(fd - REMOTE_FD_BIAS, static_cast<const char *>(buf), count);
  return full_write(fd, buf, count);
}

off_t decklseek(int fd, off_t offset, int whence) {
  if (deck_is_remote_fd(fd)) return deck_lseek__(fd - REMOTE_FD_BIAS, offset, whence);
  return lseek(fd, offset, whence);
}

int deckioctl(int fd, unsigned long request, void *arg) {
  if (deck_is_remote_fd(fd)) return deck_ioctl__(fd - REMOTE_FD_BIAS, request, arg);
  return ioctl(fd, request, arg);
}

int deckclose(int fd) {
  if (deck_is_remote_fd(fd)) return deck_close__(fd - REMOTE_FD_BIAS);
  return close(fd);
}
