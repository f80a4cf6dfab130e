#include "util/savedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct entry {
  ino_t ino;
  const char *name;
  unsigned char type;
};

// Rewrite the NUL-separated names (and their types) in the order asked for.
void sort_entries(std::string *names, std::string *types, std::vector<entry> *entries,
                  dir_order order) {
  if (order == DIR_ORDER_INODE)
    std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) {
      return a.ino != b.ino ? a.ino < b.ino
                            : std::string_view(a.name) < std::string_view(b.name);
    });
  else
    std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) {
      return std::string_view(a.name) < std::string_view(b.name);
    });
  std::string sorted;
  sorted.reserve(names->size());
  if (types) types->clear();
  for (const auto &e : *entries) {
    sorted.append(e.name);
    sorted.push_back('\0');
    if (types) types->push_back(static_cast<char>(e.type));
  }
  names->swap(sorted);
}

}  // namespace

bool read_dir_entries(int fd, std::string *names, dir_order order, std::string *types) {
  names->clear();
  if (types) types->clear();
  // Straight from the system, a buffer at a time: a directory stream
  // would need a duplicate descriptor (closing it closes the descriptor),
  // its status and flags, and an allocation, for every directory. From
  // the start, as a rewound stream reads (a file system that cannot seek
  // in a directory is read from where it stands).
  lseek(fd, 0, SEEK_SET);
  // Offsets into *names, which may move while it grows.
  struct found {
    ino_t ino;
    std::size_t at;
    unsigned char type;
  };
  std::vector<found> where;
  alignas(struct dirent64) char buf[32768];
  int e = 0;
  for (;;) {
    ssize_t got = getdents64(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) e = errno;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto *ent = reinterpret_cast<const struct dirent64 *>(buf + at);
      at += ent->d_reclen;
      const char *n = ent->d_name;
      if (ent->d_ino == 0) continue;  // a deleted entry, which readdir skips too
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (order != DIR_ORDER_NONE)
        where.push_back({static_cast<ino_t>(ent->d_ino), names->size(), ent->d_type});
      names->append(n);
      names->push_back('\0');
      if (types) types->push_back(static_cast<char>(ent->d_type));
    }
  }
  if (e == 0 && where.size() > 1) {
    std::vector<entry> entries;
    entries.reserve(where.size());
    for (const auto &w : where) entries.push_back({w.ino, names->c_str() + w.at, w.type});
    sort_entries(names, types, &entries, order);
  }
  errno = e;
  return e == 0;
}

void sort_dir_entries(std::string *names, std::string *types, const std::vector<ino_t> &inodes,
                      dir_order order) {
  if (order == DIR_ORDER_NONE) return;
  std::vector<entry> entries;
  std::size_t k = 0;
  for (std::size_t at = 0; at < names->size(); at += std::strlen(names->c_str() + at) + 1, k++)
    entries.push_back({k < inodes.size() ? inodes[k] : 0, names->c_str() + at,
                       types && k < types->size() ? static_cast<unsigned char>((*types)[k])
                                                  : static_cast<unsigned char>(DT_UNKNOWN)});
  if (entries.size() > 1) sort_entries(names, types, &entries, order);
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
