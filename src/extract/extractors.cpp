// One extractor per kind of member: each creates the object that the member
// in current_stat_info describes, asks maybe_recoverable when the creating
// call fails, and sets or queues the metadata.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/safer_name.h"
#include "src/core/options.h"
#include "lib/beneath.h"
#include "src/extract/extract.h"
#include "src/extract/safe_write.h"
#include "src/extract/workers.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/io/hooks.h"
#include "src/read/list.h"
#include "src/read/reader.h"
#include "src/sparse/sparse.h"
#include "util/quotearg.h"

namespace {

constexpr mode_t MODE_RWX = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t MODE_WXUSR = S_IWUSR | S_IXUSR;

bool conttype_diagnosed;

// mknod beneath the root.
int node_at(const char *file_name, mode_t mode, dev_t dev) {
  beneath_parent p;
  if (!beneath_parent_of(file_name, &p)) return -1;
  return S_ISFIFO(mode) ? mkfifoat(p.fd, p.base, mode & 07777) : mknodat(p.fd, p.base, mode, dev);
}

}  // namespace

namespace {
constexpr int OUTPUT_FLAGS = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
}

int prepare_output_file(const char *file_name, int typeflag, beneath_parent *p, bool *create) {
  if (typeflag == CONTTYPE && !conttype_diagnosed) {
    conttype_diagnosed = true;
    WARNOPT(WARN_CONTIGUOUS_CAST, 0, "Extracting contiguous files as regular files");
  }

  if (!beneath_parent_of(file_name, p)) return -1;
  *create = true;
  if (old_files_option != OLD_FILES_OVERWRITE) return 0;

  // Only a regular file is rewritten in place. Opening a FIFO for writing
  // would wait for a reader forever, a device node (which an earlier member
  // may have made) would take the data to the device itself, and a
  // symbolic link would take it wherever it points: such a file is
  // replaced instead.
  struct stat st;
  if (fstatat(p->fd, p->base, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (sys_file_is_archive(&st)) {
    refuse_archive(file_name);
    errno = EEXIST;
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    if (unlinkat(p->fd, p->base, 0) != 0) return -1;
    beneath_forget(true);
    return 0;
  }
  *create = false;
  return 0;
}

int open_prepared_file(int dirfd, const char *base, bool create, mode_t mode, bool *archive) {
  *archive = false;
  if (create) return openat(dirfd, base, OUTPUT_FLAGS | O_EXCL, mode);

  // Truncate only after the descriptor shows what was opened: the name may
  // have been swapped since it was looked at. O_NONBLOCK keeps a FIFO put
  // there from blocking the open; on the regular file kept it changes
  // nothing.
  int fd = openat(dirfd, base, OUTPUT_FLAGS | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || sys_file_is_archive(&st)) {
    *archive = S_ISREG(st.st_mode);
    close(fd);
    errno = EEXIST;
    return -1;
  }
  if (st.st_size != 0 && ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int open_output_file(const char *file_name, int typeflag, mode_t mode, safe_output *safe,
                     bool *use_safe) {
  beneath_parent p;
  bool create, archive, replace, exists;
  if (prepare_output_file(file_name, typeflag, &p, &create) != 0) return -1;
  *use_safe = safe && safe_write_applies(p.fd, p.base, &replace, &exists);
  int fd = -1;
  if (*use_safe) {
    fd = safe_write_open(p.fd, p.base, mode, replace, exists, safe);
    // A directory that takes no new name may still have a file of it
    // rewritten in place, which is what --overwrite does without the option.
    if (fd < 0 && errno == EACCES && exists && old_files_option == OLD_FILES_OVERWRITE)
      *use_safe = false;
  }
  if (!*use_safe) {
    fd = open_prepared_file(p.fd, p.base, create, mode, &archive);
    if (archive) {
      refuse_archive(file_name);
      errno = EEXIST;
    }
  }
  if (fd >= 0) {
    output_begin(p.hold, p.fd, p.base, create, *use_safe ? safe : nullptr);
    sync_note(p.hold, p.fd);
  }
  return fd;
}

namespace {

// Standard output is a pipe that member data can be spliced into; asked
// once, when the first large member comes.
bool stdout_takes_splice() {
  static int takes = -1;
  if (takes < 0) takes = pipe_takes_splice(STDOUT_FILENO);
  return takes == 1;
}

}  // namespace

int extract_file(char *file_name, int typeflag) {
  if (extract_workers_active() && !to_stdout_option && !to_command_option) {
    // When not taken, done here as on one thread, once whatever it might
    // meet is done.
    if (extract_workers_take(file_name, typeflag)) return 0;
  }
  return extract_file_from(file_name, typeflag, nullptr);
}

int extract_file_from(char *file_name, int typeflag, const member_data *mem) {
  int fd;
  bool interdir_made = false;
  safe_output safe;
  bool use_safe = false;
  mode_t mode = current_stat_info.stat.st_mode & MODE_RWX & ~current_umask;
  // While the owner is being changed, keep group and others out.
  mode_t invert_permissions = 0 < same_owner_option ? mode & (S_IRWXG | S_IRWXO) : 0;

  // A sparse member's map is read and checked first: one that cannot be
  // restored is refused before anything is created under its name.
  tar_sparse_file sparse_file;
  off_t size = current_stat_info.sparse ? 0 : current_stat_info.stat.st_size;
  // Once the map is read, what is left of the member is its data alone.
  auto skip_rest = [&size]() {
    if (!current_stat_info.sparse) return skip_member_once();
    skip_file(size);
    current_stat_info.data_consumed = true;
    mv_end();
  };
  if (current_stat_info.sparse) {
    mv_begin(&current_stat_info);
    if (sparse_extract_begin(&sparse_file, &current_stat_info, &size) != DUMP_STATUS_OK) {
      skip_rest();
      return 1;
    }
  }

  if (to_stdout_option) {
    fd = STDOUT_FILENO;
  } else if (to_command_option) {
    fd = sys_exec_command(file_name, 'f', &current_stat_info);
    if (fd < 0) {
      skip_rest();
      return 0;
    }
  } else {
    recover r = RECOVERY_GIVE_UP;
    while ((fd = open_output_file(file_name, typeflag, mode ^ invert_permissions, &safe,
                                  &use_safe)) < 0 &&
           (r = maybe_recoverable(file_name, &interdir_made)) == RECOVERY_RETRY) {
    }
    if (fd < 0) {
      int e = errno;
      skip_rest();
      if (r == RECOVERY_SKIP) return 0;
      errno = e;
      open_error(file_name);
      return 1;
    }
  }

  mv_begin(&current_stat_info);

  bool complete = true;
  if (current_stat_info.sparse)
    complete = sparse_extract_file(&sparse_file, fd, &size) == DUMP_STATUS_OK;
  std::size_t next_chunk = 0;
  const char *held = mem ? mem->bytes.data() : nullptr;
  // A command that stopped reading still has the rest of its member read
  // past, record by record, as the splice below does: the records count as
  // checkpoints however early the command left.
  bool command_gone = false;
  // Whole records go to a command, or to standard output that is a pipe,
  // straight from the archive file.
  bool splice_out =
      !mem && (to_command_option || (to_stdout_option && size > 65536 && stdout_takes_splice()));
  while (size > 0 && !current_stat_info.sparse) {
    if (splice_out && !command_gone) {
      int error = 0;
      off_t moved = to_command_option ? sys_splice_command_data(fd, size)
                                      : splice_archive_records(fd, size, false, &error);
      size -= moved;
      if (error) {
        if (error == EPIPE) end_by_sigpipe();
        errno = error;
        write_error_reason(file_name, 0, static_cast<std::size_t>(moved));
        break;
      }
      if (size == 0) break;
    }
    mv_size_left(size);
    const char *data;
    std::size_t count;
    block *data_block = nullptr;
    if (mem) {
      data = next_chunk < mem->chunks.size() ? held : nullptr;
      count = data ? mem->chunks[next_chunk++] : 0;
      held += count;
    } else {
      data_block = find_next_block();
      data = data_block ? block_bytes(data_block) : nullptr;
      count = data_block ? available_space_after(data_block) : 0;
    }
    if (!data) {
      error_msg(0, "Unexpected EOF in archive");
      // Nothing more can be read; keep what was written and give the
      // file its metadata below (a temporary is dropped instead).
      size = 0;
      complete = !use_safe;
      break;
    }
    if (static_cast<off_t>(count) > size) count = static_cast<std::size_t>(size);
    errno = 0;
    std::size_t written = command_gone ? count : full_write(fd, data, count);
    size -= count;
    if (data_block) set_next_block_after(data_block + (count - 1) / BLOCKSIZE);
    if (written != count) {
      if (fd == STDOUT_FILENO && errno == EPIPE) end_by_sigpipe();
      if (to_command_option) {
        command_gone = true;
        continue;
      }
      write_error_reason(file_name, written, count);
      if (use_safe) complete = false;
      break;
    }
  }

  if (!mem) skip_file(size);
  current_stat_info.data_consumed = true;
  mv_end();

  if (to_stdout_option) return 0;

  // A sparse file left incomplete keeps the size it reached and not the
  // member's times, so nothing takes it for the archived file.
  if (!to_command_option && complete) {
    // Set the metadata through the open descriptor: no path lookups, and
    // the times stay as set since nothing is written after them.
    set_stat(file_name, &current_stat_info, nullptr, invert_permissions,
             old_files_option == OLD_FILES_OVERWRITE ? PERMS_UNKNOWN : PERMS_FROM_ARCHIVE,
             typeflag, fd);
  }

  int status = 0;
  if (use_safe) {
    if (!complete) {
      safe_write_discard(&safe);
      status = -1;
    } else if (safe_write_commit(&safe) != 0) {
      call_arg_error("rename", file_name);
      status = -1;
    }
  }
  output_end();
  if (close(fd) < 0) {
    close_error(file_name);
    status = -1;
  }
  // The command has seen the end of its input: collect it.
  if (to_command_option) sys_wait_command();
  return status;
}

namespace {

// The directory standing at p (the member's name): true with its status
// when there is one, reached by the name itself or through a symbolic link
// that stays beneath the root.
bool existing_directory(const beneath_parent &p, const char *file_name, struct stat *st) {
  if (!p.hold || fstatat(p.fd, p.base, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st->st_mode)) return true;
  if (!S_ISLNK(st->st_mode)) return false;
  int fd = beneath_open_dir(file_name);
  if (fd < 0) return false;
  bool ok = fstat(fd, st) == 0;
  close(fd);
  return ok;
}

}  // namespace

int extract_dir(char *file_name, int typeflag) {
  int status;
  mode_t mode;
  bool interdir_made = false;

  if (one_file_system_option && root_device == 0) {
    struct stat st;
    int root = beneath_root_fd();
    if (root < 0 || fstat(root, &st) != 0)
      stat_diag(".");
    else
      root_device = st.st_dev;
  }

  if (incremental_option) {
    // Repeat the dump's renames and remove the entries it does not list.
    if (!try_purge_directory(file_name, root_device)) skip_member_once();
    // The purge removes and renames by its own descriptors: a cached parent
    // may no longer be where its name leads.
    beneath_forget();
  } else if (typeflag == DUMPDIR_TYPE) {
    skip_member_once();
  }

  mode = current_stat_info.stat.st_mode | (we_are_root ? 0 : MODE_WXUSR);
  if (0 < same_owner_option || (current_stat_info.stat.st_mode & ~MODE_RWX)) mode &= S_IRWXU;

  mode_t given_back = 0;
  bool accepted = false;
  bool plain = false;  // made at a parent reached without links
  struct stat st;
  for (;;) {
    beneath_parent p;
    status = beneath_parent_of(file_name, &p) ? mkdirat(p.fd, p.base, mode) : -1;
    if (status == 0) {
      if (fstatat(p.fd, p.base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        stat_error(file_name);
        return 1;
      }
      plain = !p.via_links;
      break;
    }
    if (errno == EEXIST && (interdir_made || old_files_option == OLD_FILES_DEFAULT ||
                            old_files_option == OLD_FILES_OVERWRITE)) {
      // An existing directory is kept; so is a symbolic link to one that
      // stays beneath the root. A link leading outside is in the way like
      // any other file.
      if (existing_directory(p, file_name, &st)) {
        if (interdir_made) {
          // Made a moment ago as a missing parent of this very member.
          repair_delayed_set_stat(file_name, &st);
          return 0;
        }
        if (S_ISDIR(st.st_mode)) {
          status = 0;
          mode = st.st_mode;
          accepted = true;
          break;
        }
      }
      errno = EEXIST;
    }

    recover r = maybe_recoverable(file_name, &interdir_made);
    if (r == RECOVERY_RETRY) continue;
    if (r == RECOVERY_GIVE_UP && errno != EEXIST) {
      mkdir_error(file_name);
      return 1;
    }
    break;
  }
  if (status == 0 && !accepted) given_back = give_back_owner_access(file_name, mode);

  if (status == 0 || old_files_option == OLD_FILES_DEFAULT ||
      old_files_option == OLD_FILES_OVERWRITE) {
    if (status == 0) {
      delay_set_stat(file_name, &current_stat_info,
                     ((mode ^ current_stat_info.stat.st_mode) & MODE_RWX & ~current_umask) |
                         given_back,
                     PERMS_FROM_ARCHIVE, &st);
      if (plain && !accepted) delayed_set_stat_head->made_at = beneath_generation();
    }
    else
      delay_set_stat(file_name, &current_stat_info, 0, PERMS_UNKNOWN);
  }
  return status;
}

int create_placeholder_file(char *file_name, bool is_symlink, bool *interdir_made) {
  int fd;
  struct stat st;

  for (;;) {
    beneath_parent p;
    fd = beneath_parent_of(file_name, &p)
             ? openat(p.fd, p.base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0)
             : -1;
    if (fd >= 0) break;
    recover r = maybe_recoverable(file_name, interdir_made);
    if (r == RECOVERY_RETRY) continue;
    if (r == RECOVERY_SKIP) return 0;
    open_error(file_name);
    return -1;
  }

  if (fstat(fd, &st) != 0) {
    stat_error(file_name);
    close(fd);
    return -1;
  }
  if (close(fd) != 0) {
    close_error(file_name);
    return -1;
  }

  auto p = std::make_unique<delayed_link>();
  p->dev = st.st_dev;
  p->ino = st.st_ino;
  p->mtime = st.st_mtim;
  p->is_symlink = is_symlink;
  if (is_symlink) {
    p->uid = current_stat_info.stat.st_uid;
    p->gid = current_stat_info.stat.st_gid;
    p->archived_atime = current_stat_info.atime;
    p->archived_mtime = current_stat_info.mtime;
    p->meta = current_stat_info.meta;
  }
  p->sources.emplace_back(file_name);
  p->target = current_stat_info.link_name;
  push_delayed_link(std::move(p));

  // A directory holding the placeholder keeps its metadata pending until
  // the link is made, and is checked then for having been replaced (by the
  // identity every record keeps).
  delayed_set_stat *h = delayed_set_stat_head.get();
  if (h && !h->after_links) {
    std::size_t len = h->file_name_len;
    const char *slash = std::strrchr(file_name, '/');
    if (std::strncmp(file_name, h->file_name.c_str(), len) == 0 && file_name[len] == '/' &&
        slash == file_name + len) {
      do h->after_links = true;
      while ((h = h->next.get()) && !h->after_links);
    }
  }
  return 0;
}

int extract_link(char *file_name, int /*typeflag*/) {
  bool interdir_made = false;
  const char *link_name = current_stat_info.link_name.c_str();

  if (!absolute_names_option && contains_dot_dot(link_name))
    return create_placeholder_file(file_name, false, &interdir_made);

  if (extract_workers_link(file_name)) return 0;

  recover r;
  do {
    struct stat st1, st2;
    if (beneath_link(link_name, file_name) == 0) {
      // A link to a placeholder shares its fate: replace it at the end too.
      if (delayed_link_head && beneath_lstat(link_name, &st1) == 0) {
        if (delayed_link *ds = find_delayed_link(st1))
          ds->sources.insert(ds->sources.begin(), std::string(file_name));
      }
      return 0;
    }
    int e = errno;
    if (e == EEXIST && std::strcmp(link_name, file_name) == 0) return 0;
    if (beneath_lstat(link_name, &st1) == 0 && beneath_lstat(file_name, &st2) == 0 &&
        st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino)
      return 0;
    errno = e;
  } while ((r = maybe_recoverable(file_name, &interdir_made)) == RECOVERY_RETRY);

  if (r == RECOVERY_SKIP) return 0;
  if (incremental_option && errno == EEXIST) return 0;
  link_error(link_name, file_name);
  return 1;
}

int extract_symlink(char *file_name, int /*typeflag*/) {
  bool interdir_made = false;
  const char *link_name = current_stat_info.link_name.c_str();

  // A link leading out of the tree would let later members be written
  // through it: make it only at the end.
  if (!absolute_names_option && (link_name[0] == '/' || contains_dot_dot(link_name)))
    return create_placeholder_file(file_name, true, &interdir_made);

  while (beneath_symlink(link_name, file_name) != 0) {
    recover r = maybe_recoverable(file_name, &interdir_made);
    if (r == RECOVERY_RETRY) continue;
    if (r == RECOVERY_SKIP) return 0;
    symlink_error(link_name, file_name);
    return -1;
  }
  set_stat(file_name, &current_stat_info, nullptr, 0, PERMS_UNKNOWN, SYMTYPE);
  return 0;
}

int extract_node(char *file_name, int typeflag) {
  bool interdir_made = false;
  mode_t mode = current_stat_info.stat.st_mode & ~current_umask;
  mode_t invert_permissions = 0 < same_owner_option ? mode & (S_IRWXG | S_IRWXO) : 0;

  while (node_at(file_name, mode ^ invert_permissions, current_stat_info.stat.st_rdev) != 0) {
    recover r = maybe_recoverable(file_name, &interdir_made);
    if (r == RECOVERY_RETRY) continue;
    if (r == RECOVERY_SKIP) return 0;
    mknod_error(file_name);
    return -1;
  }
  set_stat(file_name, &current_stat_info, nullptr, invert_permissions, PERMS_FROM_ARCHIVE,
           typeflag);
  return 0;
}

int extract_fifo(char *file_name, int typeflag) {
  bool interdir_made = false;
  mode_t mode = current_stat_info.stat.st_mode & ~current_umask;
  mode_t invert_permissions = 0 < same_owner_option ? mode & (S_IRWXG | S_IRWXO) : 0;

  while (node_at(file_name, (mode ^ invert_permissions) | S_IFIFO, 0) != 0) {
    recover r = maybe_recoverable(file_name, &interdir_made);
    if (r == RECOVERY_RETRY) continue;
    if (r == RECOVERY_SKIP) return 0;
    mkfifo_error(file_name);
    return -1;
  }
  set_stat(file_name, &current_stat_info, nullptr, invert_permissions, PERMS_FROM_ARCHIVE,
           typeflag);
  return 0;
}

int extract_volhdr(char * /*file_name*/, int /*typeflag*/) {
  skip_member_once();
  return 0;
}

int extract_failure(char * /*file_name*/, int /*typeflag*/) { return 1; }
