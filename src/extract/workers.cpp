// The worker pool of extraction; workers.h says what it does and in which
// order, docs/architecture.md how it fits with the rest.
#include "src/extract/workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/beneath.h"
#include "lib/deckio.h"
#include "lib/diag.h"
#include "src/core/listing.h"
#include "src/core/options.h"
#include "src/extract/extract.h"
#include "src/extract/safe_write.h"
#include "src/io/buffer.h"
#include "src/names/names.h"
#include "src/xattrs/xattrs.h"
#include "util/workpool.h"

namespace {

constexpr mode_t MODE_RWX = S_IRWXU | S_IRWXG | S_IRWXO;

// The bounds of the work in flight: jobs, and bytes of member data held.
// Creating files in one directory takes that directory's lock in the
// kernel, so the workers gain most from files of several directories at
// once: the bound on jobs leaves room for a few directories' worth.
// A member larger than MAX_JOB_BYTES is written on the main thread; the
// buffers kept for reuse are the small ones only.
constexpr unsigned MAX_JOBS = 1024;
constexpr std::size_t MAX_BYTES = 32u << 20;
constexpr std::size_t MAX_JOB_BYTES = 1u << 20;
constexpr std::size_t KEPT_BUFFER_BYTES = 16u << 10;

struct file_job {
  // Set by the main thread before the job is handed out, then only read
  // until it is done.
  std::string name;  // the member's name, for messages and for a redo
  std::string key;   // the name in its plain form, for the ordering rules
  std::string base;  // the last component, opened at dir
  std::shared_ptr<const beneath_fd> dir;
  bool create = true;
  bool safe = false;     // through a temporary (safe_write.h)
  bool replace = false;  // the temporary may replace what stands at the name
  bool exists = false;   // and something did
  mode_t open_mode = 0;
  mode_t invert_permissions = 0;
  permstatus perms = PERMS_FROM_ARCHIVE;
  int typeflag = REGTYPE;
  tar_stat info;  // mode, owner and times; what current_stat_info holds for a redo
  member_data data;
  // Not a file but a directory's pending metadata, applied on the main
  // thread when this retires.
  std::unique_ptr<delayed_set_stat> dir_meta;

  // Written by the worker, read by the main thread once done.
  bool open_failed = false;
  bool write_failed = false;
  int write_errno = 0;
  std::size_t written = 0, count = 0;  // of the piece whose write failed
  meta_outcome meta;
  meta_plan attrs;  // attributes, ACLs, flags: planned before, outcomes after
  bool close_failed = false;
  int close_errno = 0;
  bool commit_failed = false;  // the temporary could not take the name
  int commit_errno = 0;
  bool cancelled = false;  // the run is ending on a signal: not started
  bool done = false;  // under done_lock
  // The verbose listing held so far: the lines of this member and those
  // before it, which may go out before its messages.
  std::size_t listing_mark = 0;
};

// Lookups by a piece of a name without building a string.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using name_counts = std::unordered_map<std::string, unsigned, name_hash, std::equal_to<>>;

// One single-threaded lane per worker; the files of one directory go to
// one lane, in order, so the workers do not queue for the same lock.
// The threads start with the first job, after the archive is open (its
// compression filter is a fork of this process, and a fork has none of
// the threads); the vector lives on the heap and is emptied only by
// extract_workers_stop, so that no exit of a forked child waits for them.
std::vector<std::unique_ptr<work_pool>> &lanes = *new std::vector<std::unique_ptr<work_pool>>;
unsigned lane;
bool enabled;  // the pool is to be used in this extraction
pid_t owner;   // the process whose threads they are
std::string lane_dir;  // the directory of the last file handed out
std::mutex done_lock;
std::condition_variable done_changed;

std::deque<std::unique_ptr<file_job>> in_flight;  // archive order
std::vector<std::unique_ptr<file_job>> spare;
std::size_t bytes_in_flight;
int in_flight_dir;  // the -C directory the names in flight are relative to

name_counts names;    // names of the files in flight
name_counts parents;  // every directory above them

// The current member's name in plain form; empty when it has none that
// the rules can compare (a ".." in it, or nothing left).
std::string current_key;

bool retiring;  // a job's messages are being reported: no retiring within

// Under -v the listing lines of members after an unretired job stay held
// (src/core/listing) until its messages are out.
bool hold_listing;

void release_listing() {
  if (!hold_listing) return;
  listing_release(in_flight.empty() ? listing_held_mark() : in_flight.front()->listing_mark);
}

// The plain form of a name: no empty or "." components, no slashes at
// either end. False for names holding "..", which the rules do not follow.
bool plain_name(const char *name, std::string *out) {
  out->clear();
  for (const char *p = name; *p;) {
    while (*p == '/') p++;
    const char *start = p;
    while (*p && *p != '/') p++;
    std::size_t len = static_cast<std::size_t>(p - start);
    if (len == 0 || (len == 1 && *start == '.')) continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') return false;
    if (!out->empty()) out->push_back('/');
    out->append(start, len);
  }
  return !out->empty();
}

void count_in(name_counts &m, std::string_view k) {
  auto it = m.find(k);
  if (it != m.end())
    it->second++;
  else
    m.emplace(std::string(k), 1);
}

void count_out(name_counts &m, std::string_view k) {
  auto it = m.find(k);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

// Each directory above key, longest last.
template <typename F>
void for_each_parent(const std::string &key, F f) {
  for (std::size_t i = key.find('/'); i != std::string::npos; i = key.find('/', i + 1))
    f(std::string_view(key.data(), i));
}

bool conflicts(const std::string &key) {
  if (names.count(std::string_view(key)) || parents.count(std::string_view(key))) return true;
  bool hit = false;
  for_each_parent(key, [&](std::string_view d) { hit |= names.count(d) != 0; });
  return hit;
}

// Set when the run ends on a signal: jobs not started yet are dropped.
std::atomic<bool> cancel_jobs;

void run_job(file_job *j) {
  bool archive;
  safe_output out;
  int fd = -1;
  if (cancel_jobs.load(std::memory_order_relaxed))
    j->cancelled = true;
  else if (j->safe)
    fd = safe_write_open(j->dir->fd, j->base.c_str(), j->open_mode, j->replace, j->exists,
                         &out);
  else
    fd = open_prepared_file(j->dir->fd, j->base.c_str(), j->create, j->open_mode, &archive);
  if (j->cancelled) {
  } else if (fd < 0) {
    j->open_failed = true;
  } else {
    const char *p = j->data.bytes.data();
    for (std::size_t count : j->data.chunks) {
      errno = 0;
      std::size_t written = full_write(fd, p, count);
      if (written != count) {
        j->write_failed = true;
        j->write_errno = errno;
        j->written = written;
        j->count = count;
        break;
      }
      p += count;
    }
    apply_stat(j->name.c_str(), &j->info, nullptr, j->invert_permissions, j->perms, j->typeflag,
               fd, &j->meta);
    meta_execute(&j->attrs, fd, -1, nullptr);
    if (j->safe) {
      if (j->write_failed) {
        safe_write_discard(&out);
      } else if (safe_write_commit(&out) != 0) {
        j->commit_failed = true;
        j->commit_errno = errno;
      }
    }
    if (close(fd) != 0) {
      j->close_failed = true;
      j->close_errno = errno;
    }
  }
  {
    std::lock_guard<std::mutex> hold(done_lock);
    j->done = true;
  }
  done_changed.notify_all();
}

bool head_done() {
  std::lock_guard<std::mutex> hold(done_lock);
  return in_flight.front()->done;
}

// Report the oldest job, as the member would have been reported when
// extracted on one thread, and put it back for reuse.
void retire_head() {
  file_job *j = in_flight.front().get();
  {
    std::unique_lock<std::mutex> hold(done_lock);
    done_changed.wait(hold, [j] { return j->done; });
  }
  retiring = true;
  if (hold_listing) {
    // What the job prints comes right after its own line; later lines
    // stay held.
    listing_release(j->listing_mark);
    listing_hold(false);
  }
  if (j->dir_meta) {
    apply_deferred_delayed_set_stat(*j->dir_meta);
    j->dir_meta.reset();
  } else if (j->cancelled) {
  } else if (j->open_failed) {
    // What stood in the way is cleared, or reported, as on one thread;
    // the name and its parents are still reserved for this job, so no
    // later member has touched them.
    std::swap(current_stat_info, j->info);
    bool hit = exchange_member_hit_archive(false);
    extract_file_from(j->name.data(), j->typeflag, &j->data);
    exchange_member_hit_archive(hit);
    std::swap(current_stat_info, j->info);
  } else {
    if (j->write_failed) {
      errno = j->write_errno;
      write_error_details(j->name.c_str(), j->written, j->count);
    }
    report_stat(j->name.c_str(), j->typeflag, j->meta);
    meta_report(j->name.c_str(), j->attrs);
    if (j->commit_failed) {
      errno = j->commit_errno;
      call_arg_error("rename", j->name.c_str());
    }
    if (j->close_failed) {
      errno = j->close_errno;
      close_error(j->name.c_str());
    }
  }
  if (hold_listing) listing_hold(true);
  retiring = false;

  count_out(names, j->key);
  for_each_parent(j->key, [](std::string_view d) { count_out(parents, d); });
  bytes_in_flight -= j->data.bytes.size();
  if (j->data.bytes.capacity() > KEPT_BUFFER_BYTES) std::vector<char>().swap(j->data.bytes);
  j->dir.reset();
  spare.push_back(std::move(in_flight.front()));
  in_flight.pop_front();
  release_listing();
}

void retire_finished() {
  while (!in_flight.empty() && head_done()) retire_head();
}

std::unique_ptr<file_job> spare_job() {
  if (spare.empty()) return std::make_unique<file_job>();
  std::unique_ptr<file_job> j = std::move(spare.back());
  spare.pop_back();
  return j;
}

void add_in_flight(std::unique_ptr<file_job> j) {
  in_flight_dir = chdir_current();
  count_in(names, j->key);
  for_each_parent(j->key, [](std::string_view d) { count_in(parents, d); });
  bytes_in_flight += j->data.bytes.size();
  j->listing_mark = listing_held_mark();
  in_flight.push_back(std::move(j));
}

// Every message waits for the jobs handed out before it.
void before_report() {
  if (!retiring && owner == getpid()) extract_workers_wait_all();
}

}  // namespace

bool extract_workers_active() { return enabled && owner == getpid(); }

void extract_workers_start() {
  if (!parallel_workers || absolute_names_option || backup_option || enabled) return;
  enabled = true;
  owner = getpid();
  before_report_hook = before_report;
  hold_listing = verbose_option > 0;
  if (hold_listing) {
    listing_hold(true);
    listing_held_hook = extract_workers_wait_all;
  }
}

void extract_workers_wait_all() {
  while (!in_flight.empty()) retire_head();
  release_listing();
}

void extract_workers_cancel() {
  if (!extract_workers_active()) return;
  cancel_jobs.store(true, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> hold(done_lock);
    done_changed.wait(hold, [] {
      for (const auto &j : in_flight)
        if (!j->done) return false;
      return true;
    });
  }
  if (!retiring) {
    // Finished files are reported as usual; the ones dropped and those
    // that would have been done again on this thread are not.
    for (auto &j : in_flight)
      if (j->open_failed) j->cancelled = true;
    extract_workers_wait_all();
    return;
  }
  // Cut short while a job was being reported: no more reports, but the
  // directories' metadata owed is still applied, in order.
  for (auto &j : in_flight)
    if (j->dir_meta) {
      apply_deferred_delayed_set_stat(*j->dir_meta);
      j->dir_meta.reset();
    }
}

void extract_workers_stop() {
  if (!extract_workers_active()) return;
  if (retiring) {
    // A fatal error while a job was being reported: the rest are not
    // reported, but every job still ends before the threads do.
    std::unique_lock<std::mutex> hold(done_lock);
    done_changed.wait(hold, [] {
      for (const auto &j : in_flight)
        if (!j->done) return false;
      return true;
    });
  } else {
    extract_workers_wait_all();
  }
  before_report_hook = nullptr;
  if (hold_listing) {
    listing_release(listing_held_mark());
    listing_hold(false);
    listing_held_hook = nullptr;
    hold_listing = false;
  }
  lanes.clear();
  enabled = false;
}

void extract_workers_before_member(const char *file_name, bool by_name) {
  if (!extract_workers_active()) return;
  retire_finished();
  release_listing();
  bool plain = plain_name(file_name, &current_key);
  if (!plain) current_key.clear();
  if (!by_name || !plain || chdir_current() != in_flight_dir) {
    extract_workers_wait_all();
    return;
  }
  while (!in_flight.empty() && conflicts(current_key)) retire_head();
}

bool extract_workers_defer(std::unique_ptr<delayed_set_stat> *data) {
  if (!extract_workers_active() || (*data)->change_dir != chdir_current()) return false;
  if (!in_flight.empty() && in_flight_dir != chdir_current()) return false;
  std::string key;
  // "." and the like hold every name: nothing could pass them.
  if (!plain_name((*data)->file_name.c_str(), &key)) return false;
  // Only a directory that stands at its name itself, reached without
  // symbolic links: files may reach one through a link by other names,
  // which the rules would not see.
  beneath_parent p;
  struct stat st;
  if (!beneath_parent_of((*data)->file_name.c_str(), &p) || p.via_links ||
      fstatat(p.fd, p.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_dev != (*data)->dev || st.st_ino != (*data)->ino)
    return false;
  std::unique_ptr<file_job> j = spare_job();
  j->key = std::move(key);
  j->dir_meta = std::move(*data);
  j->data.bytes.clear();
  j->done = true;
  add_in_flight(std::move(j));
  return true;
}

bool extract_workers_take(char *file_name, int typeflag) {
  if (!extract_workers_active() || current_key.empty() || current_stat_info.sparse) return false;
  if (typeflag != REGTYPE && typeflag != AREGTYPE && typeflag != CONTTYPE) return false;
  off_t size = current_stat_info.stat.st_size;
  if (size < 0 || static_cast<std::size_t>(size) > MAX_JOB_BYTES) return false;
  if (!in_flight.empty() && chdir_current() != in_flight_dir) return false;

  while (!in_flight.empty() &&
         (in_flight.size() >= MAX_JOBS || bytes_in_flight + static_cast<std::size_t>(size) > MAX_BYTES))
    retire_head();

  beneath_parent p;
  bool create;
  if (prepare_output_file(file_name, typeflag, &p, &create) != 0) return false;
  // Through a symbolic link two names can lead to one file, which the
  // rules, going by names, would not see.
  if (p.via_links) return false;

  std::unique_ptr<file_job> j = spare_job();

  // The data, in the pieces the archive hands out.
  std::vector<char> &bytes = j->data.bytes;
  std::vector<std::size_t> &chunks = j->data.chunks;
  bytes.resize(static_cast<std::size_t>(size));
  chunks.clear();
  std::size_t got = 0;
  while (got < bytes.size()) {
    block *b = find_next_block();
    if (!b) break;
    std::size_t count = available_space_after(b);
    if (count > bytes.size() - got) count = bytes.size() - got;
    std::memcpy(bytes.data() + got, b->buffer, count);
    chunks.push_back(count);
    got += count;
    set_next_block_after(b + (count - 1) / BLOCKSIZE);
  }
  current_stat_info.data_consumed = true;

  if (got < bytes.size()) {
    // The archive ended inside the data: what there is goes to the file
    // here, and the end is reported where one thread reports it.
    bytes.resize(got);
    extract_workers_wait_all();
    extract_file_from(file_name, typeflag, &j->data);
    spare.push_back(std::move(j));
    return true;
  }

  mode_t mode = current_stat_info.stat.st_mode & MODE_RWX & ~current_umask;
  j->invert_permissions = 0 < same_owner_option ? mode & (S_IRWXG | S_IRWXO) : 0;
  j->open_mode = mode ^ j->invert_permissions;
  j->perms = old_files_option == OLD_FILES_OVERWRITE ? PERMS_UNKNOWN : PERMS_FROM_ARCHIVE;
  j->typeflag = typeflag;
  j->create = create;
  j->safe = safe_write_applies(p.fd, p.base, &j->replace, &j->exists);
  sync_note(p.hold, p.fd);
  j->name = file_name;
  j->key = current_key;
  j->base = p.base;
  j->dir = p.hold;
  j->info.stat = current_stat_info.stat;
  j->info.atime = current_stat_info.atime;
  j->info.mtime = current_stat_info.mtime;
  j->info.sparse = false;
  j->info.data_consumed = true;
  // Planned here, where the names in ACLs may be looked up; a redo gets
  // the records themselves.
  if (meta_restore_wanted(&current_stat_info)) {
    j->info.meta = current_stat_info.meta;
    meta_prepare(&current_stat_info, typeflag, &j->attrs);
  } else {
    j->info.meta = file_meta();
    j->attrs.steps.clear();
  }
    j->open_failed = j->write_failed = j->close_failed = j->commit_failed = j->cancelled = false;
  j->meta = meta_outcome();
  j->done = false;

  std::size_t slash = current_key.rfind('/');
  std::string_view dir(current_key.data(), slash == std::string::npos ? 0 : slash);
  if (dir != lane_dir) {
    lane_dir.assign(dir);
    lane = (lane + 1) % parallel_workers;
  }
  if (lanes.empty())
    for (unsigned i = 0; i < parallel_workers; ++i) lanes.push_back(std::make_unique<work_pool>(1));
  file_job *job = j.get();
  add_in_flight(std::move(j));
  lanes[lane]->submit([job] { run_job(job); });
  return true;
}
