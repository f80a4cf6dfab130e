// The worker pool of extraction; workers.h says what it does and in which
// order, docs/architecture.md how it fits with the rest.
#include "src/extract/workers.h"

#include <fcntl.h>
#include <pthread.h>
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
// once: the bound on jobs leaves room for a few directories' worth, and
// for a large directory (its files all in one lane) to fall behind while
// the main thread goes on handing out the files of the next ones.
// A member larger than MAX_JOB_BYTES is written on the main thread; the
// buffers kept for reuse are the small ones only.
constexpr unsigned MAX_JOBS = 4096;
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
  bool dir_job = false;  // this is such a job (dir_meta is null once applied)
  // A directory's metadata applied by the metadata worker, through the
  // directory's base at dir (the job's parent descriptor), once every job
  // handed out before it (up to lane_marks[l] jobs of lane l) is done.
  // Who applies it is settled by dir_claim: the worker, or this thread
  // when it needs the directory earlier (apply_early).
  bool dir_worker = false;
  std::vector<unsigned long> lane_marks;
  std::atomic<int> dir_claim{0};  // DIR_QUEUED, DIR_BY_WORKER, DIR_BY_MAIN
  bool meta_applied = false;      // the worker applied it; outcome in meta
  // Not a file but a hard link to link_base at link_dir (link_key: that
  // name in plain form), made by the worker and done again on the main
  // thread when it fails. target_made: the outcome of the job writing the
  // target, which ran before this one in the same lane (null when the
  // target stood already).
  std::shared_ptr<const beneath_fd> link_dir;
  std::string link_base, link_key;
  std::shared_ptr<bool> target_made;
  unsigned lane = 0;
  // Set when a hard link's job depends on this one; written with done.
  std::shared_ptr<bool> made;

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
  // Set by the worker under done_lock once everything above is written;
  // read without the lock too.
  std::atomic<bool> done{false};
  // Main thread: its names no longer count as being written (it is done
  // and its file stands complete), though it has not retired yet.
  bool settled = false;
  // The verbose listing held so far: the lines of this member and those
  // before it, which may go out before its messages.
  std::size_t listing_mark = 0;
};

// Lookups by a piece of a name without building a string.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct file_job;
// How many jobs in flight use a name, and the last one handed out.
struct name_use {
  unsigned count = 0;
  file_job *last = nullptr;
};
using name_counts = std::unordered_map<std::string, name_use, name_hash, std::equal_to<>>;

// One single-threaded lane per worker; the files of one directory go to
// one lane, in order, so the workers do not queue for the same lock.
// The threads start with the first job, after the archive is open (its
// compression filter is a fork of this process, and a fork has none of
// the threads); the vector lives on the heap and is emptied only by
// extract_workers_stop, so that no exit of a forked child waits for them.
std::vector<std::unique_ptr<work_pool>> &lanes = *new std::vector<std::unique_ptr<work_pool>>;
unsigned lane;
bool enabled;  // the pool is to be used in this extraction
// Set in a forked child (a filter, a command): the threads are not its own.
// Checked on every member, so a flag rather than a getpid call each time.
bool forked;
std::string lane_dir;  // the directory of the last file handed out
// A sleeping worker is woken once its lane holds WAKE_BATCH jobs, or
// before this thread waits for any job: a wake per job would cost this
// thread, the one every job waits for, a system call each time.
constexpr unsigned WAKE_BATCH = 8;
std::vector<unsigned> unwoken;  // per lane: jobs handed out since its last wake
bool unwoken_lanes;             // some lane has such jobs

void wake_lane(unsigned l) {
  if (l >= unwoken.size() || unwoken[l] == 0) return;
  unwoken[l] = 0;
  lanes[l]->wake();
}

void wake_lanes() {
  if (!unwoken_lanes) return;
  unwoken_lanes = false;
  for (unsigned l = 0; l < unwoken.size(); ++l) wake_lane(l);
}
std::mutex done_lock;
std::condition_variable done_changed;
std::vector<file_job *> finished;  // done by a worker, not yet settled; under done_lock

std::deque<std::unique_ptr<file_job>> in_flight;  // archive order
std::vector<std::unique_ptr<file_job>> spare;
std::size_t bytes_in_flight;
int in_flight_dir;  // the -C directory the names in flight are relative to

name_counts names;    // names of the files in flight
name_counts parents;  // every directory above them

// The current member's name in plain form; empty when it has none that
// the rules can compare (a ".." in it, or nothing left).
std::string current_key;
// A hard link's target in plain form; empty when the member is none or its
// target has no such form.
std::string current_target_key;
// The current member waits for every job, and for every directory's
// metadata falling due before it.
bool member_waits_for_all;
// A regular file whose directory is reached through a symbolic link, or
// cannot be reached yet (a missing parent is made through whatever stands
// above it).
bool current_via_links;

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

void count_in(name_counts &m, std::string_view k, file_job *j) {
  auto it = m.find(k);
  if (it == m.end()) it = m.emplace(std::string(k), name_use()).first;
  it->second.count++;
  it->second.last = j;
}

void count_out(name_counts &m, std::string_view k, const file_job *j) {
  auto it = m.find(k);
  if (it == m.end()) return;
  if (--it->second.count == 0)
    m.erase(it);
  else if (it->second.last == j)
    it->second.last = nullptr;
}

// Each directory above key, longest last.
template <typename F>
void for_each_parent(const std::string &key, F f) {
  for (std::size_t i = key.find('/'); i != std::string::npos; i = key.find('/', i + 1))
    f(std::string_view(key.data(), i));
}

// Whether dir is a directory above name.
bool is_parent(const std::string &dir, const std::string &name) {
  return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 &&
         name[dir.size()] == '/';
}

bool conflicts(const std::string &key) {
  if (names.count(std::string_view(key)) || parents.count(std::string_view(key))) return true;
  bool hit = false;
  for_each_parent(key, [&](std::string_view d) { hit |= names.count(d) != 0; });
  return hit;
}

// Set when the run ends on a signal: jobs not started yet are dropped.
std::atomic<bool> cancel_jobs;

// Per lane, the jobs its worker has finished (a lane runs its jobs in the
// order handed out), and the jobs finished whose open failed and that
// have not been done again on the main thread yet.
constexpr unsigned MAX_LANES = 64;
std::atomic<unsigned long> lane_finished[MAX_LANES];
std::atomic<unsigned> redo_pending;
std::vector<unsigned long> lane_submitted;  // main thread: jobs handed to each lane

// The metadata worker waits under meta_lock for one lane at a time to
// reach a count (meta_wait_lane, -1: none), and only the job that reaches
// it wakes the worker: one wake per lane and directory, not per job.
std::mutex meta_lock;
std::condition_variable meta_changed;
std::atomic<int> meta_wait_lane{-1};
std::atomic<unsigned long> meta_wait_mark;

void finish_job(file_job *j) {
  // The job is complete on disk: the metadata worker may go past it. (Once
  // it is marked done below, the main thread may retire and reuse it.)
  if (!j->dir_job) {
    if (j->open_failed) redo_pending.fetch_add(1);
    unsigned long count = lane_finished[j->lane].fetch_add(1) + 1;
    if (meta_wait_lane.load() == static_cast<int>(j->lane) && count >= meta_wait_mark.load()) {
      std::lock_guard<std::mutex> hold(meta_lock);
      meta_changed.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> hold(done_lock);
    j->done = true;
    if (j->made) *j->made = !j->open_failed && !j->cancelled;
    finished.push_back(j);
  }
  done_changed.notify_all();
}

// A regular file in the way of a new one is removed, and the creation
// tried again, as the recovery on one thread would do; anything else in
// the way (a directory, a link, which could lead elsewhere, the archive)
// is left for the job's redo on the main thread. True when removed.
bool replace_in_the_way(const file_job *j) {
  if (old_files_option != OLD_FILES_DEFAULT && old_files_option != OLD_FILES_NO_OVERWRITE_DIR)
    return false;
  struct stat st;
  return fstatat(j->dir->fd, j->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && !sys_file_is_archive(&st) &&
         unlinkat(j->dir->fd, j->base.c_str(), 0) == 0;
}

constexpr int DIR_QUEUED = 0, DIR_BY_WORKER = 1, DIR_BY_MAIN = 2;

// A directory's pending metadata, on the metadata worker: the calls the
// main thread would make when the job retires, their failures recorded in
// j->meta for the retirement to report. Anything out of the ordinary (a
// job before it to be done again, a directory that cannot be opened, the
// run ending) is left to the retirement, which applies it as before.
void run_dir_job(file_job *j) {
  // Until then the main thread may still take it over (apply_early).
  for (std::size_t l = 0; l < j->lane_marks.size() && j->dir_claim.load() == DIR_QUEUED; ++l) {
    unsigned long mark = j->lane_marks[l];
    if (lane_finished[l].load() >= mark) continue;
    std::unique_lock<std::mutex> hold(meta_lock);
    meta_wait_mark.store(mark);
    meta_wait_lane.store(static_cast<int>(l));
    // Taken over meanwhile: the lane's jobs still wake this once done.
    meta_changed.wait(hold, [l, mark] { return lane_finished[l].load() >= mark; });
    meta_wait_lane.store(-1);
  }
  int expected = DIR_QUEUED;
  if (!j->dir_claim.compare_exchange_strong(expected, DIR_BY_WORKER)) {
    finish_job(j);
    return;
  }
  const delayed_set_stat &d = *j->dir_meta;
  if (redo_pending.load() == 0 && !cancel_jobs.load()) {
    if (d.perm_status == PERMS_INTERMEDIATE_DIR && !d.invert_permissions) {
      // A directory made only as a parent keeps what it was given.
      j->meta_applied = true;
    } else {
      const char *base = j->base.c_str();
      int fd = openat(j->dir->fd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == EACCES)
        fd = openat(j->dir->fd, base, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino) {
        tar_stat sb;
        delayed_stat_of(d, &sb);
        apply_stat(d.file_name.c_str(), &sb, &st, d.invert_permissions, d.perm_status, DIRTYPE,
                   fd, &j->meta);
        j->meta_applied = true;
      }
      if (fd >= 0) close(fd);
    }
  }
  finish_job(j);
}

void run_link_job(file_job *j) {
  if (cancel_jobs.load(std::memory_order_relaxed)) {
    j->cancelled = true;
    finish_job(j);
    return;
  }
  bool target_ok = true;
  if (j->target_made) {
    std::lock_guard<std::mutex> hold(done_lock);
    target_ok = *j->target_made;
  }
  j->open_failed = !target_ok || linkat(j->link_dir->fd, j->link_base.c_str(), j->dir->fd,
                                        j->base.c_str(), 0) != 0;
  finish_job(j);
}

void run_job(file_job *j) {
  bool archive;
  safe_output out;
  int fd = -1;
  if (cancel_jobs.load(std::memory_order_relaxed)) {
    j->cancelled = true;
  } else if (j->safe) {
    fd = safe_write_open(j->dir->fd, j->base.c_str(), j->open_mode, j->replace, j->exists,
                         &out);
  } else {
    fd = open_prepared_file(j->dir->fd, j->base.c_str(), j->create, j->open_mode, &archive);
    if (fd < 0 && errno == EEXIST && j->create && replace_in_the_way(j))
      fd = open_prepared_file(j->dir->fd, j->base.c_str(), true, j->open_mode, &archive);
  }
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
  finish_job(j);
}

void count_out_names(file_job *j) {
  for (const std::string *k : {&j->key, &j->link_key}) {
    if (k->empty()) continue;
    count_out(names, *k, j);
    for_each_parent(*k, [j](std::string_view d) { count_out(parents, d, j); });
  }
}

// A job a worker finished with its file open and written stands complete
// on disk: later members need not wait for its retirement (which only
// reports), so its names stop counting. One whose open failed is done
// again when it retires, and keeps them until then.
void settle_finished() {
  static std::vector<file_job *> batch;
  {
    std::lock_guard<std::mutex> hold(done_lock);
    if (finished.empty()) return;
    batch.swap(finished);
  }
  for (file_job *j : batch) {
    if (j->settled || j->open_failed || (j->dir_job && !j->meta_applied)) continue;
    count_out_names(j);
    j->settled = true;
    // Its metadata is on disk: a later member in it reopens it.
    if (j->dir_job) remember_finished_directory(*j->dir_meta);
  }
  batch.clear();
}

// A buffer larger than a kept one is freed: the allocator reuses the
// memory, where buffers kept apart would only add to it.
void keep_buffer(byte_buffer *b) {
  if (b->capacity() > KEPT_BUFFER_BYTES) byte_buffer().swap(*b);
}

bool head_done() {
  return in_flight.front()->done.load();
}

// Report the oldest job, as the member would have been reported when
// extracted on one thread, and put it back for reuse.
void retire_head() {
  file_job *j = in_flight.front().get();
  if (!j->done) {
    wake_lanes();
    std::unique_lock<std::mutex> hold(done_lock);
    done_changed.wait(hold, [j] { return j->done.load(); });
  }
  // Nothing left in the finished list may point at a job that retires.
  settle_finished();
  retiring = true;
  if (hold_listing) {
    // What the job prints comes right after its own line; later lines
    // stay held.
    listing_release(j->listing_mark);
    listing_hold(false);
  }
  bool redo_counted = !j->dir_job && j->open_failed;
  if (j->dir_job) {
    // Applied already when a member inside needed the directory earlier,
    // or by the metadata worker, which left its messages.
    if (j->meta_applied)
      report_stat(j->dir_meta->file_name.c_str(), DIRTYPE, j->meta);
    else if (j->dir_meta)
      apply_deferred_delayed_set_stat(*j->dir_meta);
    j->dir_meta.reset();
    j->dir_job = false;
    j->dir_worker = false;
    j->meta_applied = false;
  } else if (j->cancelled) {
  } else if (j->open_failed) {
    // What stood in the way is cleared, or reported, as on one thread;
    // the name and its parents are still reserved for this job, so no
    // later member has touched them.
    std::swap(current_stat_info, j->info);
    bool hit = exchange_member_hit_archive(false);
    if (j->link_dir)
      extract_link(j->name.data(), LNKTYPE);
    else
      extract_file_from(j->name.data(), j->typeflag, &j->data);
    exchange_member_hit_archive(hit);
    std::swap(current_stat_info, j->info);
  } else if (j->link_dir) {
    // Made: a link has nothing more to report.
  } else {
    if (j->write_failed) {
      errno = j->write_errno;
      write_error_reason(j->name.c_str(), j->written, j->count);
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

  // Done again (or dropped): directories after it may get their metadata.
  if (redo_counted) redo_pending.fetch_sub(1);
  if (!j->settled) count_out_names(j);
  bytes_in_flight -= j->data.bytes.size();
  keep_buffer(&j->data.bytes);
  j->dir.reset();
  j->link_dir.reset();
  j->link_key.clear();
  j->target_made.reset();
  j->made.reset();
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
  for (const std::string *k : {&j->key, &j->link_key}) {
    if (k->empty()) continue;
    count_in(names, *k, j.get());
    for_each_parent(*k, [&j](std::string_view d) { count_in(parents, d, j.get()); });
  }
  bytes_in_flight += j->data.bytes.size();
  j->listing_mark = listing_held_mark();
  in_flight.push_back(std::move(j));
}

// The lane of the jobs of key's directory.
unsigned lane_of(const std::string &key) {
  std::size_t slash = key.rfind('/');
  std::string_view dir(key.data(), slash == std::string::npos ? 0 : slash);
  if (dir != lane_dir) {
    lane_dir.assign(dir);
    lane = (lane + 1) % parallel_workers;
  }
  return lane;
}

// The lanes of files and links, and after them the two of the metadata
// workers: one for directories that wait for jobs (lane parallel_workers),
// one for those that need not.
void start_lanes() {
  if (!lanes.empty()) return;
  for (unsigned i = 0; i < parallel_workers + 2; ++i)
    lanes.push_back(std::make_unique<work_pool>(1));
  unwoken.assign(parallel_workers + 2, 0);
  if (lane_submitted.size() < parallel_workers) lane_submitted.resize(parallel_workers, 0);
}

void submit(std::unique_ptr<file_job> j) {
  start_lanes();
  file_job *job = j.get();
  unsigned l = job->lane;
  if (!job->dir_job) lane_submitted[l]++;
  add_in_flight(std::move(j));
  // The metadata worker is woken at once: a member inside the directory
  // may come soon, and would otherwise apply the metadata itself.
  bool wake = ++unwoken[l] >= WAKE_BATCH || job->dir_job;
  if (wake) unwoken[l] = 0;
  else unwoken_lanes = true;
  lanes[l]->submit(
      [job] {
        if (job->dir_job)
          run_dir_job(job);
        else if (job->link_dir)
          run_link_job(job);
        else
          run_job(job);
      },
      wake);
}

// A directory's metadata job being applied before its turn (apply_early).
file_job *early;

// Every message waits for the jobs handed out before it; one of a
// directory's metadata applied early, for those handed out before that.
void before_report() {
  if (retiring || forked) return;
  if (!early) {
    extract_workers_wait_all();
    return;
  }
  while (in_flight.front().get() != early) retire_head();
  release_listing();
}

// A member inside a directory whose metadata is queued as a job would have
// to wait for every job before that one: when no job inside the directory
// (or of its name) is left unfinished, nothing can change the directory
// any more, and the metadata is applied now. Its messages still come after
// those of the jobs before it. True when one was applied.
bool apply_early(const std::string &key) {
  bool applied = false;
  auto try_one = [&](std::string_view d) {
    auto it = names.find(d);
    if (it == names.end() || it->second.count != 1) return;
    file_job *j = it->second.last;
    if (!j || !j->dir_job || !j->dir_meta || parents.count(d)) return;
    int expected = DIR_QUEUED;
    if (j->dir_worker && !j->dir_claim.compare_exchange_strong(expected, DIR_BY_MAIN)) return;
    early = j;
    apply_deferred_delayed_set_stat(*j->dir_meta);
    early = nullptr;
    j->dir_meta.reset();
    count_out_names(j);
    j->settled = true;
    applied = true;
  };
  for_each_parent(key, try_one);
  try_one(key);
  return applied;
}

}  // namespace

bool extract_workers_active() { return enabled && !forked; }

void extract_workers_start() {
  if (!parallel_workers || absolute_names_option || backup_option || enabled) return;
  static bool registered;
  if (!registered) {
    registered = true;
    pthread_atfork(nullptr, nullptr, [] { forked = true; });
  }
  enabled = true;
  before_report_hook = before_report;
  hold_listing = verbose_option > 0;
  if (hold_listing) {
    listing_hold(true);
    listing_held_hook = extract_workers_wait_all;
  }
}

namespace {

// Every job in flight has ended (none is reported or retired here).
void wait_every_job_done() {
  wake_lanes();
  std::unique_lock<std::mutex> hold(done_lock);
  done_changed.wait(hold, [] {
    for (const auto &j : in_flight)
      if (!j->done) return false;
    return true;
  });
}

}  // namespace

void extract_workers_wait_all() {
  while (!in_flight.empty()) retire_head();
  release_listing();
}

void extract_workers_cancel() {
  if (!extract_workers_active()) return;
  cancel_jobs.store(true, std::memory_order_relaxed);
  wait_every_job_done();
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
    if (j->dir_meta && !j->meta_applied) {
      apply_deferred_delayed_set_stat(*j->dir_meta);
      j->dir_meta.reset();
    }
}

void extract_workers_stop() {
  if (!extract_workers_active()) return;
  if (retiring) {
    // A fatal error while a job was being reported: the rest are not
    // reported, but every job still ends before the threads do.
    wait_every_job_done();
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
  finished.clear();
  enabled = false;
}

namespace {

// Whether reaching name's directory takes a symbolic link, or cannot be
// done now (a missing parent is made through whatever stands above it).
bool reached_through_links(const char *name) {
  beneath_parent p;
  return !beneath_parent_of(name, &p) || p.via_links;
}

// Until no job of key is left: the finished ones settle, the oldest
// retire, and otherwise the next one to finish is waited for.
void wait_for_name(const std::string &key) {
  for (;;) {
    settle_finished();
    if (in_flight.empty() || !conflicts(key)) return;
    if (apply_early(key)) continue;
    file_job *head = in_flight.front().get();
    wake_lanes();
    std::unique_lock<std::mutex> hold(done_lock);
    done_changed.wait(hold, [head] { return head->done || !finished.empty(); });
    if (head->done && finished.empty()) {
      hold.unlock();
      retire_head();
    }
  }
}

}  // namespace

void extract_workers_before_member(const char *file_name, member_reach reach,
                                   const char *link_target) {
  if (!extract_workers_active()) return;
  retire_finished();
  release_listing();
  bool plain = plain_name(file_name, &current_key);
  if (!plain) current_key.clear();
  current_target_key.clear();
  if (reach == member_reach::name_target && plain && link_target &&
      !plain_name(link_target, &current_target_key))
    current_target_key.clear();
  member_waits_for_all =
      reach == member_reach::everything || !plain ||
      (reach == member_reach::name_target &&
       (current_target_key.empty() || reached_through_links(link_target))) ||
      (reach != member_reach::file && reached_through_links(file_name));
  current_via_links =
      !member_waits_for_all && reach == member_reach::file && reached_through_links(file_name);
  if (in_flight.empty()) return;
  if (member_waits_for_all || chdir_current() != in_flight_dir) {
    extract_workers_wait_all();
    return;
  }
  // A hard link's target is waited for when the link is made
  // (extract_workers_link).
  wait_for_name(current_key);
}

bool extract_workers_link(char *file_name) {
  // A link done again as its job retires: the jobs after it keep off its
  // names, so it is made here at once.
  if (!extract_workers_active() || retiring) return false;
  if (current_key.empty() || current_target_key.empty() ||
      (!in_flight.empty() && chdir_current() != in_flight_dir)) {
    extract_workers_wait_all();
    return false;
  }
  const char *target = current_stat_info.link_name.c_str();
  beneath_parent tp, p;
  // A placeholder as the target gets the link's name among its own: that is
  // done on this thread.
  bool can_take = !delayed_link_head && beneath_parent_of(target, &tp) && !tp.via_links;
  std::string target_base = can_take ? tp.base : "";
  std::shared_ptr<const beneath_fd> target_dir = tp.hold;
  can_take = can_take && beneath_parent_of(file_name, &p) && !p.via_links;
  if (!can_take) {
    // extract_workers_before_member has waited for the link's own name.
    wait_for_name(current_target_key);
    return false;
  }

  while (!in_flight.empty() && in_flight.size() >= MAX_JOBS) retire_head();
  unsigned l = lane_of(current_key);

  // The target may still be being written: by a job of the same lane, which
  // runs first, the link can follow it at once; else it waits for the jobs
  // of the target's name.
  std::shared_ptr<bool> target_made;
  settle_finished();
  if (conflicts(current_target_key)) {
    auto it = names.find(std::string_view(current_target_key));
    file_job *t = it != names.end() && it->second.count == 1 ? it->second.last : nullptr;
    if (t && (t->dir_job || t->lane != l || parents.count(std::string_view(current_target_key))))
      t = nullptr;
    if (t) {
      // No directory above the target may be in flight either.
      bool above = false;
      for_each_parent(current_target_key,
                      [&](std::string_view d) { above |= names.count(d) != 0; });
      if (above) t = nullptr;
    }
    if (t) {
      std::lock_guard<std::mutex> hold(done_lock);
      if (t->done) {
        t = nullptr;
      } else {
        if (!t->made) t->made = std::make_shared<bool>(false);
        target_made = t->made;
      }
    }
    if (!t) wait_for_name(current_target_key);
  }

  std::unique_ptr<file_job> j = spare_job();
  j->name = file_name;
  j->key = current_key;
  j->base = p.base;
  j->dir = p.hold;
  j->link_dir = std::move(target_dir);
  j->link_base = std::move(target_base);
  j->link_key = current_target_key;
  j->target_made = std::move(target_made);
  j->typeflag = LNKTYPE;
  j->info.stat = current_stat_info.stat;
  j->info.atime = current_stat_info.atime;
  j->info.mtime = current_stat_info.mtime;
  j->info.link_name = current_stat_info.link_name;
  j->info.sparse = false;
  j->info.data_consumed = true;
  j->data.bytes.clear();
  j->data.chunks.clear();
  j->info.meta = file_meta();
  j->attrs.steps.clear();
  j->open_failed = j->write_failed = j->close_failed = j->commit_failed = j->cancelled = false;
  j->safe = false;
  j->meta = meta_outcome();
  j->done = false;
  j->settled = false;
  j->lane = l;
  submit(std::move(j));
  return true;
}

bool extract_workers_defer(std::unique_ptr<delayed_set_stat> *data) {
  if (!extract_workers_active() || (*data)->change_dir != chdir_current()) return false;
  // A member that may reach the directory by another name waits for it.
  if (member_waits_for_all || current_via_links) return false;
  if (!in_flight.empty() && in_flight_dir != chdir_current()) return false;
  std::string key;
  // "." and the like hold every name: nothing could pass them.
  if (!plain_name((*data)->file_name.c_str(), &key)) return false;
  // The current member comes after the metadata, as on one thread, when
  // it may replace the directory or land in it: one of the directory's
  // own name, of a name above it (which removes it under --unlink-first or
  // --recursive-unlink) or below it (a name spelt otherwise than the
  // directory's, which the textual ancestor test let through). Applied
  // later, the metadata would meet whatever stands at the name by then, or
  // undo the member's change.
  if (key == current_key || is_parent(current_key, key) || is_parent(key, current_key))
    return false;
  // Only a directory that stands at its name itself, reached without
  // symbolic links: files may reach one through a link by other names,
  // which the rules would not see.
  // One made here, with no directory removed or moved since, is still
  // there as made: no need to look.
  beneath_parent p;
  struct stat st;
  if (!beneath_parent_of((*data)->file_name.c_str(), &p) || p.via_links) return false;
  if (((*data)->made_at == 0 || (*data)->made_at != beneath_generation()) &&
      (fstatat(p.fd, p.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
       st.st_dev != (*data)->dev || st.st_ino != (*data)->ino))
    return false;
  std::unique_ptr<file_job> j = spare_job();
  j->key = std::move(key);
  // Attributes, ACLs and flags are planned with names looked up here: such
  // a directory is done as the job retires.
  bool worker = (*data)->meta.empty() && parallel_workers < MAX_LANES;
  j->dir_meta = std::move(*data);
  j->dir_job = true;
  j->data.bytes.clear();
  j->open_failed = j->cancelled = false;
  j->meta = meta_outcome();
  j->meta_applied = false;
  j->settled = false;
  j->dir_worker = worker;
  if (!worker) {
    j->done = true;
    add_in_flight(std::move(j));
    return true;
  }
  j->dir = p.hold;
  j->base = p.base;
  j->dir_claim.store(DIR_QUEUED);
  j->done = false;
  start_lanes();
  // With no job in flight of its name or below it, nothing handed out can
  // change it: no job need finish first, and it goes to a metadata lane
  // of its own, where it does not queue behind one that waits.
  if (names.count(std::string_view(j->key)) || parents.count(std::string_view(j->key))) {
    j->lane_marks = lane_submitted;
    j->lane = parallel_workers;
  } else {
    j->lane_marks.clear();
    j->lane = parallel_workers + 1;
  }
  submit(std::move(j));
  return true;
}

namespace {

// Take the member as a job; false when the pool cannot.
bool take_job(char *file_name, int typeflag) {
  if (current_key.empty() || current_stat_info.sparse) return false;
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
  // Nor may a file rewritten in place have other names: a job of one of
  // them could be writing it too.
  struct stat st;
  if (!create && (fstatat(p.fd, p.base, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink > 1))
    return false;

  std::unique_ptr<file_job> j = spare_job();

  // The data, in the pieces the archive hands out.
  byte_buffer &bytes = j->data.bytes;
  std::vector<std::size_t> &chunks = j->data.chunks;
  bytes.clear();
  bytes.resize(static_cast<std::size_t>(size));
  chunks.clear();
  std::size_t got = 0;
  while (got < bytes.size()) {
    block *b = find_next_block();
    if (!b) break;
    std::size_t count = available_space_after(b);
    if (count > bytes.size() - got) count = bytes.size() - got;
    std::memcpy(bytes.data() + got, block_bytes(b), count);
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
    keep_buffer(&j->data.bytes);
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
  j->settled = false;

  j->lane = lane_of(current_key);
  submit(std::move(j));
  return true;
}

}  // namespace

bool extract_workers_take(char *file_name, int typeflag) {
  if (!extract_workers_active()) return false;
  if (take_job(file_name, typeflag)) return true;
  // A file too large for a job, reached by its own name, touches only that
  // name, which extract_workers_before_member has waited for: it is written
  // here while the jobs of other directories go on (those of its own
  // directory finish first, so that they take disk space in archive
  // order). Anything else is done as on one thread.
  off_t size = current_stat_info.stat.st_size;
  bool large = !current_key.empty() && !current_stat_info.sparse &&
               (typeflag == REGTYPE || typeflag == AREGTYPE || typeflag == CONTTYPE) &&
               size > static_cast<off_t>(MAX_JOB_BYTES) &&
               (in_flight.empty() || chdir_current() == in_flight_dir);
  std::size_t slash = current_key.rfind('/');
  if (!large || slash == std::string::npos || reached_through_links(file_name))
    extract_workers_wait_all();
  else
    wait_for_name(current_key.substr(0, slash));
  return false;
}
