// The front of extraction: per-member dispatch, the overwrite policy, the
// recovery from obstacles (missing parents, something in the way), removal
// of files and directories, and backups (src/core/backup) of files about to
// be replaced.

#include "src/extract/extract.h"

#include "src/extract/safe_write.h"
#include "src/extract/workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/safer_name.h"
#include "src/core/backup.h"
#include "lib/beneath.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/confirm.h"
#include "src/names/names.h"
#include "src/read/list.h"
#include "src/read/reader.h"
#include "util/quotearg.h"

bool we_are_root;
mode_t newdir_umask;
mode_t current_umask;
dev_t root_device;

namespace {

constexpr mode_t MODE_RWX = S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t MODE_WXUSR = S_IWUSR | S_IXUSR;

bool is_slash(char c) { return c == '/'; }

// Both names exist beneath the root and are the same file.
bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  return beneath_lstat(a, &sa) == 0 && beneath_lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The current member's name would have replaced or removed the archive.
bool hit_archive;

// The entry base of dirfd is the archive being read. Only a local regular
// file can be the archive and an entry at once.
bool is_the_archive(int dirfd, const char *base) {
  if (!sys_archive_has_identity()) return false;
  struct stat st;
  return fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && sys_file_is_archive(&st);
}

}  // namespace

mode_t give_back_owner_access(const char *dir, mode_t mode) {
  // The process umask also applies to mkdir, and may take exactly the bits
  // that were added so that the directory can be filled.
  mode_t lost = mode & MODE_WXUSR & current_umask;
  if (we_are_root || !lost) return 0;
  beneath_parent p;
  if (!beneath_parent_of(dir, &p) ||
      beneath_chmod_at(p.fd, p.base, ((mode & ~current_umask) | lost) & 07777) != 0)
    return 0;
  return lost;
}

void skip_member_once() {
  if (!current_stat_info.data_consumed) {
    skip_member();
    current_stat_info.data_consumed = true;
  }
}

void extr_init() {
  beneath_absolute_names = absolute_names_option;
  beneath_is_archive_hook = is_the_archive;
  we_are_root = geteuid() == 0;
  same_permissions_option += we_are_root;
  same_owner_option += we_are_root;

  newdir_umask = umask(0);
  if (0 < same_permissions_option) {
    current_umask = 0;
  } else {
    umask(newdir_umask);
    current_umask = newdir_umask;
  }
  extract_workers_start();
}

bool cannot_unlink_dir() {
  // Without privilege sets the answer is a property of the system: Linux
  // never lets unlink remove a directory, not even for root.
#ifdef __linux__
  return true;
#else
  static int cached = -1;
  if (cached < 0) cached = !we_are_root;
  return cached;
#endif
}

bool must_be_dot_or_slash(const char *file_name) {
  if (is_slash(file_name[0])) {
    for (;;) {
      if (is_slash(file_name[1])) {
        file_name++;
      } else if (file_name[1] == '.' && is_slash(file_name[2 + (file_name[2] == '.')])) {
        file_name += 2 + (file_name[2] == '.');
      } else {
        return !file_name[1];
      }
    }
  }
  while (file_name[0] == '.' && is_slash(file_name[1])) {
    file_name += 2;
    while (is_slash(*file_name)) file_name++;
  }
  return !file_name[0] || (file_name[0] == '.' && !file_name[1]);
}

int safer_rmdir(const char *file_name) {
  if (must_be_dot_or_slash(file_name)) {
    errno = 0;
    return -1;
  }
  return beneath_rmdir(file_name);
}

void refuse_archive(const char *file_name) {
  if (hit_archive) return;
  hit_archive = true;
  error_msg(0, "%s: file is the archive; not extracted", quotearg_colon(file_name));
}

bool member_hit_archive() { return hit_archive; }

bool exchange_member_hit_archive(bool value) { return std::exchange(hit_archive, value); }

int remove_any_file(const char *file_name, remove_option option) {
  // "." or "/" in some spelling: the directory itself can never go, so
  // emptying it would only destroy what the user keeps there.
  if (must_be_dot_or_slash(file_name)) {
    errno = 0;
    return 0;
  }
  beneath_parent p;
  if (!beneath_parent_of(file_name, &p)) return 0;
  bool archive = false;
  if (beneath_remove_at(p.fd, p.base, option == REMOVE_RECURSIVE, &archive) == 0) return 1;
  if (archive) {
    int e = errno;
    refuse_archive(file_name);
    errno = e;
  }
  return 0;
}

bool file_newer_p(const char *file_name, const tar_stat *st) {
  struct stat file_stat;
  if (beneath_lstat(file_name, &file_stat) != 0) {
    if (errno != ENOENT) {
      stat_warn(file_name);
      return true;
    }
    return false;
  }
  return !S_ISDIR(file_stat.st_mode) && tar_timespec_cmp(st->mtime, file_stat.st_mtim) <= 0;
}

bool make_directories(char *file_name) {
  char *cursor0 = file_name;
  bool did_something = false;

  for (char *cursor = cursor0; *cursor; cursor++) {
    if (!is_slash(*cursor)) continue;
    // Skip the leading slash, repeated slashes, and "." and ".." components.
    if (cursor == cursor0 || is_slash(cursor[-1])) continue;
    if (cursor[-1] == '.' && (cursor == cursor0 + 1 || is_slash(cursor[-2]))) continue;
    if (cursor - cursor0 >= 2 && cursor[-1] == '.' && cursor[-2] == '.' &&
        (cursor == cursor0 + 2 || is_slash(cursor[-3])))
      continue;

    *cursor = '\0';
    if (!delay_directory_restore_option) reopen_parent_directory(file_name);
    mode_t mode = MODE_RWX & ~newdir_umask;
    // An ordinary user must be able to fill the directory it creates.
    mode_t invert = we_are_root ? 0 : MODE_WXUSR & ~mode;
    beneath_parent p;
    int status = beneath_parent_of(file_name, &p) ? mkdirat(p.fd, p.base, mode ^ invert) : -1;
    struct stat made;
    if (status == 0 && fstatat(p.fd, p.base, &made, AT_SYMLINK_NOFOLLOW) == 0) {
      give_back_owner_access(file_name, mode ^ invert);
      delay_set_stat(file_name, &current_stat_info, invert, PERMS_INTERMEDIATE_DIR, &made);
      print_for_mkdir(file_name, cursor - file_name, mode);
      did_something = true;
      *cursor = '/';
      continue;
    }
    *cursor = '/';
    if (errno == EEXIST) continue;
    if (errno == ENOSYS && p.hold && faccessat(p.fd, p.base, W_OK, 0) == 0) continue;
    break;
  }
  return did_something;
}

recover maybe_recoverable(char *file_name, bool *interdir_made) {
  int e = errno;
  if (*interdir_made) return RECOVERY_GIVE_UP;

  switch (e) {
    case EEXIST:
      switch (old_files_option) {
        case OLD_FILES_KEEP_OLD:
        case OLD_FILES_SKIP_OLD:
          return RECOVERY_SKIP;

        case OLD_FILES_KEEP_NEWER:
          if (file_newer_p(file_name, &current_stat_info)) {
            errno = EEXIST;
            return RECOVERY_GIVE_UP;
          }
          [[fallthrough]];
        case OLD_FILES_DEFAULT:
        case OLD_FILES_NO_OVERWRITE_DIR:
        case OLD_FILES_OVERWRITE: {
          int r = remove_any_file(file_name, REMOVE_PLAIN);
          errno = EEXIST;
          if (hit_archive) return RECOVERY_SKIP;
          return r > 0 ? RECOVERY_RETRY : RECOVERY_GIVE_UP;
        }

        case OLD_FILES_UNLINK_FIRST:
          break;
      }
      [[fallthrough]];
    case ENOENT:
      if (make_directories(file_name)) {
        *interdir_made = true;
        return RECOVERY_RETRY;
      }
      // An existing name that unlink-first could not remove (such as ".")
      // is still in the way, not missing: say so. A parent that would lead
      // outside the root is reported as that.
      errno = e == EEXIST ? EEXIST : errno == EXDEV ? EXDEV : ENOENT;
      return RECOVERY_GIVE_UP;

    default:
      errno = e;
      return RECOVERY_GIVE_UP;
  }
}

bool prepare_to_extract(char *file_name, int typeflag, extractor *fun) {
  extractor ex = nullptr;
  bool write_to_disk = !(to_stdout_option || to_command_option);

  switch (typeflag) {
    case AREGTYPE:
    case REGTYPE:
    case CONTTYPE:
      // A slash at the end of a file's name means a directory to some
      // archivers.
      if (current_stat_info.trailing_slash) {
        ex = extract_dir;
      } else {
        ex = extract_file;
        write_to_disk = true;
      }
      break;

    case SPARSE_TYPE:
      ex = extract_file;
      write_to_disk = true;
      break;

    case LNKTYPE:
      ex = extract_link;
      break;

    case SYMTYPE:
      ex = extract_symlink;
      break;

    case CHRTYPE:
      current_stat_info.stat.st_mode |= S_IFCHR;
      ex = extract_node;
      break;

    case BLKTYPE:
      current_stat_info.stat.st_mode |= S_IFBLK;
      ex = extract_node;
      break;

    case DIRTYPE:
    case DUMPDIR_TYPE:
      ex = extract_dir;
      // Incremental restore may still purge and rename directories, so
      // their metadata waits for the end of the run.
      if (current_stat_info.dumpdir_member) delay_directory_restore_option = true;
      break;

    case FIFOTYPE:
      ex = extract_fifo;
      break;

    case LONGLINK_TYPE:
    case LONGNAME_TYPE:
      error_msg(0, "Unexpected long name header");
      ex = extract_failure;
      break;

    case MULTIVOL_TYPE:
      error_msg(0, "%s: Cannot extract -- file is continued from another volume",
                quotearg_colon(current_stat_info.file_name.c_str()));
      ex = extract_failure;
      break;

    case VOLHDR_TYPE:
      ex = extract_volhdr;
      break;

    default: {
      // The type byte comes from the archive: shown escaped like a name.
      const char type[2] = {static_cast<char>(typeflag), '\0'};
      WARNOPT(WARN_UNKNOWN_CAST, 0, "%s: Unknown file type `%s', extracted as normal file",
              quotearg_colon(file_name), quotearg_n(1, type));
    }
      ex = extract_file;
      break;
  }

  if (!write_to_disk) return false;

  switch (old_files_option) {
    case OLD_FILES_UNLINK_FIRST:
      // With -O or --to-command the data goes elsewhere and nothing is
      // created at the name: removing what stands there would only lose it.
      if (to_stdout_option || to_command_option) break;
      // A hard link whose name already is its target (an archive may hold
      // the same file twice): removing it would take the target with it.
      if (typeflag == LNKTYPE && same_file(current_stat_info.link_name.c_str(), file_name))
        break;
      if (!remove_any_file(file_name, recursive_unlink_option ? REMOVE_RECURSIVE : REMOVE_PLAIN) &&
          errno && errno != ENOENT) {
        if (hit_archive) return false;
        unlink_error(file_name);
        return false;
      }
      break;

    case OLD_FILES_KEEP_NEWER:
      if (file_newer_p(file_name, &current_stat_info)) {
        WARNOPT(WARN_IGNORE_NEWER, 0, "Current %s is newer or same age", quote(file_name));
        return false;
      }
      break;

    default:
      break;
  }

  *fun = ex;
  return true;
}

namespace {

// Which jobs in flight the current member could meet (src/extract/workers.h).
member_reach member_reach_of() {
  switch (current_header->header.typeflag) {
    case REGTYPE:
    case AREGTYPE:
    case CONTTYPE:
      return current_stat_info.sparse ? member_reach::everything : member_reach::file;
    case DIRTYPE:
      // Incremental restore removes and renames what the dumpdir names.
      return incremental_option ? member_reach::everything : member_reach::name;
    case SYMTYPE:
    case FIFOTYPE:
    case CHRTYPE:
    case BLKTYPE:
      return member_reach::name;
    case LNKTYPE:
      // A target that could lead outside becomes a placeholder, linked only
      // at the end: until then the member touches its own name alone.
      return !absolute_names_option && contains_dot_dot(current_stat_info.link_name.c_str())
                 ? member_reach::name
                 : member_reach::name_target;
    default:
      return member_reach::everything;
  }
}

// The member being written is dropped: its temporary, or the file tar
// created for it. One whose old file was moved aside gets it back.
void abandon_member() {
  if (output_abandon() && backup_option) undo_last_backup();
}

// The run ends on a signal: nothing cut short stays under its name, and
// the directories get the metadata they are owed.
void extract_interrupted() {
  abandon_member();
  extract_workers_cancel();
  extract_finish();
}

// A fatal error (a volume that never comes, an archive that cannot be
// read on) ends the run inside a member as a signal would.
void extract_fatal() {
  abandon_member();
  extract_finish();
}

}  // namespace

void extract_archive() {
  fatal_exit_hook = extract_fatal;
  interrupt_hook = extract_interrupted;
  // Between members is a point to stop at too.
  interrupt_poll();
  hit_archive = false;
  // Only -C moves the current directory during a run, so the root is
  // checked again only after it did (not once per member).
  static unsigned long root_checked_at = ~0UL;
  if (chdir_count() > 0 && working_directory_generation() != root_checked_at) {
    beneath_check_root();
    root_checked_at = working_directory_generation();
  }

  set_next_block_after(current_header);
  decode_header(current_header, &current_stat_info, &current_format, true);

  // The name is final now (transformed, stripped, made safe). Recovery cuts
  // it temporarily at its slashes and always puts them back.
  char *file_name = current_stat_info.file_name.data();

  if (current_stat_info.file_name.empty()) {
    skip_member_once();
    return;
  }

  if (interactive_option && !confirm("extract", file_name)) {
    skip_member_once();
    return;
  }

  if (verbose_option) print_header(&current_stat_info, current_header, -1);

  extract_workers_before_member(file_name, member_reach_of(), current_stat_info.link_name.c_str());

  if (!delay_directory_restore_option) {
    apply_nonancestor_delayed_set_stat(file_name, false);
    reopen_parent_directory(file_name);
  }

  // A hard link that already stands (the same file stored twice) replaces
  // nothing: moving its name aside would only take away the link's target.
  bool already_linked = backup_option && current_header->header.typeflag == LNKTYPE &&
                        same_file(current_stat_info.link_name.c_str(), file_name);

  // Moving the archive aside would let the member take its name: the
  // archive being read is never replaced.
  if (backup_option && !already_linked) {
    beneath_parent p;
    if (beneath_parent_of(file_name, &p) && is_the_archive(p.fd, p.base)) {
      refuse_archive(file_name);
      skip_member_once();
      return;
    }
  }

  if (backup_option && !already_linked && !maybe_backup_file(file_name, false)) {
    int e = errno;
    error_msg(e, "%s: Was unable to backup this file", quotearg_colon(file_name));
    skip_member_once();
    return;
  }

  int typeflag = current_stat_info.sparse ? SPARSE_TYPE : current_header->header.typeflag;

  extractor fun = nullptr;
  if (!prepare_to_extract(file_name, typeflag, &fun)) {
    skip_member_once();
    return;
  }

  // --sync: whatever kind of member it is, its directory's file system is
  // flushed at the end (one mounted inside the tree may get no file).
  if (sync_option) {
    beneath_parent p;
    if (beneath_parent_of(file_name, &p)) sync_note(p.hold, p.fd);
  }

  if (fun(file_name, typeflag) != 0 && backup_option) undo_last_backup();

  // Members other than files carry no data as a rule; if one does anyway,
  // step over it so the next header is read where it starts.
  if (fun != extract_file) skip_member_once();
}

void extract_finish() {
  // The hook must not run again if applying the pending work itself dies.
  fatal_exit_hook = nullptr;
  interrupt_hook = nullptr;
  // Every file is complete, and reported, before the directories holding
  // them get their metadata; and no thread outlives the extraction.
  extract_workers_stop();

  // First the directories that need not wait, then the links, then the
  // directories that hold the links' placeholders.
  apply_nonancestor_delayed_set_stat("", false);
  apply_delayed_links();
  apply_nonancestor_delayed_set_stat("", true);
  forget_finished_directories();
  // What was written reaches the disk before the run reports success.
  if (!interrupt_signal) sync_extracted();
}
