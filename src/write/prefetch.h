// Read-ahead for create: a few worker threads open and read the regular
// files the walk will reach next, so that waiting for the disk overlaps
// with writing the archive. The walk, every header, every archive write
// and every diagnostic stay on the main thread, in the order of a run
// without workers: a worker only records what it found (descriptor, data,
// the file's status before and after reading); a failed open or read is
// simply forgotten, and the main thread then opens and reads the file as
// it always does, meeting and reporting the same failure itself.
//
// A job costs about as much as waking a sleeping thread, so the hand-over
// avoids locks and wake-ups where it can: jobs go through a ring that one
// thread fills and the workers drain, each job's state is an atomic the
// main thread waits on only when a worker is still reading that very
// file, one idle worker watches the ring for a while before it sleeps, and
// the main thread wakes a sleeper only when no worker is awake or the jobs
// pile up. The data read ahead has a fixed budget, whatever the files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/savedir.h"
#include "util/workpool.h"

class read_ahead {
 public:
  // What the workers need of the options, copied once so that they read
  // nothing the main thread owns.
  struct settings {
    bool dereference = false;  // -h: follow symbolic links
    bool noatime = false;      // --atime-preserve=system
    bool sparse = false;       // -S: sparse-looking files are not read ahead
    // The writer needs the descriptor of a file read whole (to put its
    // access time back); otherwise the worker closes it after reading.
    bool keep_read_fds = false;
    struct timespec newer = {0, 0};  // files older than this are not dumped
    bool after_date = false;   // ... unless their status changed after it
    // Read directories ahead too (into the page cache only). Reading a
    // directory moves its access time on, so only where no access time is
    // stored or restored.
    bool warm_dirs = false;
    // Where access times are stored or restored, wait for a worker in the
    // middle of a file rather than go on without it.
    bool wait_for_workers = false;
    dev_t archive_dev = 0;     // the archive itself (0: not a local file)
    ino_t archive_ino = 0;
    // A name the directory calls a regular file may be opened and read
    // before any status: no access time is stored or restored, no date
    // decides whether it is dumped, and no sparse test needs its blocks.
    // Its one status, taken after the reading, is then all that is
    // needed, as long as it shows no change since before the open.
    bool open_first = false;
    // A directory the parent calls one (on a file system that stamps
    // status changes with this machine's clock) is also listed ahead, in
    // the order sort asks for, and its descriptor kept: the walk takes
    // both instead of opening and reading it again. Under the same
    // conditions as open_first.
    bool list_dirs = false;
    dir_order sort = DIR_ORDER_NONE;
  };

  // How far a directory's walk looks ahead. Jobs in flight or holding a
  // descriptor count against twice that over all levels of the walk; jobs
  // that hold data alone (or nothing) keep only their slot and their
  // pieces of data, so the levels below still find room.
  static constexpr unsigned LOOKAHEAD = 64;
  static constexpr unsigned IN_FLIGHT = 2 * LOOKAHEAD;
  // Files larger than this are opened ahead but streamed by the writer.
  static constexpr std::size_t MAX_FILE = 1 << 20;

  // An entry of a directory's walk and its job (-1: none), in the walk's
  // own bookkeeping: the job of a directory listed ahead may carry the
  // first of these for the walk that will enter it.
  struct entry_job {
    std::size_t offset;  // of the entry's name in the listing
    bool excluded;
    int job;
  };

  read_ahead(unsigned threads, const settings &s);
  // Stops the workers (each finishes the file in hand), closes every
  // descriptor nobody took.
  ~read_ahead();
  read_ahead(const read_ahead &) = delete;
  read_ahead &operator=(const read_ahead &) = delete;

  // Main thread only, like everything below. Ask for name (relative to
  // dirfd, which must stay open until the job is released) to be read
  // ahead. -1 when the window is full. type: the entry's kind as its
  // directory tells it (a d_type value; DT_UNKNOWN when not known).
  // clock_stamped: the directory's file system stamps status changes with
  // this machine's clock (a directory may then be listed ahead).
  int submit(int dirfd, const char *name, unsigned char type, bool clock_stamped = false);
  // Whether an entry of that kind is worth a job: never one a worker
  // would not open.
  bool wants(unsigned char type) const;

  // The status of job j's file as its worker saw it (the access time from
  // before its reading), when it opened the file: the walk takes it for
  // its own instead of looking again. False when the worker did not (or
  // has not yet; it is not waited for).
  bool status(int j, struct stat *st);

  // Job j's result. When its worker opened the very file st describes
  // (same device, inode, size, modification and status-change times),
  // hand over the open descriptor (its offset still at 0); *whole tells
  // whether the worker also read the whole contents (then copy them out
  // with copy) without the file changing meanwhile. A file read whole
  // comes without a descriptor (*fd -1) unless settings::keep_read_fds:
  // its status after the reading is st itself. False leaves nothing
  // to the caller; a job that no worker has finished is not waited for
  // (see settings::wait_for_workers). Whenever the worker opened the same
  // inode, *atime_known is set and *atime is its access time from before
  // the worker read it, which a run without workers would have seen.
  bool take(int j, const struct stat &st, int *fd, bool *whole, struct timespec *atime,
            bool *atime_known);

  // For a directory's job: when its worker listed the very directory st
  // describes, on device dev, without it changing meanwhile, hand over
  // the open descriptor and the entries (NUL-terminated names, and one
  // d_type byte each) as the directory yielded them. False leaves nothing
  // to the caller, who opens and reads the directory itself.
  // *early: the jobs handed out early for its first entries (see
  // hand_out_early), which the caller releases unless it walks them.
  bool take_listing(int j, const struct stat &st, dev_t dev, int *fd, std::string *names,
                    std::string *types, std::vector<entry_job> *early);

  // Job j's listing, when its worker has finished it (it is not waited
  // for) and no jobs were handed out early for it yet: the entries, and
  // the descriptor they are relative to.
  bool listing_to_hand_out(int j, int *fd, const std::string **names,
                           const std::string **types) const;
  // The jobs handed out for the first entries of job j's directory before
  // the walk gets there; released with it unless taken with the listing.
  void hand_out_early(int j, std::vector<entry_job> early);
  // Whether directories are listed ahead at all.
  bool lists_dirs() const { return settings_.list_dirs; }
  // Release jobs and wait until none of them still runs.
  void release_all(std::vector<entry_job> *jobs);

  // After a few submits: wake a worker if all sleep, or more if the jobs
  // pile up.
  void kick();

  // Bytes [offset, offset + size) of job j's data, taken and not released.
  void copy(int j, std::size_t offset, void *dest, std::size_t size) const;

  // Finish with job j (taken or not): close its descriptor unless taken,
  // free its slot (left to its worker when one still runs it).
  void release(int j);

  // Wait until no released job is still running: before a directory
  // descriptor that jobs used is closed.
  void quiesce();

 private:
  // ABANDONED: released by the main thread while a worker ran it; the
  // worker frees it.
  enum job_state : int { FREE, QUEUED, RUNNING, DONE, ABANDONED };
  struct job {
    std::atomic<int> state{FREE};
    // set by the main thread before the job is queued
    int dirfd = -1;
    std::string name;
    unsigned char type = 0;  // DT_UNKNOWN
    bool list = false;       // list the directory ahead
    // set by the worker
    int fd = -1;
    bool have_data = false;
    bool counted_fdless = false;  // counted in without_fd_
    bool have_listing = false;    // a directory's entries, in names and types
    std::string names, types;
    bool handed_out_early = false;  // main thread only, like early
    std::vector<entry_job> early;
    struct stat before {};
    std::vector<int> pieces;  // the data, PIECE bytes each
    int own = -1;  // a piece the slot keeps from one file to the next
    std::atomic<unsigned> progress{0};  // bumped at every piece read
  };

  static constexpr unsigned JOBS = 16 * LOOKAHEAD;
  static constexpr unsigned RING = 4 * JOBS;
  // The data read ahead lives in pieces of one arena, whatever the number
  // of jobs and the sizes of the files: a file that finds no room is left
  // to the writer to read. Small files, the most, take one piece each.
  static constexpr std::size_t PIECE = 16 * 1024;
  static constexpr std::size_t PIECES = 256;  // 4 MiB
  // Pieces read by one call: a worker reading a bigger file shows progress
  // at least that often.
  static constexpr std::size_t PIECES_PER_READ = 4;
  // A directory's entries are listed ahead only up to this size, and all
  // listings not yet taken up to LISTINGS together.
  static constexpr std::size_t LISTING = 64 * 1024;
  static constexpr std::size_t LISTINGS = 1 << 20;

  void worker_loop();
  void give_back(int j);
  bool pop(int *j);
  void read_file(job *jb);
  void read_regular_first(job *jb);
  void read_rest(job *jb, int fd, const struct stat &first, std::size_t done);
  void warm_directory(job *jb);
  void drop_listing(job *jb);
  bool settle(int j);
  void wake(bool from_main, bool caught_up);
  void idle();
  bool reserve_pieces(std::size_t count, std::vector<int> *out);
  void free_pieces(std::vector<int> *pieces);
  void hand_back_pieces(job *jb);
  bool take_own_piece(job *jb, std::size_t needed);
  char *piece_data(int c) const { return arena_.get() + static_cast<std::size_t>(c) * PIECE; }

  settings settings_;
  job jobs_[JOBS];
  std::vector<int> free_jobs_;      // main thread only
  // In the window: jobs submitted and not released (main thread), less
  // those whose worker left no descriptor open.
  unsigned held_ = 0;
  std::atomic<unsigned> without_fd_{0};

  std::atomic<int> ring_[RING];
  std::atomic<unsigned> head_{0};  // next to take (workers)
  std::atomic<unsigned> tail_{0};  // next to fill (main thread)
  unsigned threads_ = 0;
  std::atomic<unsigned> sleeping_{0};
  std::atomic<unsigned> watching_{0};  // idle workers watching the ring
  std::atomic<unsigned> signal_{0};  // bumped to wake the sleepers
  std::atomic<bool> stopping_{false};
  std::atomic<int> awaited_{-1};      // the job the main thread waits for
  std::atomic<unsigned> orphans_{0};  // abandoned jobs still running
  std::mutex returned_lock_;
  std::vector<int> returned_;  // slots of abandoned jobs, freed by workers
  std::atomic<unsigned> returned_count_{0};

  std::atomic<std::size_t> listed_{0};  // bytes of the listings not yet taken
  std::mutex piece_lock_;
  std::unique_ptr<char[]> arena_;  // PIECES * PIECE, only address space until used
  std::vector<int> free_pieces_;  // the last freed first, so few pages are ever touched
  static constexpr std::size_t FREE_BATCH = 32;
  std::vector<int> freed_;  // main thread only: pieces not yet handed back
  std::atomic<unsigned> owned_{0};  // pieces kept by free slots
  std::unique_ptr<work_pool> pool_;
};
