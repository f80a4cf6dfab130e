// The archive system-call dispatch. EXTENSION POINT(remote): the remote
// tape client is not part of this build yet: a remote name fails to open
// with EOPNOTSUPP (so the caller reports an open error and ends with status
// 2) rather than being taken for a local file, and no remote descriptor can
// ever exist.
#include "lib/deckio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char *deck_dev_name__;
const char *deck_command = "/usr/local/libexec/deck";
const char *rsh_command_option = nullptr;
bool force_local_option = false;

std::size_t safe_read(int fd, void *buf, std::size_t count) {
  for (;;) {
    ssize_t n = read(fd, buf, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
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
  const char *p = static_cast<const char *>(buf);
  std::size_t total = 0;
  while (total < count) {
    ssize_t n = write(fd, p + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  return total;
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

int deckopen(const char *name, int flags, mode_t mode) {
  if (deck_is_remote(name, force_local_option)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(name, flags, mode);
}

int deckcreat(const char *name, mode_t mode) {
  if (deck_is_remote(name, force_local_option)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return creat(name, mode);
}

std::size_t deckread(int fd, void *buf, std::size_t count) {
  if (deck_is_remote_fd(fd)) {
    errno = EBADF;
    return SAFE_READ_ERROR;
  }
  return safe_read(fd, buf, count);
}

std::size_t deckwrite(int fd, const void *buf, std::size_t count) {
  if (deck_is_remote_fd(fd)) {
    errno = EBADF;
    return 0;
  }
  return full_write(fd, buf, count);
}

off_t decklseek(int fd, off_t offset, int whence) {
  if (deck_is_remote_fd(fd)) {
    errno = EBADF;
    return -1;
  }
  return lseek(fd, offset, whence);
}

int deckioctl(int fd, unsigned long request, void *arg) {
  if (deck_is_remote_fd(fd)) {
    errno = EBADF;
    return -1;
  }
  return ioctl(fd, request, arg);
}

int deckclose(int fd) {
  if (deck_is_remote_fd(fd)) {
    errno = EBADF;
    return -1;
  }
  return close(fd);
}
