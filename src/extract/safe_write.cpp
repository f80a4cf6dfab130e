#include "src/extract/safe_write.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vector>

#include "lib/beneath.h"
#include "lib/diag.h"
#include "src/core/options.h"

namespace {

// Distinct hidden names for every temporary of this process; several
// threads make them.
std::atomic<unsigned> temp_counter;

// A hidden name beside base, short enough for any file system.
void make_temp_name(const char *base, std::string *out) {
  char tail[48];
  std::snprintf(tail, sizeof tail, ".tar%ld-%u~", static_cast<long>(getpid()),
                temp_counter.fetch_add(1, std::memory_order_relaxed));
  std::size_t len = std::strlen(base);
  constexpr std::size_t keep = 160;
  out->clear();
  out->push_back('.');
  out->append(base, len < keep ? len : keep);
  out->append(tail);
}

// A hidden name not taken yet, made with an O_EXCL open: its descriptor.
int open_hidden(int dirfd, const char *base, int flags, mode_t mode, std::string *name) {
  for (int tries = 0; tries < 100; ++tries) {
    make_temp_name(base, name);
    int fd = openat(dirfd, name->c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Link the unnamed temporary fd to name in dirfd.
int link_unnamed(int fd, int dirfd, const char *name) {
  if (linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
  // Without the privilege AT_EMPTY_PATH needs, the link goes through the
  // descriptor's name in /proc.
  if (errno != ENOENT && errno != EPERM) return -1;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, dirfd, name, AT_SYMLINK_FOLLOW);
}

constexpr int OUTPUT_FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

struct current_output {
  bool active = false;
  std::shared_ptr<const beneath_fd> dir;
  int dirfd = -1;
  std::string base;
  bool created = false;
  safe_output *safe = nullptr;  // the caller's, while it writes
};
current_output current;

// The file systems to flush: a descriptor of a directory on each.
struct sync_target {
  dev_t dev;
  int fd;
};
std::vector<sync_target> sync_targets;
// The directory noted last (held, so that its address is not reused).
std::shared_ptr<const beneath_fd> sync_last;

void note_fd(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return;
  for (const sync_target &t : sync_targets)
    if (t.dev == st.st_dev) return;
  int kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept >= 0) sync_targets.push_back({st.st_dev, kept});
}

}  // namespace

bool safe_write_applies(int dirfd, const char *base, bool *replace, bool *exists) {
  if (!safe_writes_option) return false;
  *replace = old_files_option != OLD_FILES_KEEP_OLD && old_files_option != OLD_FILES_SKIP_OLD;
  struct stat st;
  if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *exists = false;
    return errno == ENOENT;
  }
  *exists = true;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  if (beneath_is_archive_at(dirfd, base)) return false;
  // --overwrite writes into the file, so its other names see the new
  // contents too: a file replaced by a rename would leave them the old.
  if (old_files_option == OLD_FILES_OVERWRITE && S_ISREG(st.st_mode) && st.st_nlink > 1)
    return false;
  // The link is about to go: a parent cached through it would be stale.
  // (Members beneath the name wait for this one before they resolve.)
  if (*replace && S_ISLNK(st.st_mode)) beneath_forget(true);
  return *replace;
}

int safe_write_open(int dirfd, const char *base, mode_t mode, bool replace, bool exists,
                    safe_output *out) {
  out->dirfd = dirfd;
  out->base = base;
  out->temp.clear();
  out->replace = replace;
  out->exists = exists;
  out->fd = openat(dirfd, ".", O_TMPFILE | OUTPUT_FLAGS, mode);
  if (out->fd >= 0) return out->fd;
  // Only a file system without unnamed temporaries takes a hidden name;
  // anything else is the directory's own trouble.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  out->fd = open_hidden(dirfd, base, OUTPUT_FLAGS, mode, &out->temp);
  return out->fd;
}

namespace {

// The complete file takes its name by link or rename, which the kernel
// refuses for an immutable or append-only inode; --fflags may already have
// set those flags on the temporary.
constexpr int naming_forbidden = FS_IMMUTABLE_FL | FS_APPEND_FL;

int name_temporary(safe_output *out) {
  const char *base = out->base.c_str();
  if (out->temp.empty()) {
    // An unnamed temporary: linked straight to a free name, else through a
    // hidden name renamed over whatever stands there.
    if (!out->exists) {
      if (link_unnamed(out->fd, out->dirfd, base) == 0) return 0;
      if (errno != EEXIST || !out->replace) return -1;
    }
    for (int tries = 0; tries < 100; ++tries) {
      make_temp_name(base, &out->temp);
      if (link_unnamed(out->fd, out->dirfd, out->temp.c_str()) == 0) break;
      int e = errno;
      out->temp.clear();
      if (e != EEXIST) {
        errno = e;
        return -1;
      }
    }
    if (out->temp.empty()) return -1;
  }
  int status = out->replace
                   ? renameat(out->dirfd, out->temp.c_str(), out->dirfd, base)
                   : renameat2(out->dirfd, out->temp.c_str(), out->dirfd, base, RENAME_NOREPLACE);
  if (status != 0) {
    int e = errno;
    unlinkat(out->dirfd, out->temp.c_str(), 0);
    out->temp.clear();
    errno = e;
    return -1;
  }
  out->temp.clear();
  return 0;
}

}  // namespace

int safe_write_commit(safe_output *out) {
  int flags = 0;
  if (!fflags_option || ioctl(out->fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      !(flags & naming_forbidden))
    return name_temporary(out);
  int lifted = flags & ~naming_forbidden;
  if (ioctl(out->fd, FS_IOC_SETFLAGS, &lifted) != 0) return name_temporary(out);
  int status = name_temporary(out);
  int e = errno;
  if (ioctl(out->fd, FS_IOC_SETFLAGS, &flags) != 0 && status == 0) {
    e = errno;
    status = -1;
  }
  errno = e;
  return status;
}

void safe_write_discard(safe_output *out) {
  if (out->temp.empty()) return;
  int e = errno;
  unlinkat(out->dirfd, out->temp.c_str(), 0);
  out->temp.clear();
  errno = e;
}

void output_begin(const std::shared_ptr<const beneath_fd> &dir, int dirfd, const char *base,
                  bool created, safe_output *safe) {
  current.active = true;
  current.dir = dir;
  current.dirfd = dirfd;
  current.base = base;
  current.created = created;
  current.safe = safe;
}

void output_end() {
  current.active = false;
  current.dir.reset();
}

bool output_abandon() {
  if (!current.active) return false;
  current.active = false;
  if (current.safe)
    safe_write_discard(current.safe);
  else if (current.created)
    unlinkat(current.dirfd, current.base.c_str(), 0);
  current.dir.reset();
  return true;
}

void sync_note(const std::shared_ptr<const beneath_fd> &hold, int dirfd) {
  if (!sync_option || (hold && hold == sync_last)) return;
  // The root first: a failure is reported with its name.
  if (sync_targets.empty()) note_fd(beneath_root_fd());
  sync_last = hold;
  note_fd(dirfd);
}

void sync_extracted() {
  if (!sync_option) return;
  note_fd(beneath_root_fd());
  for (const sync_target &t : sync_targets) {
    // An O_PATH descriptor cannot be synced: the directory is opened.
    int fd = openat(t.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
      char path[40];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", t.fd);
      char dir[4096];
      ssize_t n = readlink(path, dir, sizeof dir - 1);
      dir[n > 0 ? n : 0] = '\0';
      call_arg_error("syncfs", n > 0 ? dir : ".");
    }
    if (fd >= 0) close(fd);
    close(t.fd);
  }
  sync_targets.clear();
  sync_last.reset();
}
