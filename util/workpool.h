// A fixed set of worker threads running jobs in the order they were
// handed in. The pool knows nothing about what the jobs do: callers keep
// their own record of which jobs have finished (under their own lock) and
// wait on it. Workers never touch the program's globals or report
// anything; the thread that hands out jobs does all of that.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class work_pool {
 public:
  // threads 0 makes a pool that runs every job at once, on the caller.
  explicit work_pool(unsigned threads);
  // Runs what is still queued, then joins the workers.
  ~work_pool();
  work_pool(const work_pool &) = delete;
  work_pool &operator=(const work_pool &) = delete;

  // With wake false the job is only queued: a worker that sleeps takes it
  // at the next wake(), or once it wakes for another job; one still busy
  // takes it when done. A caller that queues quietly calls wake() before
  // it waits for any job.
  void submit(std::function<void()> job, bool wake = true);
  void wake();
  // Several jobs at once, in their order, with one wake-up (the batch is
  // emptied). A worker that takes a job while more wait wakes another.
  void submit(std::vector<std::function<void()>> *batch);
  unsigned size() const { return static_cast<unsigned>(workers_.size()); }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
