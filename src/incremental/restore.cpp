// Incremental restore: before a directory member is made, repeat the
// directory renames its dumpdir records and remove every entry the dumpdir
// does not list, so that a chain of dumps restores exactly the last tree.
//
// The dumpdir comes from the archive and is not trusted. The names of its
// renames are first made safe as member names are. Every name is
// resolved one component at a time from the working directory (the
// extraction root) with O_NOFOLLOW, so no symbolic link is ever followed
// and no ".." is accepted; entries are examined and removed relative to
// their open directory (fstatat, unlinkat), never by a path that could be
// redirected; the directory being purged itself is never removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "lib/diag.h"
#include "lib/progress.h"
#include "lib/safer_name.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/io/confirm.h"
#include "util/quotearg.h"
#include "util/savedir.h"

namespace {

// ---- Names beneath the working directory --------------------------------------------

bool is_dot_or_dotdot(const char *s, std::size_t n) {
  return (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.');
}

// A whole name that stays beneath the working directory: relative (unless
// --absolute-names) and without ".." components.
bool name_beneath(const std::string &name) {
  if (name.empty()) return false;
  if (name[0] == '/' && !absolute_names_option) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    if (j - i == 2 && name[i] == '.' && name[i + 1] == '.') return false;
    i = j + 1;
  }
  return true;
}

// Open the directory at the end of the components of name[0, len),
// walking from the working directory without following links. With
// create, missing components are made. -1 with errno on failure.
int open_dir_components(const std::string &name, std::size_t len, bool create) {
  int fd = name[0] == '/' ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t i = 0;
  while (i < len) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos || j > len) j = len;
    std::string c = name.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, c.c_str(), 0777) == 0 || errno == EEXIST)
        next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int e = errno;
    close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// A rename entry's name as a member name would be made safe: leading
// slashes and everything up to a ".." component removed, with the same
// "Removing leading" warning (once per prefix). The walk beneath the
// working directory then keeps it inside.
std::string rename_name(const char *name) {
  return safer_name_suffix(name, false, absolute_names_option);
}

// Whether a rename entry's name, made safe, names something beneath the
// working directory other than the directory itself.
bool rename_name_ok(const char *name) {
  std::string safe = rename_name(name);
  return safe != "." && name_beneath(safe);
}

int open_dir_beneath(const std::string &name) {
  if (!name_beneath(name) && name != ".") {
    errno = EINVAL;
    return -1;
  }
  return open_dir_components(name, name.size(), false);
}

// The parent directory of name and its last component.
int open_parent_beneath(const std::string &name, std::string *base, bool create) {
  std::string n = name;
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  if (!name_beneath(n)) {
    errno = EINVAL;
    return -1;
  }
  std::size_t slash = n.rfind('/');
  *base = slash == std::string::npos ? n : n.substr(slash + 1);
  if (base->empty() || *base == "." || *base == "..") {
    errno = EINVAL;
    return -1;
  }
  if (slash == std::string::npos) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (slash == 0) return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return open_dir_components(n, slash, create);
}

// Remove an entry of dirfd, a directory with everything in it. Links are
// removed, never followed; the archive being read stays.
int remove_entry_at(int dirfd, const char *name, const struct stat &st) {
  if (sys_file_is_archive(&st)) {
    errno = EBUSY;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0);
  if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return -1;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat here;
  // Something else now stands at the name: leave it.
  if (fstat(fd, &here) != 0 || here.st_dev != st.st_dev || here.st_ino != st.st_ino) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  std::string names;
  if (!read_dir_entries(fd, &names)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  for (std::size_t i = 0; i < names.size();) {
    const char *child = names.c_str() + i;
    i += std::strlen(child) + 1;
    struct stat cst;
    if (fstatat(fd, child, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (remove_entry_at(fd, child, cst) != 0 && errno != ENOENT) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  close(fd);
  return unlinkat(dirfd, name, AT_REMOVEDIR);
}

// mkdtemp inside the open directory: "tar." and six random characters.
bool make_temp_dir_at(int dirfd, std::string *base) {
  static const char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::minstd_rand gen(rd());
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::string name = "tar.";
    for (int i = 0; i < 6; i++) name.push_back(letters[gen() % (sizeof letters - 1)]);
    if (mkdirat(dirfd, name.c_str(), 0700) == 0) {
      *base = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

bool try_purge_directory(const char *dir_name, dev_t root_device) {
  tar_stat *st = &current_stat_info;
  if (!is_dumpdir(st)) return false;

  std::string dir = dir_name;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir.assign(1, '.');  // GCC 12 misreads the literal (-Wrestrict)

  // A directory that does not exist yet (or cannot be reached without
  // leaving the extraction area) has nothing to purge.
  int probe = open_dir_beneath(dir);
  if (probe < 0) return false;
  close(probe);

  const char *contents = st->dumpdir.data();
  std::size_t size = st->dumpdir.size();
  if (!dumpdir_ok(contents, size)) return false;

  // The renames, in the order stored.
  std::string temp_stub;
  const char *end = contents + size;
  for (const char *p = contents; p < end && *p;) {
    std::size_t len = std::strlen(p);
    if (*p == 'X') {
      std::string xdir = p[1] ? std::string(p + 1) : std::string(1, '.');
      std::string templ = xdir + "/" + "tar.XXXXXX";
      int xfd = open_dir_beneath(xdir.empty() ? "." : xdir);
      std::string base;
      if (xfd < 0 || !make_temp_dir_at(xfd, &base)) {
        int e = errno;
        if (xfd >= 0) close(xfd);
        error_msg(e, "Cannot create temporary directory using template %s", quote(templ.c_str()));
        return false;
      }
      close(xfd);
      temp_stub = xdir + "/" + base;
    } else if (*p == 'R') {
      const char *src = p + 1;
      const char *q = p + len + 1;  // the 'T' entry, checked by dumpdir_ok
      const char *dst = q + 1;
      std::string from = *src ? rename_name(src) : temp_stub;
      std::string to = *src && !*dst ? temp_stub : rename_name(dst);
      if (!rename_directory(from.c_str(), to.c_str())) return false;
      p = q + std::strlen(q) + 1;
      continue;
    }
    p += len + 1;
  }

  auto dump = dumpdir_create(contents, size);

  int dfd = open_dir_beneath(dir);
  if (dfd < 0) return true;
  std::string names;
  if (!read_dir_entries(dfd, &names)) {
    savedir_error(dir.c_str());
    close(dfd);
    return true;
  }

  for (std::size_t i = 0; i < names.size();) {
    const char *entry = names.c_str() + i;
    i += std::strlen(entry) + 1;
    std::string joined = dir_name;
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(entry);
    struct stat est;
    if (fstatat(dfd, entry, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        stat_diag(joined.c_str());
        warn_msg(0, "%s: Not purging directory: unable to stat", quotearg_colon(joined.c_str()));
      }
      continue;
    }
    const char *letter = dumpdir_locate(dump.get(), entry);
    bool is_dir = S_ISDIR(est.st_mode);
    bool remove = !letter || (*letter == 'D' && !is_dir) || (*letter == 'Y' && is_dir);
    if (!remove) continue;
    if (one_file_system_option && est.st_dev != root_device) {
      warn_msg(0, "%s: directory is on a different device: not purging",
               quotearg_colon(joined.c_str()));
      continue;
    }
    if (interactive_option && !confirm("delete", joined.c_str())) continue;
    if (verbose_option) {
      progress_clear_for(stdlis);
      std::fprintf(stdlis, "%s: Deleting %s\n", program_name, quote(joined.c_str()));
      std::fflush(stdlis);
    }
    if (remove_entry_at(dfd, entry, est) != 0 && errno != ENOENT)
      error_msg(errno, "%s: Cannot remove", quotearg_colon(joined.c_str()));
  }
  close(dfd);
  return true;
}

// ---- Reading the dumpdir ------------------------------------------------------------

void get_zyn_dumpdir(tar_stat *st) {
  off_t size = st->stat.st_size;
  std::string contents;
  set_next_block_after(current_header);
  mv_begin(st);
  while (size > 0) {
    mv_size_left(size);
    block *data = find_next_block();
    if (!data) {
      warn_msg(0, "Unexpected EOF in archive");
      set_exit_status(TAREXIT_DIFFERS);
      pax_exit();
    }
    // Grows with the data actually read, whatever size the header claims.
    std::size_t copy = available_space_after(data);
    if (static_cast<off_t>(copy) > size) copy = static_cast<std::size_t>(size);
    contents.append(data->buffer, copy);
    size -= static_cast<off_t>(copy);
    set_next_block_after(data + (copy - 1) / BLOCKSIZE);
  }
  mv_end();
  st->dumpdir = std::move(contents);
  st->has_dumpdir = true;
  st->data_consumed = true;
}

bool is_dumpdir(tar_stat *st) {
  if (st->dumpdir_member && !st->has_dumpdir) get_zyn_dumpdir(st);
  return st->dumpdir_member;
}

const std::string *member_dumpdir(tar_stat *st) {
  return is_dumpdir(st) ? &st->dumpdir : nullptr;
}

// ---- Checking ---------------------------------------------------------------------------

bool dumpdir_ok(const char *contents, std::size_t size) {
  char expect = 0;
  bool has_tempdir = false;
  const char *p = contents;
  const char *end = contents + size;
  bool ended = false;
  while (p < end) {
    const char *nul = static_cast<const char *>(std::memchr(p, '\0', end - p));
    if (!nul) break;
    std::size_t len = static_cast<std::size_t>(nul - p);
    if (len == 0) {
      ended = true;
      break;
    }
    char letter = *p;
    const char *name = p + 1;
    std::size_t nlen = len - 1;
    if (nlen > NAME_LENGTH_LIMIT) {
      error_msg(0, "Malformed dumpdir: name of %zu bytes exceeds the limit of 1 MiB", nlen);
      return false;
    }
    if (expect && letter != expect) {
      error_msg(0, "Malformed dumpdir: expected '%c' but found %#3o", expect,
                static_cast<unsigned char>(letter));
      return false;
    }
    switch (letter) {
      case 'X':
        if (has_tempdir) {
          error_msg(0, "Malformed dumpdir: 'X' duplicated");
          return false;
        }
        has_tempdir = true;
        if (nlen && !name_beneath(std::string(name, nlen))) {
          error_msg(0, "Malformed dumpdir: bad name %s in '%c'", quote(name), letter);
          return false;
        }
        break;
      case 'R':
        if (nlen == 0) {
          if (!has_tempdir) {
            error_msg(0, "Malformed dumpdir: empty name in 'R'");
            return false;
          }
          has_tempdir = false;
        } else if (!rename_name_ok(name)) {
          error_msg(0, "Malformed dumpdir: bad name %s in '%c'", quote(name), letter);
          return false;
        }
        expect = 'T';
        break;
      case 'T':
        if (expect != 'T') {
          error_msg(0, "Malformed dumpdir: 'T' not preceeded by 'R'");
          return false;
        }
        if (nlen == 0 && !has_tempdir) {
          error_msg(0, "Malformed dumpdir: empty name in 'T'");
          return false;
        }
        if (nlen && !rename_name_ok(name)) {
          error_msg(0, "Malformed dumpdir: bad name %s in '%c'", quote(name), letter);
          return false;
        }
        expect = 0;
        break;
      case 'Y':
      case 'N':
      case 'D':
        // Entry names are single components of this directory.
        if (nlen == 0 || std::memchr(name, '/', nlen) || is_dot_or_dotdot(name, nlen)) {
          error_msg(0, "Malformed dumpdir: bad name %s in '%c'", quote(name), letter);
          return false;
        }
        break;
      default:
        break;
    }
    p = nul + 1;
  }
  if (expect) {
    error_msg(0, "Malformed dumpdir: expected '%c' but found end of data", expect);
    return false;
  }
  if (!ended) {
    error_msg(0, "Malformed dumpdir: missing terminator");
    return false;
  }
  if (has_tempdir) WARNOPT(WARN_BAD_DUMPDIR, 0, "Malformed dumpdir: 'X' never used");
  return true;
}

// ---- Purging and renaming -------------------------------------------------------------

bool rename_directory(const char *src, const char *dst) {
  std::string sbase, dbase;
  int e;
  int sfd = open_parent_beneath(src, &sbase, false);
  if (sfd < 0) {
    e = errno;
  } else {
    int dfd = open_parent_beneath(dst, &dbase, true);
    if (dfd < 0) {
      e = errno;
    } else {
      struct stat sst;
      // Only a directory is moved, and never through a link.
      if (fstatat(sfd, sbase.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0) {
        e = errno;
      } else if (!S_ISDIR(sst.st_mode)) {
        e = ENOTDIR;
      } else if (renameat(sfd, sbase.c_str(), dfd, dbase.c_str()) == 0) {
        close(dfd);
        close(sfd);
        return true;
      } else {
        e = errno;
      }
      close(dfd);
    }
    close(sfd);
  }
  error_msg(e, "Cannot rename %s to %s", quote_n(0, src), quote_n(1, dst));
  return false;
}

// ---- Listing ------------------------------------------------------------------------------

void list_dumpdir(const char *contents, std::size_t size) {
  progress_clear_for(stdlis);
  bool in_entry = false;
  for (std::size_t i = 0; i < size; i++) {
    char c = contents[i];
    switch (c) {
      case 'Y': case 'N': case 'D': case 'R': case 'T': case 'X':
        std::putc(c, stdlis);
        if (!in_entry) {
          std::putc(' ', stdlis);
          in_entry = true;
        }
        break;
      case '\0':
        std::putc('\n', stdlis);
        in_entry = false;
        break;
      default:
        std::putc(c, stdlis);
        break;
    }
  }
}
