#include "src/core/backup.h"

#include <cerrno>
#include <cstdio>

#include "lib/beneath.h"
#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/progress.h"
#include "src/core/options.h"
#include "util/backupfile.h"
#include "util/quotearg.h"

namespace {

// A simple backup name (or a chosen suffix) may name a file that already
// exists, which the rename replaces: never when that file is the archive
// being read.
int member_backup_rename(const char *from, const char *to) {
  beneath_parent p;
  if (beneath_parent_of(to, &p) && beneath_is_archive_at(p.fd, p.base)) {
    errno = EBUSY;
    return -1;
  }
  return beneath_rename(from, to);
}

}  // namespace

bool maybe_backup_file(const char *file_name, bool this_is_the_archive) {
  if (this_is_the_archive && deck_is_remote(file_name, force_local_option)) {
    before_backup_name = file_name;
    after_backup_name.clear();
    return true;
  }

  // A member's name is looked up beneath the extraction root, and a link
  // at it is moved aside as the link it is; the archive goes by its name.
  static const backup_calls member_calls = {beneath_lstat, member_backup_rename};
  switch (backup_file(file_name, backup_type_option, this_is_the_archive,
                      this_is_the_archive ? nullptr : &member_calls)) {
    case BACKUP_DONE:
      if (verbose_option && !after_backup_name.empty()) {
        progress_clear_for(stdlis);
        std::fprintf(stdlis, "Renaming %s to %s\n", quote_n(0, before_backup_name.c_str()),
                     quote_n(1, after_backup_name.c_str()));
      }
      return true;
    case BACKUP_STAT_FAILED:
      stat_error(file_name);
      return false;
    case BACKUP_RENAME_FAILED:
      break;
  }
  int e = errno;
  error_msg(e, "%s: Cannot rename to %s", quotearg_colon(before_backup_name.c_str()),
            quote_n(1, after_backup_name.c_str()));
  after_backup_name.clear();
  errno = e;
  return false;
}

void undo_last_backup() {
  if (after_backup_name.empty()) return;
  // The names are reported as they were before the attempt cleared them.
  std::string from = after_backup_name;
  int e = undo_backup_file();
  if (e)
    error_msg(e, "%s: Cannot rename to %s", quotearg_colon(from.c_str()),
              quote_n(1, before_backup_name.c_str()));
  if (verbose_option) {
    progress_clear_for(stdlis);
    std::fprintf(stdlis, "Renaming %s back to %s\n", quote_n(0, from.c_str()),
                 quote_n(1, before_backup_name.c_str()));
  }
}
