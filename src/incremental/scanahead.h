// Read-ahead for the incremental scan. The scan of a large tree is mostly
// system calls: a directory's entries, then the status of each entry
// (a file's change does not change its directory's times, so none can be
// left out). While the main thread works through one directory, worker
// threads open and read the directories it will scan next and take the
// status of their entries, exactly the calls the scan would make itself.
// The scan still decides and reports everything, in its own order: it
// takes a directory's results when it gets there, and where a worker did
// not (or not yet) look, it looks itself.
//
// Which directories come next is known from the scan itself: once a
// directory's entries are marked, its subdirectories are scanned next, in
// the order of its dumpdir, before whatever was planned earlier (depth
// first, as the name list is built). Workers get the first of them,
// a bounded number at a time, so memory stays that of a few directories.
// Names are opened relative to the working directory, which must not
// change while anything is planned (drop() first).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class work_pool;

class scan_ahead {
 public:
  // How much of a directory the scan will look at, besides its entries:
  // the status of every entry, of those that may be directories only
  // (every entry is new, and only directories need their status), or of
  // none (its entries are not looked at).
  enum depth { STAT_ALL, STAT_DIRS, STAT_NONE };

  // What a worker found for one directory, as the scan would have found
  // it: the open (open_errno 0 when it succeeded), the entries sorted by
  // name with their kinds (or list_errno), the directory's own status
  // (or self_errno), and for entry i its status in stats[i] when errs[i]
  // is 0, the status call's errno when positive, -1 when not looked at.
  // fd stays open only when some entry was not looked at.
  struct result {
    int fd = -1;
    int open_errno = 0;
    bool have_listing = false;
    int list_errno = 0;
    std::string listing, types;
    struct stat self {};
    int self_errno = 0;
    std::vector<struct stat> stats;
    std::vector<int> errs;
    ~result();
  };

  scan_ahead(unsigned threads, bool dereference);
  // Waits for the directories in hand, closes every descriptor nobody took.
  ~scan_ahead();
  scan_ahead(const scan_ahead &) = delete;
  scan_ahead &operator=(const scan_ahead &) = delete;

  // Main thread only, like everything here. The subdirectories of the
  // directory just scanned (names as the scan will be asked for them,
  // without trailing slashes), in the order they will be scanned.
  void plan(std::vector<std::pair<std::string, depth>> &&next);
  // The results for dir when a worker has read it (waiting for one still
  // at it); null when it was not planned or no worker got to it: the
  // scan then reads it itself. Directories planned before it that were
  // never asked for are dropped.
  std::unique_ptr<result> take(const std::string &dir);
  // Forget everything planned (before the working directory changes).
  void drop();

 private:
  enum job_state : int { QUEUED, RUNNING, DONE, CLAIMED };
  struct job {
    std::atomic<int> state{QUEUED};
    std::string name;
    depth what = STAT_ALL;
    bool submitted = false;
    std::unique_ptr<result> found;  // the worker's until DONE
  };

  // Directories with a worker's results held at once, and twice that
  // for the first subdirectories of the one just scanned.
  static constexpr unsigned WINDOW = 32;
  static constexpr unsigned NEXT_FIRST = 8;
  static constexpr unsigned REFILL = 8;

  static void run(job *j, bool dereference);
  // Hand the first directories not yet handed out to the workers, while
  // fewer than limit are in hand.
  void top_up(unsigned limit);
  // Settle one job for good: claimed if no worker has started it, else
  // waited for; true when its results are there.
  static bool settle(job *j);

  bool dereference_;
  unsigned threads_;
  std::deque<std::shared_ptr<job>> queue_;  // in the order of the scan
  unsigned in_flight_ = 0;  // submitted jobs in queue_
  std::unique_ptr<work_pool> pool_;  // started with the first plan
  std::vector<std::function<void()>> batch_;
};
