/*
 * Collects a directory's entry names into one string, optionally sorted. The path form opens a
 * descriptor and passes it to the descriptor form, which scans, noting where each name begins,
 * then has the string rebuilt in order. On failure errno is kept across the clean-up calls.
 */
#include "util/savedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Rewrite the NUL-separated names in the order asked for.
void sort_entries(std::string *names, std::vector<std::pair<ino_t, const char *>> *entries,
                  dir_order order) {
  if (order == DIR_ORDER_INODE)
    std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) {
      return a.first != b.first ? a.first < b.first
                                : std::string_view(a.second) < std::string_view(b.second);
    });
  else
    std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) {
      return std::string_view(a.second) < std::string_view(b.second);
    });
  std::string sorted;
  sorted.reserve(names->size());
  // The pointers in entries lead into *names, so the sorted copy is built apart and swapped in at
  // the end.
  for (const auto &e : *entries) {
    sorted.append(e.second);
    sorted.push_back('\0');
  }
  names->swap(sorted);
}

}  // namespace

bool read_dir_entries(int fd, std::string *names, dir_order order) {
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
  // The duplicate shares its offset with fd, so earlier reading through fd would otherwise start
  // this scan partway.
  rewinddir(dir);
  // Offsets into *names, which may move while it grows.
  std::vector<std::pair<ino_t, std::size_t>> where;
  // readdir returns null both at the end and on error; only a zero errno set beforehand tells them
  // apart.
  errno = 0;
  while (struct dirent *ent = readdir(dir)) {
    const char *n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (order != DIR_ORDER_NONE) where.emplace_back(ent->d_ino, names->size());
    names->append(n);
    names->push_back('\0');
    errno = 0;
  }
  int e = errno;
  closedir(dir);
  if (e == 0 && where.size() > 1) {
    std::vector<std::pair<ino_t, const char *>> entries;
    entries.reserve(where.size());
    // Names "b" and "a" give offsets 0 and 2, turned into pointers only now that the string has
    // stopped growing.
    for (const auto &w : where) entries.emplace_back(w.first, names->c_str() + w.second);
    sort_entries(names, &entries, order);
  }
  errno = e;
  return e == 0;
}

bool read_dir_entries(const char *dir, std::string *names, dir_order order) {
  names->clear();
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_dir_entries(fd, names, order);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}
