// Metadata that cannot be set at once: a directory's times and final mode
// wait until its contents are in place, and links that could lead outside
// the extraction area wait as empty placeholders until the end of the run.
// Also the metadata setter every extractor uses.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/diag.h"
#include "lib/misc.h"
#include "src/core/options.h"
#include "lib/beneath.h"
#include "src/extract/extract.h"
#include "src/extract/workers.h"
#include "src/io/buffer.h"
#include "src/names/names.h"
#include "src/read/list.h"
#include "src/read/reader.h"
#include "src/xattrs/xattrs.h"
#include "util/quotearg.h"

std::unique_ptr<delayed_set_stat> delayed_set_stat_head;
std::unique_ptr<delayed_link> delayed_link_head;

namespace {

// The placeholders by identity, so that each hard link member finds the
// placeholder it points at without walking the whole list.
struct file_id_hash {
  std::size_t operator()(const std::pair<dev_t, ino_t> &id) const {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.second) * 1000003u ^
                                           static_cast<unsigned long long>(id.first));
  }
};
std::unordered_map<std::pair<dev_t, ino_t>, delayed_link *, file_id_hash> delayed_link_index;

// Names of pending records are relative to the -C directory current when
// they were made; the root beneath which they resolve moves with it.
void enter_change_dir(int index) {
  if (index == chdir_current()) return;
  chdir_do(index);
  beneath_check_root();
}

}  // namespace

void push_delayed_link(std::unique_ptr<delayed_link> link) {
  link->change_dir = chdir_current();
  delayed_link_index[{link->dev, link->ino}] = link.get();
  link->next = std::move(delayed_link_head);
  delayed_link_head = std::move(link);
}

delayed_link *find_delayed_link(const struct stat &st) {
  auto it = delayed_link_index.find({st.st_dev, st.st_ino});
  if (it == delayed_link_index.end()) return nullptr;
  delayed_link *ds = it->second;
  if (ds->mtime.tv_sec != st.st_mtim.tv_sec || ds->mtime.tv_nsec != st.st_mtim.tv_nsec)
    return nullptr;
  return ds;
}

delayed_set_stat::~delayed_set_stat() {
  std::unique_ptr<delayed_set_stat> p = std::move(next);
  while (p) p = std::move(p->next);
}

delayed_link::~delayed_link() {
  std::unique_ptr<delayed_link> p = std::move(next);
  while (p) p = std::move(p->next);
}

namespace {

constexpr mode_t MODE_RWX = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t MODE_ALL = 07777;

int timespec_cmp(struct timespec a, struct timespec b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

bool same_timespec(struct timespec a, struct timespec b) { return timespec_cmp(a, b) == 0; }

// Directories whose metadata was applied because a member outside them
// came along. Some archivers store a directory's subdirectories after its
// siblings, so a later member may still land in one of these; it is then
// put back on the pending list, to be finished again once left.
struct finished_dir {
  dev_t dev;
  ino_t ino;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  struct timespec atime;
  struct timespec mtime;
  permstatus perm_status;
  int change_dir;  // the -C directory its name is relative to
};
std::unordered_map<std::string, finished_dir> finished_directories;

// Directories already given their metadata while finishing the run. With
// --delay-directory-restore a directory stored twice (as appending to an
// archive does) has two pending records; the newer one is applied first
// and the older must not undo it.
std::unordered_set<std::string> settled_at_finish;

void remember_finished(const delayed_set_stat &data) {
  if (delay_directory_restore_option || data.perm_status == PERMS_INTERMEDIATE_DIR) return;
  finished_directories[data.file_name] =
      finished_dir{data.dev,   data.ino,   data.mode,        data.uid,       data.gid,
                   data.atime, data.mtime, data.perm_status, data.change_dir};
}

}  // namespace

void remember_finished_directory(const delayed_set_stat &data) { remember_finished(data); }

void delayed_stat_of(const delayed_set_stat &data, tar_stat *st) {
  st->stat.st_mode = data.mode;
  st->stat.st_uid = data.uid;
  st->stat.st_gid = data.gid;
  st->atime = data.atime;
  st->mtime = data.mtime;
}

void check_time(const char *file_name, struct timespec t) {
  if (t.tv_sec <= 0) {
    WARNOPT(WARN_TIMESTAMP, 0, "%s: implausibly old time stamp %s", quotearg_colon(file_name),
            tartime(t, true));
  } else if (timespec_cmp(volume_start_time, t) < 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (timespec_cmp(now, t) < 0) {
      struct timespec diff;
      diff.tv_sec = t.tv_sec - now.tv_sec;
      diff.tv_nsec = t.tv_nsec - now.tv_nsec;
      if (diff.tv_nsec < 0) {
        diff.tv_nsec += 1000000000;
        diff.tv_sec--;
      }
      char buf[TIMESPEC_STRSIZE_BOUND];
      WARNOPT(WARN_TIMESTAMP, 0, "%s: time stamp %s is %s s in the future",
              quotearg_colon(file_name),
              tartime(t, true), code_timespec(diff, buf));
    }
  }
}

namespace {

// The mode calls of set_stat, failures recorded in *out.
void apply_mode(const char *file_name, const struct stat *stat_info, const struct stat *cur_info,
                mode_t invert_permissions, permstatus permstatus, int typeflag, int fd,
                meta_outcome *out) {
  mode_t mode;

  if (0 < same_permissions_option && permstatus != PERMS_INTERMEDIATE_DIR) {
    mode = stat_info->st_mode;
    // A file created with O_CREAT already has the archived mode, unless
    // group and other bits were held back for an ownership change; and
    // directories may inherit set-group-ID bits, so set theirs anyway.
    if (permstatus == PERMS_FROM_ARCHIVE &&
        !(mode & ~(0 < same_owner_option ? S_IRWXU : MODE_RWX)) && typeflag != DIRTYPE &&
        typeflag != DUMPDIR_TYPE)
      return;
  } else {
    if (!invert_permissions) return;
    struct stat st;
    if (!cur_info) {
      int r = fd >= 0 ? fstat(fd, &st) : beneath_lstat(file_name, &st);
      if (r != 0) {
        out->stat_errno = errno;
        return;
      }
      cur_info = &st;
    }
    mode = cur_info->st_mode ^ invert_permissions;
  }

  mode &= MODE_ALL;
  int r;
  if (fd >= 0) {
    r = beneath_fchmod(fd, mode);
  } else {
    beneath_parent p;
    r = beneath_parent_of(file_name, &p) ? beneath_chmod_at(p.fd, p.base, mode) : -1;
  }
  // Platforms with privilege sets would retry here with the directory-link
  // privilege restored; there is no such privilege to restore on this one.
  out->mode = mode;
  if (r != 0) out->mode_errno = errno;
}

}  // namespace

void apply_stat(const char *file_name, const tar_stat *st, const struct stat *cur_info,
                mode_t invert_permissions, permstatus permstatus, int typeflag, int fd,
                meta_outcome *out) {
  // Without a descriptor, the name's parent is resolved once for all the
  // calls (and the mode's, which finds it cached).
  beneath_parent p;
  auto parent = [&]() { return p.hold || beneath_parent_of(file_name, &p); };

  if (!touch_option && permstatus != PERMS_INTERMEDIATE_DIR) {
    struct timespec *ts = out->times;
    ts[0] = incremental_option ? st->atime : start_time;
    ts[1] = st->mtime;
    // A symbolic link gets its own times, never those of its target: by
    // name, nothing is ever followed.
    int r = fd >= 0 ? beneath_futimens(fd, ts)
                    : parent() ? beneath_utimens_at(p.fd, p.base, ts) : -1;
    out->times_set = true;
    if (r != 0) out->times_errno = errno;
  }

  if (0 < same_owner_option && permstatus != PERMS_INTERMEDIATE_DIR) {
    out->uid = st->stat.st_uid;
    out->gid = st->stat.st_gid;
    int r = fd >= 0 ? beneath_fchown(fd, out->uid, out->gid)
                    : parent() ? beneath_chown_at(p.fd, p.base, out->uid, out->gid) : -1;
    out->owner_set = true;
    if (r != 0) {
      out->owner_errno = errno;
    } else if (cur_info && (cur_info->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) &&
               (cur_info->st_mode & (S_ISUID | S_ISGID))) {
      // Changing the owner may have cleared these bits: look again.
      cur_info = nullptr;
    }
  }

  if (typeflag != SYMTYPE)
    apply_mode(file_name, &st->stat, cur_info, invert_permissions, permstatus, typeflag, fd, out);
}

void report_stat(const char *file_name, int typeflag, const meta_outcome &out) {
  if (out.times_set) {
    if (out.times_errno) {
      // A file system that keeps no times of its own for links is no error.
      errno = out.times_errno;
      if (typeflag != SYMTYPE || errno != EOPNOTSUPP) utime_error(file_name);
    } else {
      check_time(file_name, out.times[0]);
      check_time(file_name, out.times[1]);
    }
  }
  if (out.owner_set && out.owner_errno) {
    errno = out.owner_errno;
    chown_error_details(file_name, out.uid, out.gid);
  }
  if (out.stat_errno) {
    errno = out.stat_errno;
    stat_error(file_name);
  }
  if (out.mode_errno) {
    errno = out.mode_errno;
    chmod_error_details(file_name, out.mode);
  }
}

void set_stat(const char *file_name, const tar_stat *st, const struct stat *cur_info,
              mode_t invert_permissions, permstatus permstatus, int typeflag, int fd) {
  meta_outcome out;
  apply_stat(file_name, st, cur_info, invert_permissions, permstatus, typeflag, fd, &out);
  report_stat(file_name, typeflag, out);
  // After the owner and the mode, which would undo parts of them.
  if (!st->meta.empty() && permstatus != PERMS_INTERMEDIATE_DIR)
    meta_restore(file_name, st, typeflag, fd);
}

void delay_set_stat(const char *file_name, const tar_stat *st, mode_t invert_permissions,
                    permstatus permstatus, const struct stat *disk) {
  auto data = std::make_unique<delayed_set_stat>();
  struct stat found;
  if (!disk) {
    // Not known yet: whatever directory the name leads to now (none: the
    // record will match nothing).
    int fd = beneath_open_dir(file_name);
    if (fd >= 0 && fstat(fd, &found) == 0) disk = &found;
    if (fd >= 0) close(fd);
  }
  if (disk) {
    data->dev = disk->st_dev;
    data->ino = disk->st_ino;
  }
  data->mode = st->stat.st_mode;
  data->uid = st->stat.st_uid;
  data->gid = st->stat.st_gid;
  data->atime = st->atime;
  data->mtime = st->mtime;
  data->file_name = file_name;
  data->file_name_len = data->file_name.size();
  data->invert_permissions = invert_permissions;
  data->perm_status = permstatus;
  if (permstatus != PERMS_INTERMEDIATE_DIR) data->meta = st->meta;
  data->after_links = false;
  data->change_dir = chdir_current();
  data->next = std::move(delayed_set_stat_head);
  delayed_set_stat_head = std::move(data);
}

void repair_delayed_set_stat(const char *dir, const struct stat *dir_stat_info) {
  for (delayed_set_stat *data = delayed_set_stat_head.get(); data; data = data->next.get()) {
    const struct stat &st = *dir_stat_info;
    if (data->dev == dir_stat_info->st_dev && data->ino == dir_stat_info->st_ino) {
      data->mode = current_stat_info.stat.st_mode;
      data->uid = current_stat_info.stat.st_uid;
      data->gid = current_stat_info.stat.st_gid;
      data->atime = current_stat_info.atime;
      data->mtime = current_stat_info.mtime;
      // Bits the umask denies but the directory has were only lent to fill
      // it: they go too.
      data->invert_permissions =
          (((current_stat_info.stat.st_mode ^ st.st_mode) & ~current_umask) |
           (st.st_mode & current_umask)) & MODE_RWX;
      data->perm_status = PERMS_FROM_ARCHIVE;
      data->meta = current_stat_info.meta;
      return;
    }
  }
  error_msg(0, "%s: Unexpected inconsistency when making directory", quotearg_colon(dir));
}

namespace {

// Give one pending directory its metadata. check_for_renamed: it waited
// for links; a directory no longer there, or replaced, is reported then.
void apply_one_delayed(const delayed_set_stat &data, bool after_links, bool check_for_renamed) {
  struct stat st;
  const struct stat *cur_info = nullptr;
  bool apply = true;
  int fd = -1;
  if (check_for_renamed || data.perm_status != PERMS_INTERMEDIATE_DIR ||
      data.invert_permissions) {
    // The metadata goes through a descriptor of the directory, and only
    // when that is the directory recorded: a later member of the same
    // name may have replaced it (a file, or a link's placeholder, which
    // must keep its identity to become the link), and no name on disk
    // may redirect it since.
    fd = beneath_open_dir(data.file_name.c_str(), true);
    if (fd < 0 || fstat(fd, &st) != 0) {
      int e = errno;
      if (check_for_renamed) {
        errno = e;
        stat_error(data.file_name.c_str());
        apply = false;
      } else if (e == ENOTDIR || e == ELOOP || e == EXDEV) {
        // Something else stands at the name now, or a link leading out.
        apply = false;
      }
      // Otherwise the calls by name report what is wrong.
      if (fd >= 0) close(fd);
      fd = -1;
    } else if (!(st.st_dev == data.dev && st.st_ino == data.ino)) {
      if (check_for_renamed)
        error_msg(0, "%s: Directory renamed before its status could be extracted",
                  quotearg_colon(data.file_name.c_str()));
      apply = false;
    } else {
      cur_info = &st;
    }
  }

  if (apply) {
    tar_stat sb;
    delayed_stat_of(data, &sb);
    sb.meta = data.meta;
    set_stat(data.file_name.c_str(), &sb, cur_info, data.invert_permissions, data.perm_status,
             DIRTYPE, fd);
    if (!after_links) remember_finished(data);
  }
  if (fd >= 0) close(fd);
}

}  // namespace

void apply_deferred_delayed_set_stat(const delayed_set_stat &data) {
  const int here = chdir_current();
  enter_change_dir(data.change_dir);
  apply_one_delayed(data, false, false);
  enter_change_dir(here);
}

void apply_nonancestor_delayed_set_stat(const char *file_name, bool after_links) {
  std::size_t file_name_len = std::strlen(file_name);
  bool check_for_renamed_directories = false;
  // Records made under another -C directory name paths relative to it: they
  // are never ancestors of this member, and are applied from there.
  const int here = chdir_current();

  while (delayed_set_stat_head) {
    delayed_set_stat *data = delayed_set_stat_head.get();

    check_for_renamed_directories |= data->after_links;

    if (data->after_links && !after_links) break;

    std::size_t len = data->file_name_len;
    if (data->change_dir == here && len != 0 && len < file_name_len &&
        std::memcmp(file_name, data->file_name.data(), len) == 0 &&
        (file_name[len] == '/' || file_name[len - 1] == '/'))
      break;

    std::unique_ptr<delayed_set_stat> done = std::move(delayed_set_stat_head);
    delayed_set_stat_head = std::move(done->next);

    // Files may still be being written into the directory: its metadata
    // then waits for them, in its place among the jobs.
    if (file_name_len && !after_links && extract_workers_defer(&done)) continue;
    extract_workers_wait_all();
    enter_change_dir(done->change_dir);
    if (file_name_len || settled_at_finish.insert(done->file_name).second)
      apply_one_delayed(*done, after_links, check_for_renamed_directories);
  }
  enter_change_dir(here);
}

void reopen_parent_directory(const char *file_name) {
  if (finished_directories.empty()) return;
  const char *slash = std::strrchr(file_name, '/');
  std::size_t len = 0;
  if (slash) {
    while (slash > file_name && slash[-1] == '/') slash--;
    len = static_cast<std::size_t>(slash - file_name);
  }
  // A name without a slash lies in ".", one with only a leading slash in "/".
  std::string parent(len ? file_name : slash ? "/" : ".", len ? len : 1);
  auto it = finished_directories.find(parent);
  if (it == finished_directories.end()) return;
  const finished_dir &f = it->second;
  // A name relative to another -C directory is another directory.
  if (f.change_dir != chdir_current()) return;

  // A later member may have put something else at that name, such as a
  // link's placeholder: that is no longer the directory, and its metadata
  // must not land on whatever stands there now.
  // Root needs no descriptor of its own: the status is enough.
  struct stat st;
  int fd = we_are_root ? -1 : beneath_open_dir(parent.c_str(), true);
  if ((we_are_root ? beneath_dir_status(parent.c_str(), &st) : fd < 0 ? -1 : fstat(fd, &st)) != 0 ||
      st.st_dev != f.dev || st.st_ino != f.ino) {
    if (fd >= 0) close(fd);
    finished_directories.erase(it);
    return;
  }

  // An ordinary user may have made it unwritable already: open it up again
  // for the member, and close it once more when finishing.
  mode_t invert = 0;
  if (!we_are_root) {
    invert = (S_IWUSR | S_IXUSR) & ~st.st_mode;
    if (invert && beneath_fchmod(fd, (st.st_mode | invert) & MODE_ALL) != 0) invert = 0;
    close(fd);
  }

  auto data = std::make_unique<delayed_set_stat>();
  data->dev = st.st_dev;
  data->ino = st.st_ino;
  data->mode = f.mode;
  data->uid = f.uid;
  data->gid = f.gid;
  data->atime = f.atime;
  data->mtime = f.mtime;
  data->file_name = parent;
  data->file_name_len = parent.size();
  data->invert_permissions = invert;
  data->perm_status = f.perm_status;
  data->change_dir = f.change_dir;
  data->next = std::move(delayed_set_stat_head);
  delayed_set_stat_head = std::move(data);
  finished_directories.erase(it);
}

void forget_finished_directories() {
  finished_directories.clear();
  settled_at_finish.clear();
}

void apply_delayed_links() {
  const int here = chdir_current();
  while (delayed_link_head) {
    delayed_link *ds = delayed_link_head.get();
    enter_change_dir(ds->change_dir);
    const char *valid_source = nullptr;

    for (const std::string &src : ds->sources) {
      const char *source = src.c_str();
      struct stat st;
      // Leave alone whatever has replaced the placeholder meanwhile: the
      // check and the replacement go through the same parent descriptor.
      beneath_parent p;
      if (!beneath_parent_of(source, &p) ||
          fstatat(p.fd, p.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != ds->dev ||
          st.st_ino != ds->ino || !same_timespec(st.st_mtim, ds->mtime))
        continue;

      if (unlinkat(p.fd, p.base, 0) != 0) {
        unlink_error(source);
        continue;
      }
      beneath_forget(true);
      if (valid_source && beneath_link(valid_source, source) == 0) {
        // Further names of a symbolic link become hard links to the first.
      } else if (!ds->is_symlink) {
        if (beneath_link(ds->target.c_str(), source) != 0) link_error(ds->target.c_str(), source);
      } else if (beneath_symlink(ds->target.c_str(), source) != 0) {
        symlink_error(ds->target.c_str(), source);
      } else {
        tar_stat sb;
        sb.stat.st_uid = ds->uid;
        sb.stat.st_gid = ds->gid;
        sb.atime = ds->archived_atime;
        sb.mtime = ds->archived_mtime;
        sb.meta = ds->meta;
        set_stat(source, &sb, nullptr, 0, PERMS_UNKNOWN, SYMTYPE);
        valid_source = source;
      }
    }

    std::unique_ptr<delayed_link> done = std::move(delayed_link_head);
    delayed_link_head = std::move(done->next);
  }
  enter_change_dir(here);
  delayed_link_index.clear();
}
