#include "util/savedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool read_dir_entries(int fd, std::string *names) {
  names->clear();
  // readdir consumes the descriptor's position, and closedir closes it:
  // work on a duplicate.
  int dupfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return false;
  DIR *dir = fdopendir(dupfd);
  if (!dir) {
    int e = errno;
    close(dupfd);
    errno = e;
    return false;
  }
  rewinddir(dir);
  errno = 0;
  while (struct dirent *ent = readdir(dir)) {
    const char *n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names->append(n);
    names->push_back('\0');
    errno = 0;
  }
  int e = errno;
  closedir(dir);
  errno = e;
  return e == 0;
}

bool read_dir_entries(const char *dir, std::string *names) {
  names->clear();
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_dir_entries(fd, names);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}
