// The job pool: every job runs exactly once, the destructor runs what is
// still queued before it joins, and a pool of no threads runs each job on
// the caller.
#include "util/workpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(WorkPool, EveryJobRunsOnceAndTheDestructorDrainsTheQueue) {
  constexpr int jobs = 5000;
  std::vector<std::atomic<int>> runs(jobs);
  {
    work_pool pool(4);
    EXPECT_EQ(pool.size(), 4u);
    for (int i = 0; i < jobs; ++i) pool.submit([&runs, i] { runs[i].fetch_add(1); });
  }
  for (int i = 0; i < jobs; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST(WorkPool, BatchesRunEveryJobOnceInTheirOrder) {
  // One thread takes the jobs in the order they were queued: batches and
  // single jobs mixed keep it.
  std::vector<int> order;
  {
    work_pool pool(1);
    std::vector<std::function<void()>> batch;
    for (int i = 0; i < 300; ++i) {
      if (i % 7 == 0) {
        pool.submit(&batch);  // what was gathered goes first
        pool.submit([&order, i] { order.push_back(i); });
        continue;
      }
      batch.push_back([&order, i] { order.push_back(i); });
      if (batch.size() == static_cast<std::size_t>(i % 5 + 1)) {
        pool.submit(&batch);
        EXPECT_TRUE(batch.empty());
      }
    }
    pool.submit(&batch);
  }
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(order[i], i);
  // Many threads: every job once.
  constexpr int jobs = 3000;
  std::vector<std::atomic<int>> runs(jobs);
  {
    work_pool pool(4);
    std::vector<std::function<void()>> batch;
    for (int i = 0; i < jobs; ++i) {
      batch.push_back([&runs, i] { runs[i].fetch_add(1); });
      if (batch.size() == 16) pool.submit(&batch);
    }
    pool.submit(&batch);
  }
  for (int i = 0; i < jobs; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST(WorkPool, NoThreadsRunsEachJobOnTheCallerAtOnce) {
  work_pool pool(0);
  std::thread::id ran_on;
  bool ran = false;
  pool.submit([&] {
    ran = true;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(WorkPool, JobsQueuedQuietlyRunOnceWoken) {
  constexpr int jobs = 100;
  std::mutex lock;
  std::condition_variable changed;
  int ran = 0;
  work_pool pool(2);
  // The workers go to sleep on an empty queue first.
  pool.submit([&] {
    std::lock_guard<std::mutex> hold(lock);
    ran++;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return ran == 1; }));
  }
  for (int i = 0; i < jobs; ++i)
    pool.submit(
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          ran++;
          changed.notify_all();
        },
        false);
  pool.wake();
  std::unique_lock<std::mutex> hold(lock);
  EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return ran == jobs + 1; }))
      << ran;
}
