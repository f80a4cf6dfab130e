// Resolution of extraction names beneath the extraction root, and the
// removals, renames and metadata changes done on what it finds.

#include "lib/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define HAVE_OPENAT2_HEADER 1
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

bool beneath_use_openat2 = true;
bool beneath_absolute_names;
bool (*beneath_is_archive_hook)(int dirfd, const char *base);

beneath_fd::~beneath_fd() {
  if (fd >= 0) close(fd);
}

namespace {

constexpr int MAX_LINKS = 40;  // the kernel's own limit on links in one lookup
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// The root and the last parent directory resolved beneath it.
std::shared_ptr<const beneath_fd> root;
dev_t root_dev;
ino_t root_ino;
std::string root_path;  // its absolute name, for absolute links; empty: unknown

// The parent directories resolved last, so that members of a few
// directories in turn (an archive that lists a directory's entries before
// it descends into them, the metadata of the directories left behind)
// resolve each of them once. The least recently used is replaced.
struct cache_entry {
  std::string dir;
  std::shared_ptr<const beneath_fd> fd;  // null: unused
  // Reaching it took a symbolic link: removing a link may change where the
  // name leads. A path of plain directories only changes when a directory
  // goes or moves.
  bool via_links = false;
  unsigned long used = 0;
};
constexpr std::size_t CACHE_SIZE = 16;
cache_entry cache[CACHE_SIZE];
unsigned long cache_clock;
bool cache_has_links;  // some entry was reached through a link

void cache_clear() {
  for (cache_entry &e : cache) {
    e.fd.reset();
    e.dir.clear();
  }
  cache_has_links = false;
}

cache_entry *cache_find(const char *dir, std::size_t len) {
  for (cache_entry &e : cache)
    if (e.fd && e.dir.size() == len && std::memcmp(e.dir.data(), dir, len) == 0) {
      e.used = ++cache_clock;
      return &e;
    }
  return nullptr;
}

cache_entry *cache_put(std::string dir, int fd, bool via_links) {
  cache_entry *victim = &cache[0];
  for (cache_entry &e : cache) {
    if (!e.fd) {
      victim = &e;
      break;
    }
    if (e.used < victim->used) victim = &e;
  }
  victim->dir = std::move(dir);
  victim->fd = std::make_shared<const beneath_fd>(fd);
  victim->via_links = via_links;
  victim->used = ++cache_clock;
  cache_has_links |= via_links;
  return victim;
}

// Counts the changes that can make a name beneath the root lead
// elsewhere: a directory removed or moved, the root taken afresh.
unsigned long generation = 1;

void drop_root() {
  generation++;
  root.reset();
  root_path.clear();
  cache_clear();
}

bool open_root() {
  int fd = open(".", DIR_FLAGS);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  root = std::make_shared<const beneath_fd>(fd);
  root_dev = st.st_dev;
  root_ino = st.st_ino;
  char *cwd = getcwd(nullptr, 0);
  root_path = cwd ? cwd : "";
  std::free(cwd);
  return true;
}

// The components of path pushed so that the first is at the back.
void push_components(std::vector<std::string> *todo, const char *path) {
  std::size_t mark = todo->size();
  for (const char *p = path; *p;) {
    while (*p == '/') p++;
    const char *start = p;
    while (*p && *p != '/') p++;
    if (p > start && !(p - start == 1 && *start == '.')) todo->emplace_back(start, p);
  }
  std::reverse(todo->begin() + static_cast<std::ptrdiff_t>(mark), todo->end());
}

// After an absolute link's leading components that name the root: the rest
// of the link, or null when it does not start with the root. Dot
// components are skipped; a dot-dot before the root is matched is treated
// as leading out, which is never wrong for safety.
const char *inside_root(const char *target, const std::string &root_name) {
  if (root_name.empty()) return nullptr;
  const char *r = root_name.c_str();
  const char *t = target;
  for (;;) {
    while (*r == '/') r++;
    if (!*r) return t;
    const char *rs = r;
    while (*r && *r != '/') r++;
    std::size_t rlen = static_cast<std::size_t>(r - rs);
    const char *ts, *te;
    do {
      while (*t == '/') t++;
      ts = t;
      while (*t && *t != '/') t++;
      te = t;
    } while (te - ts == 1 && *ts == '.');
    if (te == ts) return nullptr;
    if (static_cast<std::size_t>(te - ts) != rlen || std::memcmp(ts, rs, rlen) != 0) return nullptr;
  }
}

bool read_link_at(int dirfd, const char *name, std::string *out) {
  std::size_t size = 256;
  for (;;) {
    out->resize(size);
    ssize_t n = readlinkat(dirfd, name, out->data(), size);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < size) {
      out->resize(static_cast<std::size_t>(n));
      return true;
    }
    size *= 2;
  }
}

int reopen_along(int root_fd, const std::vector<std::string> &canon) {
  int fd = openat(root_fd, ".", DIR_FLAGS);
  for (const std::string &n : canon) {
    if (fd < 0) return -1;
    int next = openat(fd, n.c_str(), DIR_FLAGS | O_NOFOLLOW);
    int e = errno;
    close(fd);
    errno = e;
    fd = next;
  }
  return fd;
}

}  // namespace

int beneath_walk(int root_fd, const std::string &root_name, const char *path, int how,
                 bool *met_links) {
  if (met_links) *met_links = false;
  std::vector<std::string> todo;   // components still to go, the next at the back
  std::vector<std::string> canon;  // the directories from the root to cur
  push_components(&todo, path);
  int cur = openat(root_fd, ".", DIR_FLAGS);
  if (cur < 0) return -1;
  int links = 0;
  auto fail = [&cur](int e) {
    close(cur);
    errno = e;
    return -1;
  };

  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == "..") {
      if (canon.empty()) return fail(EXDEV);
      canon.pop_back();
      int fd = reopen_along(root_fd, canon);
      if (fd < 0) return fail(errno);
      close(cur);
      cur = fd;
      continue;
    }
    int fd = openat(cur, c.c_str(), DIR_FLAGS | O_NOFOLLOW);
    if (fd >= 0) {
      close(cur);
      cur = fd;
      canon.push_back(std::move(c));
      continue;
    }
    int e = errno;
    if (e != ENOTDIR && e != ELOOP) return fail(e);
    std::string target;
    if (!read_link_at(cur, c.c_str(), &target)) return fail(errno == EINVAL ? ENOTDIR : errno);
    if (++links > MAX_LINKS) return fail(ELOOP);
    if (met_links) *met_links = true;
    if (target.empty()) return fail(ENOENT);
    if (target[0] == '/') {
      const char *rest = inside_root(target.c_str(), root_name);
      if (!rest) return fail(EXDEV);
      int r = openat(root_fd, ".", DIR_FLAGS);
      if (r < 0) return fail(errno);
      close(cur);
      cur = r;
      canon.clear();
      push_components(&todo, rest);
    } else {
      push_components(&todo, target.c_str());
    }
  }
  if (how == O_PATH) return cur;
  // The walk holds only O_PATH descriptors; the caller wants one it can
  // use for more than lookups.
  int fd = openat(cur, ".", how | O_DIRECTORY | O_CLOEXEC);
  int e = errno;
  close(cur);
  errno = e;
  return fd;
}

int beneath_resolve(int root_fd, const std::string &root_name, const char *path, int how,
                    bool *met_links) {
#if defined HAVE_OPENAT2_HEADER && defined SYS_openat2
  if (beneath_use_openat2) {
    struct open_how open_how {};
    open_how.flags = static_cast<unsigned>(how | O_DIRECTORY | O_CLOEXEC);
    open_how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = -1;
    if (met_links) {
      // Most paths hold no link at all; trying that first tells which.
      struct open_how plain = open_how;
      plain.resolve |= RESOLVE_NO_SYMLINKS;
      fd = static_cast<int>(syscall(SYS_openat2, root_fd, *path ? path : ".", &plain, sizeof plain));
      if (fd >= 0) {
        *met_links = false;
        return fd;
      }
      *met_links = true;
    }
    if (!met_links || errno == ELOOP)
      fd = static_cast<int>(
          syscall(SYS_openat2, root_fd, *path ? path : ".", &open_how, sizeof open_how));
    if (fd >= 0) return fd;
    // EXDEV may still be an absolute link that names a place inside, and
    // EAGAIN a rename racing the lookup: the walk decides those. Any other
    // answer is the path's own. Seccomp profiles older than openat2 deny it
    // with EPERM, which no lookup of a directory gives otherwise.
    if (errno == ENOSYS || errno == EPERM)
      beneath_use_openat2 = false;
    else if (errno != EXDEV && errno != EAGAIN && errno != ELOOP)
      return -1;
  }
#endif
  return beneath_walk(root_fd, root_name, path, how, met_links);
}

void beneath_check_root() {
  if (!root) return;
  struct stat st;
  if (stat(".", &st) != 0 || st.st_dev != root_dev || st.st_ino != root_ino) drop_root();
}

void beneath_reset() { drop_root(); }

unsigned long beneath_generation() { return generation; }

int beneath_dir_status(const char *name, struct stat *st) {
  if (!root && !open_root()) return -1;
  if (cache_entry *e = cache_find(name, std::strlen(name))) return fstat(e->fd->fd, st);
  int fd = beneath_open_dir(name);
  if (fd < 0) return -1;
  int r = fstat(fd, st);
  int e = errno;
  close(fd);
  errno = e;
  return r;
}

int beneath_root_fd() {
  if (!root && !open_root()) return -1;
  return root->fd;
}

void beneath_forget(bool only_if_links) {
  if (!only_if_links) {
    generation++;
    cache_clear();
    return;
  }
  if (!cache_has_links) return;
  for (cache_entry &e : cache)
    if (e.via_links) {
      e.fd.reset();
      e.dir.clear();
      e.via_links = false;
    }
  cache_has_links = false;
}

bool beneath_parent_of(const char *name, beneath_parent *out) {
  if (!root && !open_root()) return false;

  // The last component, trailing slashes left off (a slash there would make
  // the calls follow a link at that name).
  std::size_t len = std::strlen(name);
  std::size_t end = len;
  while (end > 1 && name[end - 1] == '/') end--;
  std::size_t start = end;
  while (start > 0 && name[start - 1] != '/') start--;
  static std::string base_copy;
  if (end == start) {
    out->base = ".";
  } else if (end != len) {
    base_copy.assign(name + start, end - start);
    out->base = base_copy.c_str();
  } else {
    out->base = name + start;
  }

  std::size_t dlen = start;
  while (dlen > 1 && name[dlen - 1] == '/') dlen--;
  out->via_links = beneath_absolute_names;
  if (dlen == 0) {
    out->fd = root->fd;
    out->hold = root;
    return true;
  }
  if (cache_entry *e = cache_find(name, dlen)) {
    out->fd = e->fd->fd;
    out->hold = e->fd;
    out->via_links |= e->via_links;
    return true;
  }

  std::string dir(name, dlen);
  bool links = true;
#ifdef TAR_TEST_FOLLOW_LINKS_OUT
  // The test-only build of the confinement tests: a fault that lets the
  // directories on the way be reached through any symbolic link.
  int fd = openat(root->fd, dir.c_str(), DIR_FLAGS);
#else
  int fd = beneath_absolute_names
               ? openat(root->fd, dir.c_str(), DIR_FLAGS)
               : beneath_resolve(root->fd, root_path, dir.c_str(), O_PATH, &links);
#endif
  if (fd < 0) return false;
  out->fd = fd;
  out->hold = cache_put(std::move(dir), fd, links)->fd;
  out->via_links |= links;
  return true;
}

int beneath_open_dir(const char *name, bool readable) {
  if (!root && !open_root()) return -1;
  // Most often the directory whose members were just extracted: its
  // descriptor is at hand.
  if (cache_entry *e = cache_find(name, std::strlen(name))) {
    int dirfd = e->fd->fd;
    int fd = readable ? openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) fd = openat(dirfd, ".", DIR_FLAGS);
    if (fd >= 0) return fd;
  }
  if (readable) {
    // Times and modes are set through a readable descriptor in one call
    // each; a directory its owner may not read gets an O_PATH one.
    int fd = beneath_absolute_names
                 ? openat(root->fd, *name ? name : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : beneath_resolve(root->fd, root_path, name, O_RDONLY);
    if (fd >= 0 || errno != EACCES) return fd;
  }
  if (beneath_absolute_names) return openat(root->fd, *name ? name : ".", DIR_FLAGS);
  return beneath_resolve(root->fd, root_path, name);
}

int beneath_lstat(const char *name, struct stat *st) {
  beneath_parent p;
  if (!beneath_parent_of(name, &p)) return -1;
  return fstatat(p.fd, p.base, st, AT_SYMLINK_NOFOLLOW);
}

int beneath_unlink(const char *name) {
  beneath_parent p;
  if (!beneath_parent_of(name, &p)) return -1;
  int r = unlinkat(p.fd, p.base, 0);
  if (r == 0) beneath_forget(true);
  return r;
}

int beneath_rmdir(const char *name) {
  beneath_parent p;
  if (!beneath_parent_of(name, &p)) return -1;
  int r = unlinkat(p.fd, p.base, AT_REMOVEDIR);
  if (r == 0) beneath_forget();
  return r;
}

int beneath_rename(const char *from, const char *to) {
  beneath_parent a, b;
  if (!beneath_parent_of(from, &a)) return -1;
  std::string from_base = a.base;  // the next resolution may reuse its buffer
  if (!beneath_parent_of(to, &b)) return -1;
  int r = renameat(a.fd, from_base.c_str(), b.fd, b.base);
  if (r == 0) beneath_forget();
  return r;
}

int beneath_link(const char *target, const char *name) {
  beneath_parent a, b;
  if (!beneath_parent_of(target, &a)) return -1;
  std::string target_base = a.base;
  if (!beneath_parent_of(name, &b)) return -1;
  return linkat(a.fd, target_base.c_str(), b.fd, b.base, 0);
}

int beneath_symlink(const char *contents, const char *name) {
  beneath_parent p;
  if (!beneath_parent_of(name, &p)) return -1;
  return symlinkat(contents, p.fd, p.base);
}

bool beneath_is_archive_at(int dirfd, const char *base) {
  return beneath_is_archive_hook && beneath_is_archive_hook(dirfd, base);
}

int beneath_remove_at(int dirfd, const char *base, bool recursive, bool *hit_archive) {
  if (beneath_is_archive_at(dirfd, base)) {
    if (hit_archive) *hit_archive = true;
    errno = EBUSY;
    return -1;
  }
  // Linux never unlinks a directory, so unlink comes first: most names are
  // not directories.
  if (unlinkat(dirfd, base, 0) == 0) {
    beneath_forget(true);
    return 0;
  }
  if (errno != EISDIR && errno != EPERM) return -1;
  if (unlinkat(dirfd, base, AT_REMOVEDIR) == 0) {
    beneath_forget();
    return 0;
  }
  if (!recursive || (errno != ENOTEMPTY && errno != EEXIST)) return -1;
  int saved = errno;

  // O_NOFOLLOW: should the directory have been swapped for a link since,
  // this fails instead of emptying whatever the link points at.
  int fd = openat(dirfd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR *d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent *e = readdir(d)) {
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.emplace_back(n);
  }
  if (errno != 0) {
    int e = errno;
    closedir(d);
    errno = e;
    return -1;
  }
  for (const std::string &n : names) {
    if (beneath_remove_at(::dirfd(d), n.c_str(), true, hit_archive) != 0) {
      int e = errno;
      closedir(d);
      errno = e;
      return -1;
    }
  }
  closedir(d);
  errno = saved;
  if (unlinkat(dirfd, base, AT_REMOVEDIR) != 0) return -1;
  beneath_forget();
  return 0;
}

int beneath_utimens_at(int dirfd, const char *base, const struct timespec ts[2]) {
  return utimensat(dirfd, base, ts, AT_SYMLINK_NOFOLLOW);
}

int beneath_chown_at(int dirfd, const char *base, uid_t uid, gid_t gid) {
  return fchownat(dirfd, base, uid, gid, AT_SYMLINK_NOFOLLOW);
}

int beneath_chmod_at(int dirfd, const char *base, mode_t mode) {
  int r = static_cast<int>(syscall(SYS_fchmodat2, dirfd, base, mode, AT_SYMLINK_NOFOLLOW));
  if (r != 0 && errno == ENOSYS) r = fchmodat(dirfd, base, mode, AT_SYMLINK_NOFOLLOW);
  return r;
}

int beneath_futimens(int fd, const struct timespec ts[2]) {
  int r = futimens(fd, ts);
  if (r != 0 && errno == EBADF) r = utimensat(fd, "", ts, AT_EMPTY_PATH);
  return r;
}

int beneath_fchown(int fd, uid_t uid, gid_t gid) {
  int r = fchown(fd, uid, gid);
  if (r != 0 && errno == EBADF) r = fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
  return r;
}

int beneath_fchmod(int fd, mode_t mode) {
  int r = fchmod(fd, mode);
  if (r == 0 || errno != EBADF) return r;
  // An O_PATH descriptor: fchmodat2 takes it directly; older kernels only
  // through the descriptor's own entry in /proc.
  r = static_cast<int>(syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH));
  if (r != 0 && errno == ENOSYS) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "/proc/self/fd/%d", fd);
    r = chmod(buf, mode);
  }
  return r;
}
