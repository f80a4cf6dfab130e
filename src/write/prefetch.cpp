#include "src/write/prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Sleeping workers are woken once this many jobs wait for each worker
// awake, or when no worker is awake at all.
constexpr unsigned WAKE_BATCH = 16;

// How long the main thread waits for a worker in the middle of a file
// that shows no progress: one reading a cached file moves on within
// microseconds, one that lost its processor does not.
constexpr int RUNNING_WAIT_US = 30;

// How long one idle worker watches the ring before it sleeps. The walk
// hands out the next directory's jobs within that as a rule; a worker
// asleep by then costs the walk a wake-up (a system call and an interrupt
// to another processor) and starts late.
constexpr int WATCH_US = 200;
// Idle workers watching at once: more only burn processors others need.
constexpr unsigned WATCHERS = 1;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool same_times(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before_threshold(const struct timespec &t, const struct timespec &threshold) {
  return t.tv_sec < threshold.tv_sec ||
         (t.tv_sec == threshold.tv_sec && t.tv_nsec < threshold.tv_nsec);
}

// The same file, unchanged: what the writer requires before it uses what a
// worker read.
bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_times(a.st_mtim, b.st_mtim) && same_times(a.st_ctim, b.st_ctim);
}

}  // namespace

read_ahead::read_ahead(unsigned threads, const settings &s)
    : settings_(s), arena_(new char[PIECES * PIECE]) {
  free_jobs_.reserve(JOBS);
  for (unsigned j = JOBS; j-- > 0;) free_jobs_.push_back(static_cast<int>(j));
  free_pieces_.reserve(PIECES);
  for (std::size_t c = PIECES; c-- > 0;) free_pieces_.push_back(static_cast<int>(c));
  for (std::atomic<int> &r : ring_) r.store(-1, std::memory_order_relaxed);
  threads_ = threads;
  // Signals are for the main thread (--totals=SIGNAL prints from its
  // handler): the workers start with every signal blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pool_ = std::make_unique<work_pool>(threads);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (unsigned i = 0; i < threads; i++) pool_->submit([this] { worker_loop(); });
}

read_ahead::~read_ahead() {
  stopping_.store(true);
  signal_.fetch_add(1);
  signal_.notify_all();
  pool_.reset();  // joins the workers once their current file is done
  for (job &jb : jobs_)
    if (jb.fd >= 0) close(jb.fd);
}

// One sleeper at a time: a woken worker wakes the next while jobs keep
// piling up, so a slow disk brings every worker in, and a warm cache,
// which one or two workers keep up with, costs few wake-ups. The main
// thread leaves that chain to the workers awake (one of them watches the
// ring for a while after it ran dry), and wakes one itself only when none
// is awake, or when it caught up with them (found a job no worker had
// started): then too few are awake.
void read_ahead::wake(bool from_main, bool caught_up) {
  unsigned sleeping = sleeping_.load();
  if (sleeping == 0) return;
  unsigned queued = tail_.load() - head_.load();
  unsigned awake = threads_ - sleeping;
  if (queued == 0) return;
  if (from_main ? awake > 0 && !caught_up : queued < WAKE_BATCH) return;
  signal_.fetch_add(1);
  signal_.notify_one();
}

// No job in the ring: one idle worker at a time watches it for WATCH_US
// before it sleeps; the others sleep at once.
void read_ahead::idle() {
  if (watching_.fetch_add(1) < WATCHERS) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(WATCH_US);
    bool work = false;
    do {
      for (int i = 0; i < 64 && !work; i++) {
        work = head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_relaxed) ||
               stopping_.load(std::memory_order_relaxed);
        cpu_relax();
      }
    } while (!work && std::chrono::steady_clock::now() < until);
    watching_.fetch_sub(1);
    if (work) return;
  } else {
    watching_.fetch_sub(1);
  }
  unsigned seen = signal_.load();
  sleeping_.fetch_add(1);
  if (head_.load() == tail_.load() && !stopping_.load()) signal_.wait(seen);
  sleeping_.fetch_sub(1);
}

bool read_ahead::wants(unsigned char type) const {
  switch (type) {
    case DT_UNKNOWN:
    case DT_REG:
      return true;
    case DT_DIR:
      return settings_.warm_dirs;
    case DT_LNK:
      return settings_.dereference;
    default:  // FIFOs, devices, sockets: never opened ahead
      return false;
  }
}

int read_ahead::submit(int dirfd, const char *name, unsigned char type, bool clock_stamped) {
  if (free_jobs_.empty() && returned_count_.load() > 0) {
    std::lock_guard<std::mutex> hold(returned_lock_);
    free_jobs_.insert(free_jobs_.end(), returned_.begin(), returned_.end());
    returned_count_.fetch_sub(static_cast<unsigned>(returned_.size()));
    returned_.clear();
  }
  unsigned tail = tail_.load(std::memory_order_relaxed);
  long in_window = static_cast<long>(held_) - static_cast<long>(without_fd_.load());
  if (free_jobs_.empty() || in_window >= static_cast<long>(IN_FLIGHT) ||
      tail - head_.load() >= RING)
    return -1;
  int j = free_jobs_.back();
  free_jobs_.pop_back();
  held_++;
  job &jb = jobs_[j];
  jb.dirfd = dirfd;
  jb.name.assign(name);
  jb.type = type;
  jb.list = type == DT_DIR && clock_stamped && settings_.list_dirs;
  jb.fd = -1;
  jb.have_data = false;
  jb.counted_fdless = false;
  jb.pieces.clear();
  jb.handed_out_early = false;
  jb.state.store(QUEUED, std::memory_order_release);
  ring_[tail % RING].store(j, std::memory_order_relaxed);
  tail_.store(tail + 1);  // publishes the job and its fields
  return j;
}

// Take the next job off the ring (false: none).
bool read_ahead::pop(int *j) {
  unsigned head = head_.load();
  for (;;) {
    if (head == tail_.load()) return false;
    int candidate = ring_[head % RING].load(std::memory_order_relaxed);
    // The slot is read before it is claimed: once head moves on, the main
    // thread may fill it again.
    if (head_.compare_exchange_weak(head, head + 1)) {
      *j = candidate;
      return true;
    }
  }
}

void read_ahead::worker_loop() {
  while (!stopping_.load()) {
    int j;
    if (!pop(&j)) {
      idle();
      continue;
    }
    wake(false, false);
    job &jb = jobs_[j];
    int expected = QUEUED;
    // A job the main thread cancelled (or a stale entry of one since
    // reused) is no longer QUEUED.
    if (!jb.state.compare_exchange_strong(expected, RUNNING)) continue;
    read_file(&jb);
    if (jb.fd < 0) {
      // No descriptor held: let the walk look further ahead.
      jb.counted_fdless = true;
      without_fd_.fetch_add(1);
    }
    expected = RUNNING;
    if (!jb.state.compare_exchange_strong(expected, DONE))
      give_back(j);
    else if (awaited_.load() == j)
      jb.state.notify_all();
  }
}

// The main thread went on without job j: drop what it holds and return
// its slot.
void read_ahead::give_back(int j) {
  job &jb = jobs_[j];
  if (jb.fd >= 0) {
    close(jb.fd);
    jb.fd = -1;
  }
  free_pieces(&jb.pieces);
  drop_listing(&jb);
  if (jb.counted_fdless) without_fd_.fetch_sub(1);
  jb.state.store(FREE);
  {
    std::lock_guard<std::mutex> hold(returned_lock_);
    returned_.push_back(j);
  }
  returned_count_.fetch_add(1);
  orphans_.fetch_sub(1);
  orphans_.notify_all();
}

// Open and read only what the writer would open itself: a regular file it
// will dump (not the archive, not one of several links, which may be
// stored as a link to an earlier member, not one older than --newer) and
// whose contents it must read. Status first, so that no FIFO or device is
// ever opened; O_NONBLOCK and O_NOFOLLOW guard against the name being
// replaced by one in between.
void read_ahead::read_file(job *jb) {
  if (jb->type == DT_DIR && settings_.warm_dirs) {
    warm_directory(jb);
    return;
  }
  if (jb->type == DT_REG && settings_.open_first) {
    read_regular_first(jb);
    return;
  }
  const char *name = jb->name.c_str();
  struct stat first;
  if (fstatat(jb->dirfd, name, &first, settings_.dereference ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (S_ISDIR(first.st_mode)) {
    if (settings_.warm_dirs) warm_directory(jb);
    return;
  }
  if (!S_ISREG(first.st_mode) || first.st_nlink > 1) return;
  if (first.st_size == 0 && (first.st_mode & 0444) == 0444) return;
  if (settings_.archive_dev && first.st_dev == settings_.archive_dev &&
      first.st_ino == settings_.archive_ino)
    return;
  if (before_threshold(first.st_mtim, settings_.newer) &&
      (!settings_.after_date || before_threshold(first.st_ctim, settings_.newer)))
    return;

  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (!settings_.dereference) flags |= O_NOFOLLOW;
  int fd;
  if (settings_.noatime) {
    fd = openat(jb->dirfd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(jb->dirfd, name, flags);
  } else {
    fd = openat(jb->dirfd, name, flags);
  }
  if (fd < 0) return;
  jb->fd = fd;
  read_rest(jb, fd, first, 0);
}

// Read the file from offset done on (0, or PIECE when its first piece
// holds its start already), first being its status from before any of
// that reading, and check after it that nothing changed.
void read_ahead::read_rest(job *jb, int fd, const struct stat &first, std::size_t done) {
  // The writer streams big and sparse-looking files itself, from this
  // descriptor: reads here go by offset and leave its position at 0.
  std::size_t size = static_cast<std::size_t>(first.st_size);
  std::size_t needed = (size + PIECE - 1) / PIECE;
  bool read_it = static_cast<std::uintmax_t>(first.st_size) <= MAX_FILE &&
                 !(settings_.sparse && first.st_blocks < (first.st_size + 511) / 512) &&
                 (needed <= jb->pieces.size() || take_own_piece(jb, needed) ||
                  reserve_pieces(needed - jb->pieces.size(), &jb->pieces));
  while (read_it && done < size) {
    struct iovec iov[PIECES_PER_READ];
    int count = 0;
    for (std::size_t at = done; at < size && count < static_cast<int>(PIECES_PER_READ); count++) {
      std::size_t in_piece = at % PIECE;
      std::size_t len = std::min(PIECE - in_piece, size - at);
      iov[count].iov_base = piece_data(jb->pieces[at / PIECE]) + in_piece;
      iov[count].iov_len = len;
      at += len;
    }
    ssize_t n = preadv(fd, iov, count, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) read_it = false;  // shrank, or cannot be read: left to the writer
    else done += static_cast<std::size_t>(n);
    jb->progress.fetch_add(1, std::memory_order_relaxed);
  }
  // One status after the reading tells both that the descriptor is the
  // file the name showed and that nothing changed since that first look.
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != first.st_dev ||
      now.st_ino != first.st_ino) {
    free_pieces(&jb->pieces);
    close(fd);
    jb->fd = -1;
    return;
  }
  if (read_it && same_file(first, now)) {
    jb->before = first;
    jb->have_data = true;
    // The writer needs nothing more of the file: no status (the one just
    // taken is the one after the reading) and no close on its thread.
    if (!settings_.keep_read_fds) {
      close(fd);
      jb->fd = -1;
    }
    return;
  }
  // Changed meanwhile (or not read): the writer may still stream it from
  // here, and would have seen the access time from before any read.
  free_pieces(&jb->pieces);
  jb->before = now;
  jb->before.st_atim = first.st_atim;
}

// A name its directory calls a regular file, where no access time counts
// (settings::open_first): opened and read without a status first, then
// one status. The clock is read before the open: every change to a file
// sets its status-change time from that clock, at least to the value read,
// so a status-change time before it shows that the file did not change
// while it was read, and that status is the one from before the reading
// too. A file bigger than what was read at once goes on under the other
// path's rules from that status.
void read_ahead::read_regular_first(job *jb) {
  // No room for data: the writer does it all, as it would without workers.
  if (!take_own_piece(jb, 1) && !reserve_pieces(1, &jb->pieces)) return;
  struct timespec start;
  clock_gettime(CLOCK_REALTIME_COARSE, &start);
  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (!settings_.dereference) flags |= O_NOFOLLOW;
  int fd = openat(jb->dirfd, jb->name.c_str(), flags);
  if (fd < 0) {
    free_pieces(&jb->pieces);
    return;
  }
  jb->fd = fd;
  char *buf = piece_data(jb->pieces[0]);
  std::size_t got = 0;
  bool failed = false;
  while (got < PIECE) {
    ssize_t n = pread(fd, buf + got, PIECE - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) ||
      (settings_.archive_dev && now.st_dev == settings_.archive_dev &&
       now.st_ino == settings_.archive_ino)) {
    free_pieces(&jb->pieces);
    close(fd);
    jb->fd = -1;
    return;
  }
  if (failed || !before_threshold(now.st_ctim, start)) {
    // Changed lately, perhaps while it was read, or unreadable: this
    // status is no status from before a read, so nothing is held and the
    // writer looks at the file, opens and reads it itself, as without
    // workers (and meets any failure itself).
    free_pieces(&jb->pieces);
    close(fd);
    jb->fd = -1;
    return;
  }
  jb->before = now;
  if (static_cast<std::uintmax_t>(now.st_size) == got) {
    jb->have_data = true;
    if (!settings_.keep_read_fds) {
      close(fd);
      jb->fd = -1;
    }
    return;
  }
  if (got == PIECE && static_cast<std::uintmax_t>(now.st_size) > PIECE)
    read_rest(jb, fd, now, PIECE);
  else
    free_pieces(&jb->pieces);  // shorter than its status says: the writer reads it
}

// The walk opens and reads every directory it meets. Reading one here
// first brings its entries into the page cache, so the walk does not wait
// for the disk there; with settings::list_dirs the entries are kept, with
// the open descriptor, so that the walk need not read them again. As for
// a file read before its status, the clock is read before the open: a
// status-change time before it, in the one status taken after the
// listing, shows that no entry came or went while it was read.
void read_ahead::warm_directory(job *jb) {
  bool list = jb->list;
  struct timespec start;
  if (list) clock_gettime(CLOCK_REALTIME_COARSE, &start);
  int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (!settings_.dereference) flags |= O_NOFOLLOW;
  int fd = openat(jb->dirfd, jb->name.c_str(), flags);
  if (fd < 0) return;
  alignas(8) char entries[PIECE];
  std::vector<ino_t> inodes;
  for (;;) {
    ssize_t n = getdents64(fd, entries, sizeof entries);
    if (n <= 0) {
      if (n < 0) list = false;  // the walk meets the error itself
      break;
    }
    for (ssize_t at = 0; list && at < n;) {
      const auto *e = reinterpret_cast<const struct dirent64 *>(entries + at);
      at += e->d_reclen;
      const char *name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      jb->names.append(name).push_back('\0');
      jb->types.push_back(static_cast<char>(e->d_type));
      if (settings_.sort == DIR_ORDER_INODE) inodes.push_back(e->d_ino);
      if (jb->names.size() > LISTING) list = false;
    }
  }
  if (list) {
    sort_dir_entries(&jb->names, &jb->types, inodes, settings_.sort);
    struct stat now;
    std::size_t bytes = jb->names.size() + jb->types.size();
    if (fstat(fd, &now) == 0 && S_ISDIR(now.st_mode) && before_threshold(now.st_ctim, start)) {
      if (listed_.fetch_add(bytes) + bytes <= LISTINGS) {
        jb->before = now;
        jb->have_listing = true;
        jb->fd = fd;
        return;
      }
      listed_.fetch_sub(bytes);
    }
  }
  drop_listing(jb);
  close(fd);
}

// Forget job j's listing (and give back its memory: few directories are
// large, and a slot is reused for any kind of job).
void read_ahead::drop_listing(job *jb) {
  if (jb->have_listing) listed_.fetch_sub(jb->names.size() + jb->types.size());
  jb->have_listing = false;
  std::string().swap(jb->names);
  std::string().swap(jb->types);
}

// Most files fit one piece, which the job's slot usually still holds from
// its last file: no lock then. True when that makes the count needed.
bool read_ahead::take_own_piece(job *jb, std::size_t needed) {
  if (jb->own < 0) return false;
  jb->pieces.push_back(jb->own);
  jb->own = -1;
  owned_.fetch_sub(1, std::memory_order_relaxed);
  return jb->pieces.size() >= needed;
}

bool read_ahead::reserve_pieces(std::size_t count, std::vector<int> *out) {
  std::lock_guard<std::mutex> hold(piece_lock_);
  if (count > free_pieces_.size()) return false;
  for (std::size_t i = 0; i < count; i++) {
    out->push_back(free_pieces_.back());
    free_pieces_.pop_back();
  }
  return true;
}

// The walk frees the pieces of every file it took: it gives them back a
// batch at a time, so that it seldom waits for the lock the workers take
// for every file they read.
void read_ahead::hand_back_pieces(job *jb) {
  std::vector<int> *pieces = &jb->pieces;
  // The slot keeps one for its next file; free slots keep an eighth of
  // the arena at most, the rest is for the bigger files.
  if (jb->own < 0 && !pieces->empty() && owned_.load(std::memory_order_relaxed) < PIECES / 8) {
    jb->own = pieces->back();
    pieces->pop_back();
    owned_.fetch_add(1, std::memory_order_relaxed);
  }
  freed_.insert(freed_.end(), pieces->begin(), pieces->end());
  pieces->clear();
  if (freed_.size() >= FREE_BATCH) free_pieces(&freed_);
}

void read_ahead::free_pieces(std::vector<int> *pieces) {
  if (pieces->empty()) return;
  std::lock_guard<std::mutex> hold(piece_lock_);
  free_pieces_.insert(free_pieces_.end(), pieces->begin(), pieces->end());
  pieces->clear();
}

// Cancel job j when no worker has started it (the caller then does the
// work itself); true when it has come to rest, false when a worker still
// has it. The main thread never waits for a worker: one that was slow to
// start or was preempted must not hold up the walk, which can as well
// open and read the file itself.
bool read_ahead::settle(int j) {
  job &jb = jobs_[j];
  // A worker watching the ring takes a job within a fraction of a
  // microsecond: the walk, which usually reaches a directory's first
  // entry right after handing it out, lets it.
  for (int i = 0; i < 256 && jb.state.load() == QUEUED && watching_.load() > 0; i++) cpu_relax();
  int expected = QUEUED;
  if (jb.state.compare_exchange_strong(expected, DONE)) {
    // The walk caught up with the workers: too few are awake.
    wake(true, true);
    return true;
  }
  if (expected != RUNNING) return true;
  // A worker reading a cached file is done within microseconds, and one
  // reading a bigger file shows progress at every piece it reads: it is
  // waited for as long as it moves on. One that waits for the disk, or
  // lost its processor, is not waited for, unless access times count: a
  // worker reading after the walk went on would move on an access time
  // already stored or restored.
  unsigned seen = jb.progress.load(std::memory_order_relaxed);
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(RUNNING_WAIT_US);
  for (;;) {
    for (int i = 0; i < 32; i++) {
      if (jb.state.load() != RUNNING) return true;
      cpu_relax();
    }
    auto now = std::chrono::steady_clock::now();
    if (now < until) continue;
    unsigned progress = jb.progress.load(std::memory_order_relaxed);
    if (progress == seen) break;
    seen = progress;
    until = now + std::chrono::microseconds(RUNNING_WAIT_US);
  }
  if (!settings_.wait_for_workers) return false;
  awaited_.store(j);
  for (int now = jb.state.load(); now == RUNNING; now = jb.state.load()) jb.state.wait(now);
  awaited_.store(-1);
  return true;
}

void read_ahead::kick() { wake(true, false); }

void read_ahead::quiesce() {
  for (unsigned n = orphans_.load(); n > 0; n = orphans_.load()) orphans_.wait(n);
}

bool read_ahead::status(int j, struct stat *st) {
  if (!settle(j)) return false;
  const job &jb = jobs_[j];
  if (jb.fd < 0 && !jb.have_data) return false;
  *st = jb.before;
  return true;
}

bool read_ahead::take(int j, const struct stat &st, int *fd, bool *whole,
                      struct timespec *atime, bool *atime_known) {
  if (!settle(j)) return false;
  job &jb = jobs_[j];
  if ((jb.fd < 0 && !jb.have_data) || jb.before.st_dev != st.st_dev ||
      jb.before.st_ino != st.st_ino)
    return false;
  *atime = jb.before.st_atim;
  *atime_known = true;
  if (!same_file(jb.before, st)) return false;
  *fd = jb.fd;
  jb.fd = -1;
  *whole = jb.have_data;
  return true;
}

bool read_ahead::take_listing(int j, const struct stat &st, dev_t dev, int *fd,
                              std::string *names, std::string *types,
                              std::vector<entry_job> *early) {
  if (!settle(j)) return false;
  job &jb = jobs_[j];
  if (!jb.have_listing || jb.fd < 0 || !same_file(jb.before, st) || st.st_dev != dev)
    return false;
  *fd = jb.fd;
  jb.fd = -1;
  // The descriptor is the walk's now: the job holds none.
  if (!jb.counted_fdless) {
    jb.counted_fdless = true;
    without_fd_.fetch_add(1);
  }
  listed_.fetch_sub(jb.names.size() + jb.types.size());
  jb.have_listing = false;
  names->swap(jb.names);
  types->swap(jb.types);
  std::string().swap(jb.names);
  std::string().swap(jb.types);
  early->swap(jb.early);
  return true;
}

bool read_ahead::listing_to_hand_out(int j, int *fd, const std::string **names,
                                     const std::string **types) const {
  const job &jb = jobs_[j];
  if (jb.handed_out_early || jb.state.load() != DONE || !jb.have_listing || jb.fd < 0)
    return false;
  *fd = jb.fd;
  *names = &jb.names;
  *types = &jb.types;
  return true;
}

void read_ahead::hand_out_early(int j, std::vector<entry_job> early) {
  jobs_[j].handed_out_early = true;
  jobs_[j].early = std::move(early);
}

void read_ahead::release_all(std::vector<entry_job> *jobs) {
  if (jobs->empty()) return;
  for (const entry_job &e : *jobs)
    if (e.job >= 0) release(e.job);
  jobs->clear();
  quiesce();
}

void read_ahead::copy(int j, std::size_t offset, void *dest, std::size_t size) const {
  const job &jb = jobs_[j];
  char *out = static_cast<char *>(dest);
  while (size > 0) {
    const char *from = piece_data(jb.pieces[offset / PIECE]) + offset % PIECE;
    std::size_t room = PIECE - offset % PIECE;
    std::size_t n = room < size ? room : size;
    std::memcpy(out, from, n);
    out += n;
    offset += n;
    size -= n;
  }
}

void read_ahead::release(int j) {
  job &jb = jobs_[j];
  // Jobs handed out early in this directory use its descriptor.
  release_all(&jb.early);
  held_--;
  if (!settle(j)) {
    orphans_.fetch_add(1);
    int expected = RUNNING;
    if (jb.state.compare_exchange_strong(expected, ABANDONED)) return;  // its worker frees it
    orphans_.fetch_sub(1);  // finished meanwhile
  }
  if (jb.fd >= 0) {
    close(jb.fd);
    jb.fd = -1;
  }
  hand_back_pieces(&jb);
  drop_listing(&jb);
  if (jb.counted_fdless) without_fd_.fetch_sub(1);
  jb.state.store(FREE, std::memory_order_relaxed);
  free_jobs_.push_back(j);
}
