// The pre-count of a creation. A coordinating thread stats the names
// given, then a few walkers share the directories found: each opens one
// beneath the descriptor its name is relative to, reads its entries and
// stats each one there. Only the coordinator publishes, so the estimate
// has one writer. The state is shared with the threads, which are never
// joined by the main thread: a dump that ends first (or a fatal exit)
// does not wait for a slow file system; the threads touch only that state
// and the file system.
#include "src/write/precount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/progress.h"
#include "src/core/tar.h"
#include "src/names/names.h"

namespace {

// Past this many entries the walk costs more than an estimate is worth.
constexpr std::uintmax_t ENTRY_LIMIT = 4'000'000;
constexpr unsigned WALKERS = 4;

struct walk_state {
  std::mutex lock;
  std::condition_variable work;
  std::deque<std::pair<int, std::string>> dirs;  // base descriptor, name beneath it
  unsigned idle = 0;
  unsigned walkers = 0;
  bool done = false;
  std::atomic<bool> stop{false};
  std::atomic<std::uintmax_t> bytes{0};
  std::atomic<std::uintmax_t> entries{0};
  bool dereference = false;
};

std::shared_ptr<walk_state> current;

std::uintmax_t member_bytes(const struct stat &st) {
  std::uintmax_t size = S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return BLOCKSIZE + (size + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE;
}

// Count one entry; true when it is a directory to walk.
bool count(walk_state &w, const struct stat &st) {
  w.bytes.fetch_add(member_bytes(st), std::memory_order_relaxed);
  if (w.entries.fetch_add(1, std::memory_order_relaxed) + 1 > ENTRY_LIMIT)
    w.stop.store(true, std::memory_order_relaxed);
  return S_ISDIR(st.st_mode);
}

// Read one directory; its subdirectories go to the queue.
void walk_one(walk_state &w, int base, const std::string &name) {
  int fd = openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  std::vector<std::string> found;
  int flags = w.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
  while (const struct dirent *e = readdir(dir)) {
    if (w.stop.load(std::memory_order_relaxed)) break;
    const char *n = e->d_name;
    if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]))) continue;
    struct stat st;
    if (fstatat(fd, n, &st, flags) != 0) continue;
    if (count(w, st)) found.push_back(name + "/" + n);
  }
  closedir(dir);
  if (found.empty()) return;
  std::lock_guard<std::mutex> g(w.lock);
  for (std::string &f : found) w.dirs.emplace_back(base, std::move(f));
  w.work.notify_all();
}

void walker(std::shared_ptr<walk_state> w) {
  // The dump comes first.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  std::unique_lock<std::mutex> g(w->lock);
  for (;;) {
    if (w->stop.load(std::memory_order_relaxed)) break;
    if (w->dirs.empty()) {
      if (++w->idle == w->walkers) {
        w->done = true;
        w->work.notify_all();
        break;
      }
      w->work.wait(g, [&] { return !w->dirs.empty() || w->done; });
      if (w->done) break;
      w->idle--;
      continue;
    }
    std::pair<int, std::string> d = std::move(w->dirs.front());
    w->dirs.pop_front();
    g.unlock();
    walk_one(*w, d.first, d.second);
    g.lock();
  }
  w->done = true;
  w->work.notify_all();
}

void coordinate(std::shared_ptr<walk_state> w, std::vector<name_arg_copy> args,
                std::size_t record_bytes) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  // The descriptors names are relative to, one per -C; kept until every
  // walker has ended.
  std::vector<int> bases;
  int base = AT_FDCWD;
  int flags = w->dereference ? 0 : AT_SYMLINK_NOFOLLOW;
  for (const name_arg_copy &a : args) {
    if (w->stop.load(std::memory_order_relaxed)) break;
    if (a.type == NAME_ARG_CHDIR) {
      int fd = openat(base, a.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        // Names below a directory that cannot be entered are not counted:
        // the estimate falls short, which the line does not believe.
        w->stop.store(true, std::memory_order_relaxed);
        break;
      }
      bases.push_back(fd);
      base = fd;
      continue;
    }
    struct stat st;
    // A name given is followed when it is a link to a directory under -h
    // only, as the dump does.
    if (fstatat(base, a.name.c_str(), &st, flags) != 0) continue;
    if (count(*w, st)) {
      std::lock_guard<std::mutex> g(w->lock);
      w->dirs.emplace_back(base, a.name);
    }
  }
  unsigned n = std::min(WALKERS, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(w->lock);
    w->walkers = n;
  }
  for (unsigned i = 0; i < n; i++) threads.emplace_back(walker, w);
  for (std::thread &t : threads) t.join();
  for (int fd : bases) close(fd);
  if (w->stop.load(std::memory_order_relaxed)) return;
  // Two zero blocks end the archive; the last record is whole.
  std::uintmax_t total = w->bytes.load(std::memory_order_relaxed) + 2 * BLOCKSIZE;
  if (record_bytes) total = (total + record_bytes - 1) / record_bytes * record_bytes;
  progress_set_estimate(total);
}

}  // namespace

void precount_start(bool dereference, std::size_t record_bytes) {
  auto w = std::make_shared<walk_state>();
  w->dereference = dereference;
  current = w;
  std::thread(coordinate, w, name_args_ahead(), record_bytes).detach();
}

void precount_stop() {
  if (current) current->stop.store(true, std::memory_order_relaxed);
  current.reset();
}
