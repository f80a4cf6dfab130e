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
  // (or self_errno); all fixed before the scan sees the result. Then, while
  // the scan may already use the result, the worker goes on through the
  // entries in order, each taken with the scan through one cursor, so that
  // no entry is looked at twice: for an entry the worker did, errs[i] is 0
  // with its status in stats[i], the status call's errno, or -1 when not
  // looked at.
  struct result {
    int open_errno = 0;
    bool have_listing = false;
    int list_errno = 0;
    std::string listing, types;
    struct stat self {};
    int self_errno = 0;
    std::vector<struct stat> stats;
    std::vector<int> errs;
    // The next entry for the worker; entries below it are the worker's
    // (or were passed by the scan).
    mutable std::atomic<std::size_t> cursor{0};
    std::unique_ptr<std::atomic<unsigned char>[]> done;  // the worker's entry i is there
    // The scan needs entry i: true when the worker's errs[i] and stats[i]
    // are there to read; false when the scan looks at it itself (the
    // worker has not got that far, and now never will; or it is at that
    // very entry and does not finish it at once).
    bool ready(std::size_t i) const;
  };

  scan_ahead(unsigned threads, bool dereference);
  // Lets the workers finish the directories in hand.
  ~scan_ahead();
  scan_ahead(const scan_ahead &) = delete;
  scan_ahead &operator=(const scan_ahead &) = delete;

  // Main thread only, like everything here. The subdirectories of the
  // directory just scanned (names as the scan will be asked for them,
  // without trailing slashes), in the order they will be scanned.
  void plan(std::vector<std::pair<std::string, depth>> &&next);
  // The results for dir once a worker has listed it; null when it was not
  // planned or no worker has got that far (one not started is withdrawn,
  // one in the middle left to finish on its own): the scan then reads it
  // itself. Directories planned before it that were never asked for are
  // dropped.
  std::shared_ptr<const result> take(const std::string &dir);
  // Forget everything planned (before the working directory changes).
  void drop();

 private:
  enum job_state : int { QUEUED, RUNNING, LISTED, CLAIMED };
  struct job {
    std::atomic<int> state{QUEUED};
    std::string name;
    depth what = STAT_ALL;
    bool submitted = false;
    std::shared_ptr<result> found;  // the worker's until LISTED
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
  // Done with a job taken off the queue: withdrawn if no worker has
  // started it; true when a worker has listed it.
  bool withdraw(const std::shared_ptr<job> &j);

  bool dereference_;
  unsigned threads_;
  std::deque<std::shared_ptr<job>> queue_;  // in the order of the scan
  unsigned in_flight_ = 0;  // submitted jobs in queue_
  std::unique_ptr<work_pool> pool_;  // started with the first plan
  std::vector<std::function<void()>> batch_;
  // Jobs let go while their worker was still opening the directory.
  std::vector<std::shared_ptr<job>> unsettled_;
};
