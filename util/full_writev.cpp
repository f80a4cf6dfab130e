/*
 * Hands both buffers to writev and, after a short write, moves the vector past the bytes already
 * taken until none remain.
 */
#include "util/full_writev.h"

#include <sys/uio.h>

#include <cerrno>

bool full_writev(int fd, const void *head, std::size_t head_len, const void *data,
                 std::size_t data_len) {
  struct iovec iov[2] = {{const_cast<void *>(head), head_len},
                         {const_cast<void *>(data), data_len}};
  struct iovec *v = iov;
  int count = data_len ? 2 : 1;
  while (count > 0) {
    ssize_t n = writev(fd, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t done = static_cast<std::size_t>(n);
    // With an 8-byte head, a write of 10 drops the head and moves the data on by 2.
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      v++;
      count--;
    }
    if (count > 0) {
      v->iov_base = static_cast<char *>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}
