#include "lib/stdopen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int stdopen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Standard input becomes write-only and the outputs read-only. Opening
    // in order means the lowest free descriptor is this one.
    int new_fd = -1;
    if (fd == STDIN_FILENO) {
      new_fd = open("/dev/full", O_WRONLY);
      if (new_fd < 0) new_fd = open("/dev/null", O_WRONLY);
    } else {
      new_fd = open("/dev/null", O_RDONLY);
    }
    if (new_fd < 0) return errno;
    if (new_fd != fd) {
      // Something else holds the lower slot; do not disturb it.
      close(new_fd);
      return 0;
    }
  }
  return 0;
}
