// File dumping: the create operation, one member per file, and the walk of
// directory trees. Entries are examined relative to their open directory
// (the *at calls), so a deep tree costs no repeated path lookups, and file
// data is read straight into the record buffer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "lib/interrupt.h"
#include "lib/progress.h"
#include "lib/safer_name.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/incremental/incremental.h"
#include "src/io/buffer.h"
#include "src/io/checkpoint.h"
#include "src/io/confirm.h"
#include "src/io/verify_dirs.h"
#include "src/names/names.h"
#include "src/pax/xheader.h"
#include "src/read/reader.h"
#include "src/sparse/sparse.h"
#include "src/write/create.h"
#include "src/write/precount.h"
#include "src/write/prefetch.h"
#include "src/xattrs/xattrs.h"
#include "src/names/transform.h"
#include "util/quotearg.h"
#include "util/savedir.h"

namespace {

// Directory descriptors held open at once while walking: half of what the
// descriptor limit leaves, so the rest of the table stays for everything
// else, and no more than MAX_OPEN_DIRS. Levels beyond the budget are
// reached by their full names, which fail once they outgrow the system's
// path limit: that bounds the depth of the walk's recursion, so a hostile
// tree of many thousand levels gets errors instead of exhausting the stack.
constexpr int MAX_OPEN_DIRS = 1024;
int open_dirs = 0;
int open_dirs_budget = -1;

int dir_budget() {
  if (open_dirs_budget < 0) {
    struct rlimit rl;
    rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 64;
    rlim_t budget = limit > 32 ? (limit - 32) / 2 : 0;
    open_dirs_budget = budget < MAX_OPEN_DIRS ? static_cast<int>(budget) : MAX_OPEN_DIRS;
  }
  return open_dirs_budget;
}

bool looks_sparse(const struct stat *s) {
  return s->st_blocks < (s->st_size + 511) / 512;
}

int stat_at(int dirfd, const char *base, struct stat *s) {
  return fstatat(dirfd, base, s, dereference_option ? 0 : AT_SYMLINK_NOFOLLOW);
}

bool timespec_equal(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int open_file_at(int dirfd, const char *base, bool is_dir) {
  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (is_dir) flags |= O_DIRECTORY;
  if (atime_preserve_option == ATIME_PRESERVE_SYSTEM) {
    int fd = openat(dirfd, base, flags | O_NOATIME);
    // Only the owner may ask for O_NOATIME; others read normally.
    if (fd >= 0 || errno != EPERM) return fd;
  }
  return openat(dirfd, base, flags);
}

void dump_file_at(const char *p, bool top_level, dev_t parent_device, int dirfd,
                  const char *base, int ahead, bool update_parent = true);

// The read-ahead of the create in progress; null when the walk reads every
// file itself. Owned by create_archive.
read_ahead *reader = nullptr;

// Fewer entries to dump than this in a directory get no read-ahead jobs.
constexpr std::size_t FEW_ENTRIES = 4;

// The directories among the next entries of a walk whose first files get
// their jobs before the walk enters them, and how many of those files:
// enough for the workers to be ahead of the walk from its first file on.
constexpr std::size_t EARLY_DIRS = 8;
constexpr std::size_t EARLY_ENTRIES = 4;

// Look at the entry at *scan of entries (the *count-th), in directory dir
// (ending in '/', open as dirfd), and hand out its job if it is worth one.
// False when the read-ahead has no room: the entry waits for a later turn.
bool hand_out(read_ahead *r, const std::string &entries, const std::string &types,
              const std::string &dir, int dirfd, bool regular_known, std::size_t *scan,
              std::size_t *count, std::string *path, read_ahead::entry_job *out) {
  const char *entry = entries.c_str() + *scan;
  std::size_t len = std::strlen(entry);
  path->assign(dir);
  path->append(entry, len);
  bool excluded = excluded_name(path->c_str());
  unsigned char type = *count < types.size() ? static_cast<unsigned char>(types[*count])
                                             : static_cast<unsigned char>(DT_UNKNOWN);
  if (type == DT_REG && !regular_known) type = DT_UNKNOWN;
  int job = -1;
  if (!excluded && r->wants(type)) {
    job = r->submit(dirfd, dirfd == AT_FDCWD ? path->c_str() : entry, type, regular_known);
    if (job < 0) return false;
  }
  *out = {*scan, excluded, job};
  *scan += len + 1;
  ++*count;
  return true;
}

// Whether the file system holding the directory stamps status changes
// with this machine's clock (the local disk file systems and tmpfs), which
// a worker reading a file before its status relies on. A network file
// system's server stamps them with its own. One answer per device.
bool clock_stamped(dev_t dev, int dirfd, const std::string &dir) {
  static dev_t known_dev = 0;
  static bool known = false, answer = false;
  if (known && dev == known_dev) return answer;
  struct statfs fs;
  if ((dirfd == AT_FDCWD ? statfs(dir.c_str(), &fs) : fstatfs(dirfd, &fs)) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      answer = true;
      break;
    default:
      answer = false;
  }
  known = true;
  known_dev = dev;
  return answer;
}

// The entries of one directory being dumped, with read-ahead jobs for the
// ones coming next (reader permitting). Jobs go out in the order of the
// entries, for names that are not excluded; the writer still decides
// everything about each entry when it gets there, and releases its job
// after it. Every job is released before the directory's descriptor is
// closed, which the workers use.
class entry_window {
 public:
  // types: each entry's kind as the directory (on device dev) told it
  // (empty: not known).
  // ahead: whether the entries are worth read-ahead jobs at all.
  // early: the jobs handed out for the first entries before the walk got
  // here (see hand_out_early_below), taken over.
  entry_window(const std::string &entries, const std::string &types, const std::string &dir,
               int dirfd, dev_t dev, bool ahead = true,
               std::vector<read_ahead::entry_job> *early = nullptr)
      : entries_(entries), types_(types), dir_(dir), dirfd_(dirfd),
        reader_(ahead ? reader : nullptr) {
    regular_known_ = reader_ && !types_.empty() && clock_stamped(dev, dirfd_, dir_);
    if (reader_ && early && !early->empty()) {
      queued_.assign(early->begin(), early->end());
      scan_ = early->back().offset + std::strlen(entries_.c_str() + early->back().offset) + 1;
      count_ = early->size();
      early->clear();
    }
  }
  ~entry_window() {
    if (!reader_) return;
    for (const read_ahead::entry_job &p : queued_)
      if (p.job >= 0) reader_->release(p.job);
    reader_->quiesce();
  }
  entry_window(const entry_window &) = delete;
  entry_window &operator=(const entry_window &) = delete;

  // The entry at offset at (named path): whether it is excluded, and its
  // job (-1: none).
  int enter(std::size_t at, std::size_t len, const std::string &path, bool *excluded) {
    top_up();
    if (!queued_.empty() && queued_.front().offset == at) {
      *excluded = queued_.front().excluded;
      return queued_.front().job;
    }
    // Not looked at yet: the window was full.
    *excluded = excluded_name(path.c_str());
    if (scan_ <= at) {
      scan_ = at + len + 1;
      count_++;
    }
    return -1;
  }

  // Hand out jobs for the first entries, before the walk gets here (as
  // far as the read-ahead has room).
  void prime() { top_up(); }
  // Whether every entry has had its turn for a job: from then on, the
  // room freed is for the next window.
  bool handed_out() const { return !reader_ || scan_ >= entries_.size(); }

  // Done with the entry at offset at.
  void leave(std::size_t at) {
    if (queued_.empty() || queued_.front().offset != at) return;
    if (queued_.front().job >= 0) reader_->release(queued_.front().job);
    queued_.pop_front();
  }

 private:
  void top_up() {
    if (!reader_) return;
    while (queued_.size() < read_ahead::LOOKAHEAD && scan_ < entries_.size()) {
      read_ahead::entry_job e;
      if (!hand_out(reader_, entries_, types_, dir_, dirfd_, regular_known_, &scan_, &count_,
                    &path_, &e))
        break;
      queued_.push_back(e);
    }
    hand_out_early_below();
    reader_->kick();
  }

  // The first files of the directories coming next, which workers have
  // listed already, get their jobs now: the walk then finds them read
  // when it enters such a directory, instead of waiting there for the
  // workers to start. The walk of that directory takes them over; on the
  // same device only (take_listing), so the same clock rule holds there.
  void hand_out_early_below() {
    if (!reader_->lists_dirs()) return;
    std::size_t looked = 0;
    for (const read_ahead::entry_job &q : queued_) {
      if (looked++ == EARLY_DIRS) break;
      int fd;
      const std::string *names, *types;
      if (q.job < 0 || !reader_->listing_to_hand_out(q.job, &fd, &names, &types)) continue;
      sub_.assign(dir_).append(entries_.c_str() + q.offset).push_back('/');
      std::vector<read_ahead::entry_job> early;
      std::size_t scan = 0, count = 0;
      read_ahead::entry_job e;
      while (early.size() < EARLY_ENTRIES && scan < names->size() &&
             hand_out(reader_, *names, *types, sub_, fd, regular_known_, &scan, &count, &path_,
                      &e))
        early.push_back(e);
      reader_->hand_out_early(q.job, std::move(early));
    }
  }

  const std::string &entries_;
  const std::string &types_;
  const std::string &dir_;
  int dirfd_;
  read_ahead *reader_;
  bool regular_known_ = false;  // a regular file may be read before its status
  std::size_t scan_ = 0;  // offset of the first entry not yet looked at
  std::size_t count_ = 0;  // entries before scan_
  std::deque<read_ahead::entry_job> queued_;
  std::string path_, sub_;
};

// The name-list entry being dumped carries this directory's contents. A
// directory met where the scan saw a file (it was replaced since) is not
// the entry's and is dumped in full instead.
bool dumpdir_of_member(const tar_stat *st) {
  const name_entry *e = zyn_list_name;
  if (!e || !e->directory) return false;
  std::string a = st->stored_name;
  std::string b = e->name;
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return a == b;
}

// Whether nothing this process does while it writes the members of an
// incremental dump can change a directory: no checkpoint runs a command,
// no new volume is begun, no question waits for someone. A directory
// member's entries are then the scan's and read no more, so the status the
// scan took after reading them stands for the one before its header, and
// that one for the one after.
bool nothing_between() {
  return incremental_option && !multi_volume_option && checkpoint_action.empty() &&
         !interactive_option;
}

// Whether p is the name of the directory member being written from the
// name list, and the scan kept the directory's status.
bool scanned_status(const char *p) {
  const name_entry *e = zyn_list_name;
  return e && e->directory && e->directory->scanned && p == e->name.c_str() && nothing_between();
}

// A directory's member, then (with recursion) its entries.
void dump_dir0(const std::string &entries, const std::string &types, tar_stat *st,
               bool top_level, dev_t parent_device, int dirfd,
               std::vector<read_ahead::entry_job> *early) {
  dev_t our_device = st->stat.st_dev;
  off_t block_ordinal = current_block_ordinal();
  st->stat.st_size = 0;
  block *header = start_header(st);
  if (!header) return;
  header->header.typeflag =
      incremental_option && archive_format != FORMAT_POSIX ? DUMPDIR_TYPE : DIRTYPE;

  if (incremental_option && dumpdir_of_member(st)) {
    const char *contents = safe_directory_contents(zyn_list_name->directory);
    if (archive_format == FORMAT_POSIX) {
      xheader_store("ZYN.dumpdir", st, contents);
      finish_header(st, header, block_ordinal);
      return;
    }
    // The listing shows the header's own block.
    block_ordinal = current_block_ordinal();
    std::size_t size = dumpdir_size(contents);
    off_to_chars(static_cast<off_t>(size), header->header.size, sizeof header->header.size);
    finish_header(st, header, block_ordinal);
    mv_begin(st);
    mv_total_size(static_cast<off_t>(size));
    std::size_t done = 0;
    while (done < size) {
      mv_size_left(static_cast<off_t>(size - done));
      block *blk = find_next_block();
      std::size_t chunk = available_space_after(blk);
      if (chunk > size - done) {
        chunk = size - done;
        std::size_t tail = chunk % BLOCKSIZE;
        if (tail) std::memset(block_bytes(blk) + chunk, 0, BLOCKSIZE - tail);
      }
      std::memcpy(block_bytes(blk), contents + done, chunk);
      done += chunk;
      set_next_block_after(blk + (chunk - 1) / BLOCKSIZE);
    }
    mv_end();
    return;
  }
  finish_header(st, header, block_ordinal);

  if (!recursion_option) return;
  if (one_file_system_option && !top_level && parent_device != our_device) {
    if (verbose_option)
      WARNOPT(WARN_XDEV, 0, "%s: file is on a different filesystem; not dumped",
              quotearg_colon(st->stored_name.c_str()));
    return;
  }

  const char *tag = nullptr;
  std::string path;
  switch (check_exclusion_tags(st->stored_name.c_str(), &tag)) {
    case EXCLUSION_TAG_NONE: {
      entry_window window(entries, types, st->stored_name, dirfd, our_device, true, early);
      std::string last;  // the last entry dumped, whose parent is noted once
      for (std::size_t i = 0; i < entries.size();) {
        const char *entry = entries.c_str() + i;
        std::size_t len = std::strlen(entry);
        path.assign(st->stored_name);
        path.append(entry, len);
        bool excluded;
        int ahead = window.enter(i, len, path, &excluded);
        if (!excluded) {
          dump_file_at(path.c_str(), false, our_device, dirfd,
                       dirfd == AT_FDCWD ? path.c_str() : entry, ahead, false);
          if (listed_incremental_option) last.swap(path);
        }
        window.leave(i);
        i += len + 1;
      }
      if (!last.empty()) update_parent_directory(last.c_str());
      break;
    }
    case EXCLUSION_TAG_CONTENTS:
      exclusion_tag_warning(st->stored_name.c_str(), tag, "contents not dumped");
      path.assign(st->stored_name);
      path.append(tag);
      dump_file_at(path.c_str(), false, our_device, dirfd,
                   dirfd == AT_FDCWD ? path.c_str() : tag, -1);
      break;
    case EXCLUSION_TAG_UNDER:
      exclusion_tag_warning(st->stored_name.c_str(), tag, "contents not dumped");
      break;
    case EXCLUSION_TAG_ALL:
      break;
  }
}

// Symbolic links: the target text, stored in a long-link member first when
// it does not fit the header's link field.
void dump_symlink(tar_stat *st, const char *p, bool top_level, int dirfd, const char *base) {
  if (st->stat.st_size < 0 || st->stat.st_size >= SSIZE_MAX) xalloc_die();
  std::string text(static_cast<std::size_t>(st->stat.st_size) + 1, '\0');
  ssize_t len;
  // A size that lies (some file systems report 0) must not cut the target
  // short: grow until the whole text fits.
  while ((len = readlinkat(dirfd, base, text.data(), text.size())) >= 0 &&
         static_cast<std::size_t>(len) >= text.size())
    text.resize(text.size() * 2);
  if (len < 0) {
    file_removed_diag(p, top_level, readlink_diag);
    return;
  }
  text.resize(static_cast<std::size_t>(len));
  st->link_name = std::move(text);
  transform_name(&st->link_name, XFORM_SYMLINK_TARGET);
  // The length stored decides, so a target the transformation lengthened
  // is not truncated.
  if (st->link_name.size() > name_field_size() && !write_long_link(st)) return;

  off_t block_ordinal = current_block_ordinal();
  st->stat.st_size = 0;
  block *header = start_header(st);
  if (!header) return;
  tar_copy_str(header->header.linkname, st->link_name.c_str(), sizeof header->header.linkname);
  header->header.typeflag = SYMTYPE;
  finish_header(st, header, block_ordinal);
  if (remove_files_option) queue_deferred_unlink(p, false);
  file_count_links(st);
}

void dump_special(tar_stat *st, const char *p, char type) {
  if (archive_format == FORMAT_V7) {
    unknown_file_error(p);
    return;
  }
  off_t block_ordinal = current_block_ordinal();
  st->stat.st_size = 0;
  block *header = start_header(st);
  if (!header) return;
  header->header.typeflag = type;
  // start_header has put the device numbers into their fields.
  finish_header(st, header, block_ordinal);
  if (remove_files_option) queue_deferred_unlink(p, false);
}

dump_status dump_regular_data(int fd, tar_stat *st, int ahead);

// Regular files and directories: open, dump, then check that the file did
// not change while it was read. ahead: the read-ahead job for the name, or
// -1.
void dump_file_or_dir(tar_stat *st, const char *p, bool top_level, dev_t parent_device,
                      int dirfd, const char *base, int ahead) {
  bool is_dir = S_ISDIR(st->stat.st_mode);
  struct timespec initial_ctime = st->ctime;
  struct timespec initial_times[2] = {st->atime, st->mtime};
  off_t initial_size = st->stat.st_size;

  int fd = -1;
  bool whole = false;
  bool taken = false;
  bool scanned = false;
  // A directory's entries, as a worker listed them (listed) or as read
  // below.
  std::string entries, types;
  bool listed = false;
  // Jobs handed out for its first entries, which the walk of this
  // directory takes over; any left are released before fd is closed.
  std::vector<read_ahead::entry_job> early;
  if (is_dir || file_dumpable_p(&st->stat)) {
    struct timespec atime;
    bool atime_known = false;
    if (ahead >= 0 && is_dir)
      listed = reader->take_listing(ahead, st->stat, parent_device, &fd, &entries, &types,
                                    &early);
    else
      taken = ahead >= 0 && reader->take(ahead, st->stat, &fd, &whole, &atime, &atime_known);
    if (atime_known) {
      // The worker's read may have moved the access time on; a run
      // without workers saw (and stores, and restores) the one before.
      st->atime = atime;
      st->stat.st_atim = atime;
      initial_times[0] = atime;
    }
    // A directory member of an incremental dump stores the entries its
    // scan read: nothing is read from it here, so it is not opened (its
    // status after the header is taken by name), and where nothing else
    // can change it meanwhile it is not looked at again. One the scan could
    // not read is opened as in a plain walk, to report what stops it.
    bool unopened = is_dir && incremental_option &&
                    atime_preserve_option != ATIME_PRESERVE_REPLACE && dumpdir_of_member(st) &&
                    directory_contents(zyn_list_name->directory);
    scanned = unopened && nothing_between();
    if (!taken && !listed && !unopened) {
      fd = open_file_at(dirfd, base, is_dir);
      if (fd < 0) {
        file_removed_diag(p, top_level, open_diag);
        return;
      }
    }
  }

  bool ok;
  if (is_dir) {
    ensure_slash(&st->stored_name);
    ensure_slash(&st->file_name);
    const char *tag = nullptr;
    if (check_exclusion_tags(st->stored_name.c_str(), &tag) == EXCLUSION_TAG_ALL) {
      exclusion_tag_warning(st->stored_name.c_str(), tag, "directory not dumped");
      if (!early.empty()) reader->release_all(&early);
      if (fd >= 0) close(fd);
      return;
    }
    // An incremental dump stores the entries its scan read: they are not
    // read again.
    ok = (incremental_option && dumpdir_of_member(st)) || listed ||
         read_dir_entries(fd, &entries, sort_option, reader ? &types : nullptr);
    if (!ok) {
      savedir_diag(st->stored_name.c_str());
    } else {
      int child_dirfd = fd;
      if (open_dirs >= dir_budget()) {
        if (!early.empty()) reader->release_all(&early);
        if (fd >= 0) close(fd);
        fd = -1;
        child_dirfd = AT_FDCWD;
      }
      open_dirs++;
      dump_dir0(entries, types, st, top_level, parent_device, child_dirfd, &early);
      if (!early.empty()) reader->release_all(&early);  // not walked
      open_dirs--;
      if (fd < 0 && atime_preserve_option == ATIME_PRESERVE_REPLACE)
        fd = open_file_at(dirfd, base, true);
    }
  } else {
    dump_status status = DUMP_STATUS_NOT_IMPLEMENTED;
    if (fd >= 0 && sparse_option && looks_sparse(&st->stat)) status = sparse_dump_file(fd, st);
    if (status == DUMP_STATUS_NOT_IMPLEMENTED) status = dump_regular_data(fd, st, whole ? ahead : -1);
    if (status == DUMP_STATUS_OK || status == DUMP_STATUS_SHORT) {
      mv_end();
      file_count_links(st);
    }
    ok = status == DUMP_STATUS_OK;
  }

  if (ok) {
    struct stat final_stat;
    int r = 0;
    if (taken && fd < 0)
      final_stat = st->stat;  // read whole by a worker, whose last look matched st
    else if (scanned)
      final_stat = st->stat;  // nothing read or changed since the status
    else
      r = fd >= 0 ? fstat(fd, &final_stat) : stat_at(dirfd, base, &final_stat);
    if (r != 0) {
      file_removed_diag(p, top_level, stat_diag);
      ok = false;
    } else if ((!timespec_equal(final_stat.st_ctim, initial_ctime) &&
                !(is_dir && remove_files_option)) ||
               final_stat.st_size > initial_size) {
      WARNOPT(WARN_FILE_CHANGED, 0, "%s: file changed as we read it", quotearg_colon(p));
      set_exit_status(TAREXIT_DIFFERS);
    } else if (atime_preserve_option == ATIME_PRESERVE_REPLACE) {
      int t = fd >= 0 ? futimens(fd, initial_times) : utimensat(dirfd, base, initial_times, 0);
      if (t != 0) utime_error(p);
    }
  }

  if (fd >= 0 && close(fd) != 0) {
    close_diag(p);
    ok = false;
  }
  if (ok && remove_files_option) queue_deferred_unlink(p, is_dir);
}

void dump_file0(tar_stat *st, const char *p, bool top_level, dev_t parent_device, int dirfd,
                const char *base, int ahead) {
  if (interactive_option && !confirm("add", p)) return;

  st->stored_name = p;
  st->file_name = safer_name_suffix(p, false, absolute_names_option);
  transform_name(&st->file_name, XFORM_MEMBER_NAME);

  // A worker that opened the file has looked at it already.
  bool seen = ahead >= 0 && reader->status(ahead, &st->stat);
  if (!seen && (seen = scanned_status(p))) st->stat = *zyn_list_name->directory->scanned;
  if (!seen && stat_at(dirfd, base, &st->stat) != 0) {
    file_removed_diag(p, top_level, stat_diag);
    return;
  }
  st->stored_size = st->stat.st_size;
  st->atime = st->stat.st_atim;
  st->mtime = st->stat.st_mtim;
  st->ctime = st->stat.st_ctim;

  if (!(incremental_option && !is_individual_file(p)) && !S_ISDIR(st->stat.st_mode) &&
      tar_timespec_cmp(st->mtime, newer_mtime_option) < 0 &&
      (!after_date_option || tar_timespec_cmp(st->ctime, newer_mtime_option) < 0)) {
    if (!incremental_option && verbose_option)
      WARNOPT(WARN_FILE_UNCHANGED, 0, "%s: file is unchanged; not dumped", quotearg_colon(p));
    return;
  }

  if (sys_file_is_archive(&st->stat)) {
    WARNOPT(WARN_IGNORE_ARCHIVE, 0, "%s: file is the archive; not dumped", quotearg_colon(p));
    return;
  }

  if (meta_options_on()) meta_read(st, dirfd, base, p);

  mode_t mode = st->stat.st_mode;
  if (!S_ISDIR(mode) && dump_hard_link(st)) return;

  if (S_ISDIR(mode) || S_ISREG(mode))
    dump_file_or_dir(st, p, top_level, parent_device, dirfd, base, ahead);
  else if (S_ISLNK(mode))
    dump_symlink(st, p, top_level, dirfd, base);
  else if (S_ISCHR(mode))
    dump_special(st, p, CHRTYPE);
  else if (S_ISBLK(mode))
    dump_special(st, p, BLKTYPE);
  else if (S_ISFIFO(mode))
    dump_special(st, p, FIFOTYPE);
  else if (S_ISSOCK(mode))
    WARNOPT(WARN_FILE_IGNORED, 0, "%s: socket ignored", quotearg_colon(p));
  else
    unknown_file_error(p);
}

// update_parent: note the parent directory's modification time now, for
// the snapshot. Nothing the writer does to one entry changes its directory
// (removals wait until the archive is closed), so a walk over a directory's
// entries notes it once, after its last entry, with the value the last of
// them would have noted: one status per directory, not one per file.
void dump_file_at(const char *p, bool top_level, dev_t parent_device, int dirfd,
                  const char *base, int ahead, bool update_parent) {
  tar_stat st;  // a fresh record: no tar_stat_init needed, once per file
  dump_file0(&st, p, top_level, parent_device, dirfd, base, ahead);
  tar_stat_destroy(&st);
  if (listed_incremental_option && update_parent) update_parent_directory(p);
}

}  // namespace

void ensure_slash(std::string *name) {
  std::size_t end = name->size();
  while (end > 0 && (*name)[end - 1] == '/') end--;
  name->resize(end);
  name->push_back('/');
}

bool file_dumpable_p(const struct stat *s) {
  if (dev_null_output) return totals_option && sparse_option && looks_sparse(s);
  return !(s->st_size == 0 && (s->st_mode & 0444) == 0444);
}

void unknown_file_error(const char *name) {
  WARNOPT(WARN_FILE_IGNORED, 0, "%s: Unknown file type; file ignored", quotearg_colon(name));
  if (!ignore_failed_read_option) set_exit_status(TAREXIT_FAILURE);
}

void file_shrank_warning(const char *name, std::uintmax_t missing) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ju", missing);
  WARNOPT(WARN_FILE_SHRANK, 0,
          missing == 1 ? "%s: File shrank by %s byte; padding with zeros"
                       : "%s: File shrank by %s bytes; padding with zeros",
          quotearg_colon(name), buf);
  if (!ignore_failed_read_option) set_exit_status(TAREXIT_DIFFERS);
}

namespace {

// The data of a regular file after its header: from the read-ahead job
// ahead when it holds the whole file, else read from fd (-1: the archive
// is the null device and nothing need be read).
dump_status dump_regular_data(int fd, tar_stat *st, int ahead) {
  off_t size_left = st->stat.st_size;
  off_t block_ordinal = current_block_ordinal();
  block *header = start_header(st);
  if (!header) return DUMP_STATUS_FAIL;
  finish_header(st, header, block_ordinal);
  mv_begin(st);

  // Into a pipe the file's whole records go by the kernel, not copied,
  // once the record its header began is full.
  const bool splice_in = ahead < 0 && fd >= 0;
  while (size_left > 0) {
    mv_size_left(size_left);
    if (splice_in) {
      off_t got;
      off_t moved = splice_file_records(fd, size_left, &got);
      if (got < moved) {
        file_shrank_warning(st->stored_name.c_str(), static_cast<std::uintmax_t>(size_left - got));
        pad_archive(size_left - moved);
        return DUMP_STATUS_SHORT;
      }
      size_left -= moved;
      if (size_left == 0) break;
    }
    block *blk = find_next_block();
    std::size_t bufsize = available_space_after(blk);
    if (static_cast<off_t>(bufsize) > size_left) {
      bufsize = static_cast<std::size_t>(size_left);
      std::size_t tail = bufsize % BLOCKSIZE;
      if (tail) std::memset(block_bytes(blk) + bufsize, 0, BLOCKSIZE - tail);
    }
    ssize_t count;
    if (ahead >= 0) {
      reader->copy(ahead, static_cast<std::size_t>(st->stat.st_size - size_left), block_bytes(blk),
                   bufsize);
      count = static_cast<ssize_t>(bufsize);
    } else {
      count = fd < 0 ? static_cast<ssize_t>(bufsize) : full_pread(fd, block_bytes(blk), bufsize, -1);
    }
    if (count < 0) {
      read_diag_details(st->stored_name.c_str(), st->stat.st_size - size_left, bufsize);
      pad_archive(size_left);
      return DUMP_STATUS_SHORT;
    }
    set_next_block_after(blk + (bufsize - 1) / BLOCKSIZE);
    std::size_t got = static_cast<std::size_t>(count);
    if (got != bufsize) {
      std::memset(block_bytes(blk) + got, 0, bufsize - got);
      file_shrank_warning(st->stored_name.c_str(), static_cast<std::uintmax_t>(size_left) - got);
      pad_archive(size_left - static_cast<off_t>(bufsize));
      return DUMP_STATUS_SHORT;
    }
    size_left -= static_cast<off_t>(got);
  }
  return DUMP_STATUS_OK;
}

}  // namespace

dump_status dump_regular_file(int fd, tar_stat *st) { return dump_regular_data(fd, st, -1); }

// The global extended header of a posix archive: pax options given with
// "=" and the volume label.
xheader global_xheader;

void write_global_extended_header() { xheader_write_global(&global_xheader); }

void dump_file(const char *name, bool top_level, dev_t parent_device) {
  // Verification compares each member from the directory it was written
  // from, which a -C between names changes.
  if (top_level && verify_option) note_write_directory();
  dump_file_at(name, top_level, parent_device, AT_FDCWD, name, -1);
}

// The progress line's estimate of the archive's size is counted on threads
// of its own, behind the switch that keeps everything on one thread. An
// incremental dump knows its names only once it has scanned them, names
// from standard input are not to be read ahead, and the size of one
// archive says nothing about its volumes. Nor does it run beside the
// commands a checkpoint starts: no thread but the main one is alive when
// they fork.
static bool precount_wanted() {
  const char *off = std::getenv("TAR_NO_THREADS");
  return progress_running && !(off && *off) && !incremental_option && !multi_volume_option &&
         checkpoint_action.empty() &&
         !(files_from_option && std::strcmp(files_from_option, "-") == 0);
}

void create_archive() {
  open_archive(ACCESS_MODE_WRITE);
  if (archive_format == FORMAT_POSIX) write_global_extended_header();
  bool counting = precount_wanted();
  if (counting) precount_start(dereference_option, record_size);

  // Workers read the files the walk reaches next. Nothing is read when the
  // archive is the null device. A fatal error during the walk ends the
  // process with exit() while this object stays alive on this frame: the
  // workers touch only it and the file system (never a static object that
  // exit() destroys), so they can run on until the process ends.
  std::unique_ptr<read_ahead> ahead;
  auto start_read_ahead = [&ahead] {
    if (parallel_workers == 0 || dev_null_output) return;
    read_ahead::settings s;
    s.dereference = dereference_option;
    s.noatime = atime_preserve_option == ATIME_PRESERVE_SYSTEM;
    s.sparse = sparse_option;
    s.keep_read_fds = atime_preserve_option == ATIME_PRESERVE_REPLACE;
    s.newer = newer_mtime_option;
    s.after_date = after_date_option;
    s.warm_dirs = archive_format != FORMAT_POSIX && atime_preserve_option == ATIME_PRESERVE_NO;
    s.wait_for_workers = !s.warm_dirs;
    s.archive_dev = ar_dev;
    s.archive_ino = ar_ino;
    // No access time in the headers (pax records and incremental headers
    // hold one), none put back, no date and no hole test deciding.
    s.open_first = atime_preserve_option == ATIME_PRESERVE_NO && archive_format != FORMAT_POSIX &&
                   !incremental_option && newer_mtime_option.tv_nsec < 0 && !sparse_option;
    s.list_dirs = s.open_first && s.warm_dirs;
    s.sort = sort_option;
    ahead = std::make_unique<read_ahead>(parallel_workers, s);
    reader = ahead.get();
  };

  if (incremental_option) {
    exclusion_tag_hook = [](const char *dir, const char **tag) {
      return static_cast<int>(check_exclusion_tags(dir, tag));
    };
    exclusion_tag_warning_hook = exclusion_tag_warning;
    collect_and_sort_names();
    // Every directory first, each with its dumpdir; then the files the
    // dumpdirs mark as dumped here.
    // Each directory's own directory is noted once for a run of members
    // in it, after the last of them (as that last one would have noted
    // it), not once for every member: nothing the writer does changes it.
    // The names all share one working directory (-C is not allowed
    // between them with a snapshot), so none moves it meanwhile.
    std::string noted, noted_parent;
    while (const name_entry *p = name_from_list()) {
      if (excluded_name(p->name.c_str())) continue;
      if (listed_incremental_option) {
        std::string parent = parent_directory_name(p->name.c_str());
        if (!noted.empty() && parent != noted_parent) update_parent_directory(noted.c_str());
        noted = p->name;
        noted_parent.swap(parent);
      }
      if (p->is_explicit && verify_option) note_write_directory();
      dump_file_at(p->name.c_str(), p->is_explicit, 0, AT_FDCWD, p->name.c_str(), -1, false);
    }
    if (!noted.empty()) update_parent_directory(noted.c_str());
    blank_name_list();
    // The workers only serve directories with enough files to dump: none
    // are started for a dump that has none (a level-1 dump of a few
    // changed files costs no threads).
    for (const name_entry *e = namelist; e && !ahead; e = e->next) {
      std::size_t count = 0;
      for (const char *q = directory_contents(e->directory); q && *q && count < FEW_ENTRIES;
           q += std::strlen(q) + 1)
        if (*q == 'Y') count++;
      if (count >= FEW_ENTRIES) start_read_ahead();
    }
    // One directory's files at a time, the next directory's window
    // already open, so that the workers go on into it while the walk
    // finishes this one instead of waiting at every directory's start.
    struct dir_files {
      std::string dir, dumped;
      int dirfd = -1;
      std::unique_ptr<entry_window> window;
      ~dir_files() {
        window.reset();  // its jobs use dirfd
        if (dirfd >= 0) close(dirfd);
      }
    };
    const std::string no_types;  // the dumpdirs keep no kinds
    // The next directory with files to dump, or null.
    auto next_dir = [&no_types]() -> std::unique_ptr<dir_files> {
      while (const name_entry *p = name_from_list()) {
        if (excluded_name(p->name.c_str())) continue;
        const char *q = directory_contents(p->directory);
        if (!q) continue;
        auto d = std::make_unique<dir_files>();
        d->dir.assign(p->name);
        if (d->dir.empty() || d->dir.back() != '/') d->dir.push_back('/');
        // The entries to dump here, for the read-ahead workers to read
        // first, as in a plain walk (exclusions were applied by the scan).
        std::size_t count = 0;
        for (; *q; q += std::strlen(q) + 1)
          if (*q == 'Y') {
            d->dumped.append(q + 1).push_back('\0');
            count++;
          }
        if (count == 0) continue;
        // Names relative to the directory, as in a plain walk, spare the
        // workers and the writer a lookup of the whole path each.
        d->dirfd = open(d->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // A directory with only a few files to dump gains nothing from
        // jobs: the walk needs the first at once (as in a level-1 dump of
        // a few changed files), and handing it out costs more than it saves.
        d->window = std::make_unique<entry_window>(d->dumped, no_types, d->dir,
                                                   d->dirfd < 0 ? AT_FDCWD : d->dirfd, 0,
                                                   count >= FEW_ENTRIES);
        return d;
      }
      return nullptr;
    };
    std::string path;
    path.reserve(1000);
    std::unique_ptr<dir_files> cur = next_dir();
    std::unique_ptr<dir_files> next = cur ? next_dir() : nullptr;
    while (cur) {
      int dirfd = cur->dirfd;
      for (std::size_t i = 0; i < cur->dumped.size();) {
        const char *entry = cur->dumped.c_str() + i;
        std::size_t len = std::strlen(entry);
        path.assign(cur->dir).append(entry, len);
        bool excluded;
        int ahead = cur->window->enter(i, len, path, &excluded);
        dump_file_at(path.c_str(), false, 0, dirfd < 0 ? AT_FDCWD : dirfd,
                     dirfd < 0 ? path.c_str() : entry, ahead, false);
        cur->window->leave(i);
        if (next && cur->window->handed_out()) next->window->prime();
        i += len + 1;
      }
      update_parent_directory(path.c_str());
      cur = std::move(next);
      next = cur ? next_dir() : nullptr;
    }
  } else {
    start_read_ahead();
    while (const char *p = name_next(true))
      if (!excluded_name(p)) dump_file(p, true, 0);
  }
  reader = nullptr;
  ahead.reset();
  if (counting) precount_stop();

  write_eot();
  finish_writing_archive();
  if (listed_incremental_option) write_directory_file();
}

void finish_writing_archive() {
  // A failure to close the archive (a compressor that failed, a last
  // write that went wrong) leaves every queued file in place.
  int status_before = exit_status;
  close_archive();
  // The archive is whole: a signal from now on has nothing to report.
  interrupt_hook = nullptr;
  if (exit_status == TAREXIT_FAILURE && status_before != TAREXIT_FAILURE)
    discard_deferred_unlinks();
  else
    finish_deferred_unlinks();
}
