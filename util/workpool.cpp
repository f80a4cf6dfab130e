#include "util/workpool.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

work_pool::work_pool(unsigned threads) {
  // The signals that end a run belong to the thread that hands out the
  // jobs, which may be waiting in a read that only they cut short: the
  // workers, which inherit this mask, never take them.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

work_pool::~work_pool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  // Every worker must wake, since each has to see the flag before its join can return.
  ready_.notify_all();
  for (std::thread &t : workers_) t.join();
}

void work_pool::submit(std::function<void()> job, bool wake) {
  if (workers_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
  }
  if (wake) ready_.notify_one();
}

void work_pool::wake() {
  if (workers_.empty()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (jobs_.empty()) return;
  }
  ready_.notify_all();
}

void work_pool::submit(std::vector<std::function<void()>> *batch) {
  if (workers_.empty()) {
    for (auto &job : *batch) job();
  } else if (!batch->empty()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto &job : *batch) jobs_.push_back(std::move(job));
    }
    // One worker is woken here; each worker that takes a job wakes the
    // next while jobs are left (see run), so a batch of a few jobs wakes
    // no more workers than it needs, and the caller makes one call.
    ready_.notify_one();
  }
  batch->clear();
}

void work_pool::run() {
  for (;;) {
    std::function<void()> job;
    bool more;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
      more = !jobs_.empty();
    }
    if (more) ready_.notify_one();
    job();
  }
}
