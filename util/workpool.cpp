/*
 * Queues jobs under one mutex, which also guards the stop flag, and lets sleeping workers take
 * them from the front, running each with the mutex released.
 */
#include "util/workpool.h"

#include <utility>

work_pool::work_pool(unsigned threads) {
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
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

void work_pool::submit(std::function<void()> job) {
  if (workers_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void work_pool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}
