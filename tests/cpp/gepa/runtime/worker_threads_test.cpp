#include "gepa/runtime/worker_threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_gepa::runtime {
namespace {

// Each test runs in a process of its own, so the counts start at zero.
void spin_until_waiting(std::size_t waiting) {
  while (worker_thread_counts().waiting != waiting) std::this_thread::yield();
}

TEST(WorkerThreadsTest, ThreadThatEndedItsTaskRunsTheNext) {
  std::promise<std::thread::id> first;
  ASSERT_FALSE(run_on_worker_thread([&] { first.set_value(std::this_thread::get_id()); }));
  const std::thread::id first_thread = first.get_future().get();
  spin_until_waiting(1);

  std::promise<std::thread::id> second;
  ASSERT_FALSE(run_on_worker_thread([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), first_thread);
  spin_until_waiting(1);
  EXPECT_EQ(worker_thread_counts().started, 1u);
}

TEST(WorkerThreadsTest, TaskHandedOverWhileEveryThreadIsBusyGetsItsOwn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> held;
  ASSERT_FALSE(run_on_worker_thread([&, released] {
    held.set_value(std::this_thread::get_id());
    released.wait();
  }));
  const std::thread::id held_thread = held.get_future().get();

  // Runs, and ends, while the first task is still held.
  std::promise<std::thread::id> second;
  ASSERT_FALSE(run_on_worker_thread([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(second.get_future().get(), held_thread);

  release.set_value();
  spin_until_waiting(2);
  EXPECT_EQ(worker_thread_counts().started, 2u);
}

TEST(WorkerThreadsTest, ThreadsPastTheWaitingBoundEndWithTheirTask) {
  const std::size_t tasks = kMaxWaitingWorkerThreads + 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t running = 0;
  for (std::size_t i = 0; i < tasks; ++i) {
    ASSERT_FALSE(run_on_worker_thread([&, released] {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      all_in.notify_all();
      released.wait();
    }));
  }
  {
    std::unique_lock lock(mutex);
    all_in.wait(lock, [&] { return running == tasks; });
  }
  EXPECT_EQ(worker_thread_counts().started, tasks);

  release.set_value();
  spin_until_waiting(kMaxWaitingWorkerThreads);
  while (worker_thread_counts().started != kMaxWaitingWorkerThreads) std::this_thread::yield();
  EXPECT_EQ(worker_thread_counts().waiting, kMaxWaitingWorkerThreads);
}

TEST(WorkerThreadsTest, GroupWaitReturnsOnceEveryTaskEndedWithWhatItHeld) {
  const auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  WorkerTaskGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(group.run([held, &ran]() noexcept { ran.fetch_add(1); }));
  }
  group.wait();
  EXPECT_EQ(ran.load(), 3);
  // No task's copy outlives the wait, as none would outlive a join.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quarn_gepa::runtime
