#include "src/incremental/scanahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "util/savedir.h"
#include "util/workpool.h"

namespace {

// Entries of one directory whose status a worker takes; the scan looks at
// the rest of a larger one itself, so that what is held stays small
// however large the directories.
constexpr std::size_t STAT_CAP = 2048;

}  // namespace

scan_ahead::scan_ahead(unsigned threads, bool dereference)
    : dereference_(dereference), threads_(threads) {}

scan_ahead::~scan_ahead() {
  drop();
  pool_.reset();
}

void scan_ahead::run(job *j, bool dereference) {
  int expected = QUEUED;
  if (!j->state.compare_exchange_strong(expected, RUNNING)) return;
  result &r = *j->found;
  // The scan's own calls: open and read, the directory's status, then one
  // status call per entry.
  int fd = open(j->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.open_errno = errno;
  } else {
    r.have_listing = read_dir_entries(fd, &r.listing, DIR_ORDER_NAME, &r.types);
    if (!r.have_listing) r.list_errno = errno;
  }
  int flags = dereference ? 0 : AT_SYMLINK_NOFOLLOW;
  if (fstatat(AT_FDCWD, j->name.c_str(), &r.self, flags) != 0) r.self_errno = errno;
  std::size_t n = 0;
  if (r.have_listing && r.self_errno == 0 && j->what != STAT_NONE) {
    n = std::min(r.types.size(), STAT_CAP);
    r.stats.resize(n);
    r.errs.assign(n, -1);
    r.done.reset(new std::atomic<unsigned char>[n]());
  }
  // From here on the scan may read the listing (which stays as it is)
  // and take entries from the cursor.
  j->state.store(LISTED);
  const char *entry = r.listing.c_str();
  std::size_t at = 0;  // the entry entry names
  for (std::size_t i; (i = r.cursor.fetch_add(1)) < n;) {
    for (; at < i; at++) entry += std::strlen(entry) + 1;
    auto type = static_cast<unsigned char>(r.types[i]);
    if (j->what != STAT_DIRS || type == DT_DIR || type == DT_UNKNOWN)
      r.errs[i] = fstatat(fd, entry, &r.stats[i], flags) == 0 ? 0 : errno;
    r.done[i].store(1, std::memory_order_release);
  }
  if (fd >= 0) close(fd);
}

void scan_ahead::plan(std::vector<std::pair<std::string, depth>> &&next) {
  if (next.empty() || threads_ == 0) return;
  // Depth first: these come before everything planned so far.
  for (auto it = next.rbegin(); it != next.rend(); ++it) {
    auto j = std::make_shared<job>();
    j->name = std::move(it->first);
    j->what = it->second;
    queue_.push_front(std::move(j));
  }
  if (!pool_) pool_ = std::make_unique<work_pool>(threads_);
  // The first of them are needed next, whatever else is in hand.
  top_up(std::min(2 * WINDOW, std::max(WINDOW, in_flight_ + NEXT_FIRST)));
}

void scan_ahead::top_up(unsigned limit) {
  // The first is the directory the scan reads next: no worker would be
  // there before it, so it reads that one itself, and the workers start
  // on those behind it, which the scan reaches only after that one's
  // subdirectories.
  if (queue_.size() < 2) return;
  for (auto it = queue_.begin() + 1; it != queue_.end() && in_flight_ < limit; ++it) {
    job *j = it->get();
    if (j->submitted) continue;
    j->submitted = true;
    j->found = std::make_shared<result>();
    in_flight_++;
    // The pool holds the job alive until a worker has looked at it, even
    // when the scan has dropped it meanwhile.
    batch_.push_back([keep = *it, deref = dereference_] { run(keep.get(), deref); });
  }
  pool_->submit(&batch_);
}

bool scan_ahead::result::ready(std::size_t i) const {
  if (i >= errs.size()) return false;
  std::size_t next = cursor.load();
  while (next <= i)
    if (cursor.compare_exchange_weak(next, i + 1)) return false;  // the scan's own
  // The worker took it: it is usually a status call away from done.
  for (int k = 0; k < 512; k++) {
    if (done[i].load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return done[i].load(std::memory_order_acquire) != 0;
}

bool scan_ahead::withdraw(const std::shared_ptr<job> &j) {
  if (!j->submitted) return false;
  in_flight_--;
  int state = QUEUED;
  if (j->state.compare_exchange_strong(state, CLAIMED)) return false;
  if (state == LISTED) return true;
  // A worker is opening it by its name, relative to the working
  // directory: the job is kept until that is over (see drop).
  unsettled_.push_back(j);
  if (unsettled_.size() > 4 * threads_)
    std::erase_if(unsettled_, [](const auto &u) { return u->state.load() != RUNNING; });
  return false;
}

std::shared_ptr<const scan_ahead::result> scan_ahead::take(const std::string &dir) {
  std::size_t at = 0;
  while (at < queue_.size() && queue_[at]->name != dir) at++;
  if (at == queue_.size()) return nullptr;
  // Planned before this one and never asked for: not needed any more.
  // A worker in the middle of one finishes it on its own (the pool holds
  // the job until then).
  for (std::size_t k = 0;; k++) {
    std::shared_ptr<job> j = std::move(queue_.front());
    queue_.pop_front();
    bool ready = withdraw(j);
    if (k == at) {
      // Workers that ran out are woken for a batch at a time, not for
      // every directory.
      if (in_flight_ + REFILL <= WINDOW) top_up(WINDOW);
      return ready ? j->found : nullptr;
    }
  }
}

void scan_ahead::drop() {
  while (!queue_.empty()) {
    withdraw(queue_.front());
    queue_.pop_front();
  }
  // No worker may be opening a name when the working directory changes.
  for (const auto &j : unsettled_)
    while (j->state.load() == RUNNING) std::this_thread::yield();
  unsettled_.clear();
}
